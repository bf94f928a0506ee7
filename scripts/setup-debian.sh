#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing, fuzzing and the
# benchmarks need. Safe to run again.
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
packages=(
  cmake ninja-build g++ pkg-config iwyu
  clang libclang-rt-14-dev libfuzzer-14-dev
  nlohmann-json3-dev libplist-dev libzstd-dev libdivsufsort-dev libssl-dev openssl libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  procps util-linux python3 hyperfine time
  squashfs-tools squashfuse fuse3
  nginx-light curl iproute2
  qt6-base-private-dev at-spi2-core dbus python3-pyatspi
  qt6-base-dev fonts-dejavu-core xvfb xauth xdotool imagemagick
  gettext libc-l10n locales unicode-data
  dpkg-dev file lintian desktop-file-utils groff-base strace sudo
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y "${missing[@]}"
fi

# The tests read platform errors in Russian: the C library's texts come with
# libc-l10n, the locale itself is generated (one locale, not the 230 MB of
# locales-all).
if ! locale -a 2>/dev/null | grep -qx 'ru_RU.utf8'; then
  if grep -q '^# *ru_RU.UTF-8 UTF-8' /etc/locale.gen; then
    $sudo sed -i 's/^# *\(ru_RU.UTF-8 UTF-8\)$/\1/' /etc/locale.gen
  else
    echo 'ru_RU.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  fi
  $sudo locale-gen
fi

# Installing nginx on a machine with systemd starts and enables its default site on
# port 80. The tests and the demo start nginx instances of their own; the system's
# must neither run nor start at boot.
if [ -d /run/systemd/system ] && systemctl is-enabled --quiet nginx 2>/dev/null; then
  $sudo systemctl disable --now nginx
elif [ -d /run/systemd/system ] && systemctl is-active --quiet nginx 2>/dev/null; then
  $sudo systemctl stop nginx
fi
if [ ! -d /run/systemd/system ] && [ -x /etc/init.d/nginx ]; then
  $sudo update-rc.d nginx disable >/dev/null 2>&1 || true
  if [ -s /run/nginx.pid ]; then $sudo /usr/sbin/nginx -s quit >/dev/null 2>&1 || true; fi
fi
