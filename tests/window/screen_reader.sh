#!/usr/bin/env bash
# The real kavex-installer as a screen reader meets it: under Xvfb, on a session bus
# of its own with the desktop's accessibility bus switched on as a reader switches it
# on, against the local update host. The reader finds the button «Обновить» by its
# accessible name, presses it through its accessibility action and hears the status
# bar tell each step; Kavex 2.0.0 in a test home is then 2.1.0 with its backup kept;
# pressing «Открыть Kavex» the same way opens Kavex and the installer exits 0. Run by
# CTest in a process and mount table of its own, so that nothing it starts meets
# another test's process check and every daemon it starts ends with it.
#   screen_reader.sh BUILD_DIR HOST_FOLDER
set -euo pipefail
build=$1
host_folder=$2
here=$(cd "$(dirname "$0")" && pwd)
# Only the bus this test starts, and only its switch, may turn the toolkit's bridge on.
unset AT_SPI_BUS_ADDRESS QT_LINUX_ACCESSIBILITY_ALWAYS_ON QT_ACCESSIBILITY NO_AT_BRIDGE
source "$here/xvfb.sh"
# shellcheck source=tests/window/test_home.sh
source "$here/test_home.sh"
test_home kavex-screen-reader "$build" "$host_folder"

start_xvfb "$work" || fail "Xvfb did not start"

# A session bus of the test's own; the accessibility bus and its registry are started
# from it on demand.
exec 6>"$work/session-bus"
dbus-daemon --session --nofork --nopidfile --print-address=6 >/dev/null 2>&1 &
pids+=($!)
within 10 test -s "$work/session-bus" || fail "the session bus did not start"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/session-bus")
export DBUS_SESSION_BUS_ADDRESS
# What a screen reader does when it starts: ask the desktop for accessibility.
dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
  string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null || fail "the accessibility bus refused"

ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
  HOME=$home TMPDIR=$work/tmp "$build/bin/kavex-installer" >"$work/installer.log" 2>&1 &
installer=$!
pids+=("$installer")

# Debian's own interpreter: pyatspi is a Debian package, not one of another Python's.
/usr/bin/python3 "$here/screen_reader.py" "Обновить" 90 || fail "the reader's run: $(cat "$work/installer.log")"

grep -q '^Veilstride 2.1.0 (210)$' "$home/Applications/Kavex.app/Contents/Resources/version.txt" ||
  fail "2.1.0 was not installed"
backup=$(ls -d "$home"/Applications/.Kavex.previous-*.app 2>/dev/null | head -n 1)
[[ -n $backup ]] || fail "no backup beside the new Kavex"
grep -q '^Veilstride 2.0.0 (200)$' "$backup/Contents/Resources/version.txt" || fail "the backup is not 2.0.0"

status=0
timeout 20 tail --pid="$installer" -f /dev/null || fail "the installer did not quit"
wait "$installer" || status=$?
[[ $status -eq 0 ]] || fail "the installer exited $status: $(cat "$work/installer.log")"
opened() { pgrep -f "^$home/Applications/Kavex.app/Contents/MacOS/Veilstride" >/dev/null; }
within 10 opened || fail "Kavex was not opened"
echo "a screen reader updated 2.0.0 to 2.1.0 through the window, heard each step, opened Kavex and the installer quit with 0"
