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
source "$(dirname "$0")/xvfb.sh"
# shellcheck source=tests/window/test_home.sh
source "$(dirname "$0")/test_home.sh"
test_home kavex-window-e2e "$build" "$host_folder"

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
