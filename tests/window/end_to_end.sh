#!/usr/bin/env bash
# The real kavex-installer, started with no argument under Xvfb against the local
# update host: the button pressed with Return updates Kavex 2.0.0 in a test home to
# the published 2.1.0 and keeps the backup; pressed again, it opens the installed
# Kavex and the installer exits 0. Run by CTest in a process and mount table of its
# own, so that nothing it starts meets another test's process check.
#   end_to_end.sh BUILD_DIR HOST_FOLDER
set -euo pipefail
build=$1
host_folder=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kavex-window-e2e.XXXXXX")
home=$work/home
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pkill -9 -f "$home/Applications/Kavex.app/Contents/MacOS/Veilstride" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
source "$(dirname "$0")/xvfb.sh"

mkdir -p "$work/release" "$home/Applications" "$work/tmp"
mkdir -m 0700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime
"$build/testbin/make-test-app.sh" --output "$home/Applications/Kavex.app" --version 2.0.0 --build 200 >/dev/null
"$build/testbin/make-test-app.sh" --output "$work/release/Kavex.app" --version 2.1.0 --build 210 >/dev/null
"$build/bin/kavex-release" publish --app "$work/release/Kavex.app" --key "$(dirname "$0")/../../demo/keys/manifest-demo-only.pem" \
  --output "$work/site"
bash "$(dirname "$0")/../host/update_host.sh" serve "$host_folder" "$work/site"

start_xvfb "$work" || fail "Xvfb did not start"

# In a sanitizer build, LeakSanitizer's check at exit stops every thread, and the
# toolkit's DBus thread is still running then: about one exit in three, its tracer
# crashed ("Tracer caught signal 11"). Memory errors are still caught; leaks of the
# window are not looked for in this one process.
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
  HOME=$home TMPDIR=$work/tmp "$build/bin/kavex-installer" >"$work/installer.log" 2>&1 &
installer=$!
pids+=("$installer")
within 20 press_return || fail "no window titled Kavex to press"

installed() { grep -q '^Veilstride 2.1.0 (210)$' "$home/Applications/Kavex.app/Contents/Resources/version.txt"; }
within 60 installed || fail "2.1.0 was not installed"
backup=$(ls -d "$home"/Applications/.Kavex.previous-*.app 2>/dev/null | head -n 1)
[[ -n $backup ]] || fail "no backup beside the new Kavex"
grep -q '^Veilstride 2.0.0 (200)$' "$backup/Contents/Resources/version.txt" || fail "the backup is not 2.0.0"
# The run is over once its working folder is gone.
run_over() { [[ -z $(ls -A "$work/tmp") ]]; }
within 30 run_over || fail "the working folder stayed: $(ls -A "$work/tmp")"
kill -0 "$installer" || fail "the installer ended on its own: $(cat "$work/installer.log")"

within 10 press_return || fail "the window went away before it was pressed again"
status=0
timeout 20 tail --pid="$installer" -f /dev/null || fail "the installer did not quit"
wait "$installer" || status=$?
[[ $status -eq 0 ]] || fail "the installer exited $status: $(cat "$work/installer.log")"
opened() { pgrep -f "^$home/Applications/Kavex.app/Contents/MacOS/Veilstride" >/dev/null; }
within 10 opened || fail "Kavex was not opened"
pkill -9 -f "^$home/Applications/Kavex.app/Contents/MacOS/Veilstride"
echo "updated 2.0.0 to 2.1.0 through the window, kept the backup, opened Kavex and quit with 0"
