#!/usr/bin/env bash
# The Debian package as a machine meets it: builds the demo package, checks it with
# lintian, installs it with apt-get, runs the installed programs, and removes it,
# checking that nothing it installed stays behind. Root only; run by scripts/test.sh
# after CTest with the test build folder, whose installer must keep running its own
# tools and window while the package is installed.
#   bash tests/package/package_test.sh BUILD
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build=$(cd "${1:?usage: package_test.sh BUILD}" && pwd)
package=kavex-installer
started=$SECONDS

[[ $(id -u) -eq 0 ]] || { echo "package test: needs root (it installs and removes a package)" >&2; exit 1; }
if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
  echo "package test: $package is already on this machine; the test would replace and remove it" >&2
  exit 1
fi

scratch=$(mktemp -d)
chmod 0755 "$scratch"
pids=()
hosts=()
failures=0
cleanup() {
  # The updates mount their images in mount tables of their own, which go with them.
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Whatever failed, the machine keeps no trace of the package.
  if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
    dpkg --purge "$package" >/dev/null || true
  fi
  for host in "${hosts[@]}"; do bash "$top/tests/host/update_host.sh" stop "$host" || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

step() { printf '\n== %s (%d s)\n' "$*" $((SECONDS - started)); }
ok() { echo "ok: $*"; }
failed() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# Runs a command as an ordinary user in the scratch folder.
# From nobody's own folder: lintian changes back to where it started, and the clone
# may sit where nobody cannot enter (a 0700 home or temporary folder).
as_nobody() {
  (cd "$scratch/nobody" &&
    setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$scratch/nobody" TMPDIR="$scratch/nobody" "$@")
}

step "Build the demo package"
deb=$(bash scripts/package.sh --demo | tail -n 1)
package_build=$(dirname "$(dirname "$deb")")
cp "$deb" "$scratch/"
deb=$scratch/$(basename "$deb")
chmod 0644 "$deb"
echo "$deb"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

step "lintian"
# lintian advises against running as root; it reads the package as nobody.
mkdir -m 0700 "$scratch/nobody"
chown 65534:65534 "$scratch/nobody"
set +e
report=$(as_nobody lintian --display-info "$deb" 2>&1)
status=$?
set -e
printf '%s\n' "${report:-(lintian reports nothing)}"
if grep -q '^E:' <<<"$report"; then
  failed "lintian reports errors"
elif ((status != 0)); then
  failed "lintian exited $status"
else
  ok "lintian reports no errors"
fi

step "Install with apt-get"
# Every dependency comes from the set-up; installing the package must add nothing else,
# so that removing it leaves the machine as it was.
mapfile -t paths < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^\.\?$')
declare -A existed=()
for path in "${paths[@]}"; do
  [[ -e $path || -L $path ]] && existed[$path]=1
done
others=$(apt-get -s install "$deb" | sed -n 's/^Inst \([^ ]*\).*/\1/p' | grep -vx "$package" || true)
if [[ -n $others ]]; then
  failed "installing the package would also install: $others (add them to scripts/setup-debian.sh)"
  exit 1
fi
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y --no-install-recommends "$deb"
dpkg -L "$package" | tee "$scratch/listed"
for path in /usr/bin/kavex-installer /usr/bin/kavex-release /usr/libexec/kavex-installer/hdiutil \
            /usr/libexec/kavex-installer/codesign /usr/libexec/kavex-installer/ditto \
            /usr/libexec/kavex-installer/kavex-window.so /usr/share/applications/kavex-installer.desktop \
            /usr/share/icons/hicolor/scalable/apps/kavex-installer.svg /usr/share/man/man1/kavex-installer.1.gz \
            /usr/share/man/man1/kavex-release.1.gz /usr/share/doc/kavex-installer/copyright; do
  if grep -qx "$path" "$scratch/listed" && [[ -f $path ]]; then ok "installed $path"; else failed "$path is not installed"; fi
done
if desktop-file-validate /usr/share/applications/kavex-installer.desktop; then
  ok "desktop-file-validate accepts the desktop entry"
else
  failed "desktop-file-validate refuses the desktop entry"
fi

home=$scratch/home
mkdir -p "$home/Applications" "$scratch/tmp"
mkdir -m 0700 "$scratch/runtime"

step "The installed programs"
set +e
line=$(HOME=$home /usr/bin/kavex-installer --check-processes)
status=$?
set -e
echo "\$ kavex-installer --check-processes"
echo "$line"
if ((status == 0)) && [[ $line =~ ^\{\"idle\":(true|false),\"readOnly\":true\}$ ]]; then
  ok "kavex-installer --check-processes exits 0 with its JSON line"
else
  failed "kavex-installer --check-processes exited $status"
fi
set +e
usage=$(/usr/bin/kavex-release --help)
status=$?
set -e
echo "\$ kavex-release --help"
echo "$usage"
if ((status == 0)) && [[ $usage == "usage: kavex-release keygen "* ]]; then
  ok "kavex-release --help exits 0 with its usage"
else
  failed "kavex-release --help exited $status"
fi
# The installed installer finds its catalogue where the package put it: a platform
# error reads in Russian under a Russian locale, and in English under C.
missing=$scratch/no-such-manifest.json
for locale_words in "ru_RU.UTF-8:не удалось прочитать $missing: Нет такого файла или каталога" \
                    "C:cannot read $missing: No such file or directory"; do
  locale=${locale_words%%:*}
  words=${locale_words#*:}
  set +e
  said=$(LANG=$locale LC_ALL=$locale HOME=$home /usr/bin/kavex-installer --verify-only "$missing" "$missing" "$missing" 2>&1 >/dev/null)
  status=$?
  set -e
  echo "\$ LC_ALL=$locale kavex-installer --verify-only $missing …"
  echo "$said"
  if ((status == 1)) && [ "$said" = "$words" ]; then
    ok "under $locale a platform error reads in its language"
  else
    failed "under $locale the installed installer said: $said"
  fi
done

# window_loads INSTALLER MODULE OTHER: starts INSTALLER's window on the offscreen
# platform and waits until its process has mapped MODULE and the toolkit; it must
# never map OTHER, the window module of the other layout.
window_loads() {
  local installer=$1 module=$2 other=$3 pid maps i
  QT_QPA_PLATFORM=offscreen HOME=$home TMPDIR=$scratch/tmp XDG_RUNTIME_DIR=$scratch/runtime \
    "$installer" >"$scratch/window.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for ((i = 0; i < 200; i++)); do
    maps=$(cat "/proc/$pid/maps" 2>/dev/null || true)
    grep -qF " $module" <<<"$maps" && grep -q '/libQt6Widgets\.so' <<<"$maps" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if grep -qF " $module" <<<"$maps" && grep -q '/libQt6Widgets\.so' <<<"$maps" && ! grep -qF " $other" <<<"$maps"; then
    grep -F -e " $module" -e 'libQt6Widgets' <<<"$maps" | awk '{print "  mapped: " $6}' | sort -u
    ok "$installer opens its window with $module"
  else
    failed "$installer did not load $module (or loaded $other); its output:"
    cat "$scratch/window.log"
  fi
}
installed_module=/usr/libexec/kavex-installer/kavex-window.so
built_module=$build/libexec/kavex-installer/kavex-window.so
window_loads /usr/bin/kavex-installer "$installed_module" "$built_module"

# update_runs INSTALLER SETTINGS TOOLS OTHER: a whole update through INSTALLER's window
# (Kavex 2.0.0 in a home of its own to the published 2.1.0, from the local update
# host of the build whose shell settings are SETTINGS) runs hdiutil, codesign and
# ditto from TOOLS, and nothing from OTHER. The run has a process and mount table of
# its own, so that no other process on the machine makes Kavex look busy.
update_runs() {
  local installer=$1 settings=$2 tools=$3 other=$4 work host port pid tool
  work=$(mktemp -d "$scratch/update.XXXXXX")
  mkdir -p "$work/home/Applications" "$work/tmp"
  "$build/testbin/make-test-app.sh" --output "$work/home/Applications/Kavex.app" --version 2.0.0 --build 200 >/dev/null
  # shellcheck disable=SC2016
  host=$(env -i bash -c 'source "$1" && printf %s "$KAVEX_TEST_HOST_DIR"' - "$settings")
  # shellcheck disable=SC2016
  port=$(env -i bash -c 'source "$1" && printf %s "$KAVEX_TEST_HOST_PORT"' - "$settings")
  hosts+=("$host")
  bash tests/host/update_host.sh start "$host" "$port"
  bash tests/host/update_host.sh serve "$host" "$site"
  HOME=$work/home TMPDIR=$work/tmp XDG_RUNTIME_DIR=$scratch/runtime \
    unshare --pid --mount-proc --kill-child strace -f -qq --seccomp-bpf -e trace=execve -e signal=none \
    -o "$work/trace" "$installer" >"$work/installer.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  installed() { grep -qx 'Veilstride 2.1.0 (210)' "$work/home/Applications/Kavex.app/Contents/Resources/version.txt"; }
  run_over() { [[ -z $(ls -A "$work/tmp") ]]; }
  local updated=0
  if within 20 press_return && within 60 installed && within 30 run_over; then updated=1; fi
  # unshare ignores SIGTERM while it waits; its death takes the namespace with it.
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  bash tests/host/update_host.sh stop "$host"
  local started_tools
  started_tools=$(grep -o 'execve("[^"]*"' "$work/trace" | sed 's/^execve("//; s/"$//' | sort -u)
  echo "$started_tools" | sed 's/^/  started: /'
  if ((!updated)); then
    failed "$installer did not update 2.0.0 to 2.1.0; its output:"
    cat "$work/installer.log"
    return
  fi
  ok "$installer updated Kavex 2.0.0 to 2.1.0 through its window"
  for tool in hdiutil codesign ditto; do
    if grep -qx "$tools/$tool" <<<"$started_tools"; then ok "it ran $tools/$tool"; else failed "it did not run $tools/$tool"; fi
  done
  if grep -q "^$other/" <<<"$started_tools"; then failed "it ran a tool from $other"; fi
}
source tests/window/xvfb.sh
start_xvfb "$scratch" || { failed "Xvfb did not start"; exit 1; }
mkdir -p "$scratch/release"
"$build/testbin/make-test-app.sh" --output "$scratch/release/Kavex.app" --version 2.1.0 --build 210 >/dev/null
site=$scratch/site
/usr/bin/kavex-release publish --app "$scratch/release/Kavex.app" --key demo/keys/manifest-demo-only.pem \
  --output "$site"
update_runs /usr/bin/kavex-installer "$package_build/generated/kavex/build_settings.sh" \
  /usr/libexec/kavex-installer "$build/libexec/kavex-installer"

step "The build folder's installer, with the package installed, keeps to its own window and tools"
window_loads "$build/bin/kavex-installer" "$built_module" "$installed_module"
update_runs "$build/bin/kavex-installer" "$build/generated/kavex/build_settings.sh" \
  "$build/libexec/kavex-installer" /usr/libexec/kavex-installer

step "Remove with dpkg"
dpkg --purge "$package"
left=0
while IFS= read -r path; do
  [[ -n ${existed[$path]:-} ]] && continue
  if [[ -e $path || -L $path ]]; then
    failed "$path is left behind"
    left=1
  fi
done < <(printf '%s\n' "${paths[@]}"; grep -vx '/\.' "$scratch/listed")
((left)) || ok "every file the package installed is gone ($(wc -l <"$scratch/listed") paths listed)"
if dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
  failed "dpkg still knows $package"
fi

step "Done"
echo "package test: $failures failures in $((SECONDS - started)) s"
((failures == 0))
