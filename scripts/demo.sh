#!/usr/bin/env bash
# The demo. Sets up a Debian 12 machine and builds the installer with the demo
# settings. The story: a demo home under the build folder (never your own
# Applications folder) holds Kavex 2.0.0; the publisher builds Kavex 2.1.0 and
# publishes it with kavex-release publish to a local update host (nginx over TLS on
# loopback); the installer's window offers "Обновить", the update runs, and the window
# shows the new version and opens it. On a display you can use, the window is yours
# to press; without one (no DISPLAY, or one that refuses the connection, as another
# user's session does for root), the demo runs it under Xvfb, presses the button
# itself with xdotool and saves a screenshot of each state it passes through. It then
# checks on disk that 2.1.0 is installed and 2.0.0 kept as the backup, and ends with
# the command-line modes: a verification that passes, the process check, refusals of
# a tampered image, a changed application, a forged manifest and a wrong command
# line, and the publisher tool refusing a version it would not publish.
set -euo pipefail
# shellcheck source=scripts/tree.sh
source "$(dirname "$0")/tree.sh"
arguments_at_most 0 "$@"
bash scripts/setup-debian.sh

configure default "${KAVEX_BUILD_DIR:-build}"
build_targets kavex-installer kavex-release codesign hdiutil ditto kavex-test-app
installer=$build/bin/kavex-installer
release=$build/bin/kavex-release
make_app=$build/testbin/make-test-app.sh
# shellcheck source=/dev/null
source "$build/generated/kavex/build_settings.sh"
connect_to=$KAVEX_CONNECT_TO
ca_file=$KAVEX_TLS_CA_FILE
[[ -n $connect_to && -n $ca_file ]] || { echo "demo: $build is not a demo build (configure it without KAVEX_RELEASE)" >&2; exit 1; }
host_folder=$(dirname "$ca_file")

demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo/release" "$demo/home/Applications" "$demo/tmp" "$demo/screenshots"
mkdir -m 0700 "$demo/runtime"
home=$demo/home
target=$home/Applications/Kavex.app
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pkill -9 -f "^$target/Contents/MacOS/Veilstride" 2>/dev/null || true
  for volume in "$demo"/tmp/kavex-installer-*/volume "$demo/volume"; do
    [[ -d $volume ]] && /usr/bin/fusermount3 -uz "$volume" 2>/dev/null || true
  done
  bash "$top/tests/host/update_host.sh" stop "$host_folder" || true
}
trap cleanup EXIT
# The system's proxy settings would send the installer's requests elsewhere.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

step() { printf '\n== %s\n' "$*"; }
show() {  # runs the installer's command line, showing its output and exit status
  printf '$ kavex-installer %s\n' "$*"
  set +e
  HOME=$home "$installer" "$@"
  local status=$?
  set -e
  printf '(exit %d)\n' "$status"
}
source tests/window/xvfb.sh
version_at() { sed -n 's/^Veilstride \(.*\)$/\1/p' "$1/Contents/Resources/version.txt" 2>/dev/null; }

step "The publisher builds Kavex 2.1.0 (build 210), seals it, and publishes it to the local update host"
"$make_app" --output "$demo/release/Kavex.app" --version 2.1.0 --build 210 >/dev/null
"$release" publish --app "$demo/release/Kavex.app" --key demo/keys/manifest-demo-only.pem \
  --notes "Демонстрационный выпуск" --output "$demo/site"
find "$demo/site" -type f -printf '%P  %s bytes\n' | sort
bash tests/host/update_host.sh start "$host_folder" "${connect_to##*:}"
bash tests/host/update_host.sh serve "$host_folder" "$demo/site"
echo "https://updates.kavex.test is served by nginx at ${connect_to#*:443:}, trusted through $ca_file"

step "The demo home: Kavex 2.0.0 (build 200) installed in $home/Applications"
"$make_app" --output "$target" --version 2.0.0 --build 200 >/dev/null
echo "Kavex $(version_at "$target")"

# The window on the display the user sits at, or under Xvfb.
own_display=""
if [[ -n ${DISPLAY:-} ]] && timeout 5 xdotool getdisplaygeometry >/dev/null 2>&1; then own_display=1; fi
export XDG_RUNTIME_DIR=$demo/runtime
if [[ -n $own_display ]]; then
  step "The installer's window opens on $DISPLAY: press «Обновить», then «Открыть Kavex» (or close it)"
  set +e
  HOME=$home TMPDIR=$demo/tmp "$installer"
  echo "(the installer exited $?)"
  set -e
