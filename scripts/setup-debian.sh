#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing, fuzzing and the
# benchmarks need. Safe to run again.
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
packages=(
  cmake ninja-build g++ pkg-config
  clang libclang-rt-14-dev libfuzzer-14-dev
  nlohmann-json3-dev libplist-dev libssl-dev openssl libcurl4-openssl-dev
  libgtest-dev libgmock-dev
  procps python3 hyperfine time
  squashfs-tools squashfuse fuse3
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
