# shellcheck shell=bash
# Sourced by the demo and the window's end-to-end test: waiting for a condition, a
# display of their own, and the installer's window on it. The caller keeps the
# processes it starts in the array `pids`.

# within SECONDS COMMAND...: waits up to SECONDS for COMMAND to succeed.
within() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    "$@" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# start_xvfb FOLDER: starts Xvfb on a free display, named in FOLDER/display, and
# exports DISPLAY for it.
start_xvfb() {
  exec 5>"$1/display"
  Xvfb -displayfd 5 -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
  pids+=($!)
  within 10 test -s "$1/display" || return 1
  DISPLAY=:$(<"$1/display")
  export DISPLAY
}

# The id of the visible window titled "Kavex".
kavex_window() { timeout 5 xdotool search --sync --onlyvisible --name '^Kavex$' | tail -n 1; }

# Presses Return in the window. Xvfb has no window manager: the window is focused
# directly (windowactivate would fail), and the key goes to the focus.
press_return() {
  local id
  id=$(kavex_window) && xdotool windowfocus --sync "$id" && xdotool key Return
}