else
  step "No display to use: the window runs under Xvfb, and the demo presses its button"
  start_xvfb "$demo" || { echo "demo: Xvfb did not start" >&2; exit 1; }
  HOME=$home TMPDIR=$demo/tmp "$installer" >"$demo/installer.log" 2>&1 &
  window_pid=$!
  pids+=("$window_pid")
  shot() {  # NAME: saves the window as it is now
    local id
    id=$(kavex_window) && import -window "$id" "$demo/screenshots/$1.png" && echo "  screenshot: $demo/screenshots/$1.png"
  }
  within 20 kavex_window >/dev/null || { echo "demo: the window did not open" >&2; exit 1; }
  sleep 0.5
  echo "the window is open: «Обновить Kavex»"
  shot 1-ready-to-update
  within 10 press_return
  echo "pressed «Обновить»"
  shot 2-busy || true
  run_over() { [[ -z $(ls -A "$demo/tmp") ]] && [[ $(version_at "$target") == "2.1.0 (210)" ]]; }
  within 60 run_over || { echo "demo: the update did not finish; see $demo/installer.log" >&2; exit 1; }
  sleep 0.5
  echo "the update is done: «Kavex готов», «Установлена версия 2.1.0, сборка 210.»"
  shot 3-done
  within 10 press_return
  echo "pressed «Открыть Kavex»"
  timeout 20 tail --pid="$window_pid" -f /dev/null
  set +e
  wait "$window_pid"
  echo "(the installer exited $?)"
  set -e
fi

step "On disk"
printf 'at %s: Kavex %s\n' "$target" "$(version_at "$target")"
for backup in "$home"/Applications/.Kavex.previous-*.app; do
  [[ -d $backup ]] && printf 'kept as %s: Kavex %s\n' "$backup" "$(version_at "$backup")"
done
ls -la "$home/Applications"
if [[ $(version_at "$target") != "2.1.0 (210)" ]]; then
  echo "Kavex 2.1.0 is not installed (the window was closed before the update ran)"
elif pgrep -f "^$target/Contents/MacOS/Veilstride" >/dev/null; then
  echo "Kavex 2.1.0 was opened (pid $(pgrep -f "^$target/Contents/MacOS/Veilstride" | head -n 1)); the demo closes it"
  pkill -9 -f "^$target/Contents/MacOS/Veilstride"
fi

image=$demo/site/downloads/Kavex-2.1.0.dmg
manifest=$demo/site/updates/stable-macos-arm64.json
step "The command line: the installed Kavex checked against the signed release, read-only"
show --verify-only "$manifest" "$image" "$target"

step "Is Kavex running? Not yet; then with Kavex started; then after it quit"
show --check-processes
"$target/Contents/MacOS/Veilstride" --seconds 30 &
kavex=$!
sleep 0.5
show --check-processes
kill "$kavex"
wait "$kavex" 2>/dev/null || true
show --check-processes

step "Refusals: a tampered image, a changed application, a forged manifest, a wrong command line"
cp "$image" "$demo/tampered.dmg"
printf 'X' | dd of="$demo/tampered.dmg" bs=1 seek=100 conv=notrunc status=none
show --verify-only "$manifest" "$demo/tampered.dmg" "$target"
cp -a "$demo/release/Kavex.app" "$demo/Changed.app"
echo "extra" >"$demo/Changed.app/Contents/Resources/extra.txt"
show --verify-only "$manifest" "$image" "$demo/Changed.app"
"$release" keygen --private-key "$demo/forger.pem" --public-key "$demo/forger.pub" >/dev/null
"$release" manifest --key "$demo/forger.pem" --version 2.1.0 --build 210 \
  --url https://updates.kavex.test/downloads/Kavex-2.1.0.dmg --image "$image" --output "$demo/forged.json"
show --verify-only "$demo/forged.json" "$image" "$target"
show --verify-only "$demo/forged.json"

step "The publisher tool refuses what the installer would refuse, naming the field"
set +e
"$release" manifest --key demo/keys/manifest-demo-only.pem --version 2.1 --build 210 \
  --url https://updates.kavex.test/downloads/Kavex-2.1.0.dmg --image "$image" --output "$demo/never.json"
echo "(exit $?)"
set -e
echo
echo "The demo's files are in $demo (screenshots in $demo/screenshots)."
