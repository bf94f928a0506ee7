# shellcheck shell=bash disable=SC2034
# Sourced by the benchmarks first of all: their command line, the tools they need, an
# optimised build of what they measure, the build's settings, the timer that runs two
# commands in turns, and the update by hand that the installer's update is measured
# against. Each benchmark defines its own `usage`, which prints its help. What the
# functions set is for the scripts that source this (hence SC2034 off). The top of the
# tree, the working folder from now on, and the command line's check come from
# scripts/tree.sh.
# shellcheck source=scripts/tree.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/tree.sh"

# q TEXT: TEXT quoted for a command line that a shell reads again.
q() { printf '%q' "$1"; }

# bench_count VALUE: VALUE must be a whole number above 0 (a size in MiB, a number of
# runs); otherwise the usage goes to standard error and the script exits 2.
bench_count() {
  [[ "$1" =~ ^[1-9][0-9]*$ ]] || { usage >&2; exit 2; }
}

# bench_runs DEFAULT: sets `runs` from KAVEX_BENCH_RUNS, or DEFAULT.
bench_runs() {
  runs=${KAVEX_BENCH_RUNS:-$1}
  bench_count "$runs"
}

# bench_work: makes the work folder (KAVEX_BENCH_WORK, default bench/work) and sets
# `work_root` to its absolute path.
bench_work() {
  mkdir -p "${KAVEX_BENCH_WORK:-bench/work}"
  work_root=$(cd "${KAVEX_BENCH_WORK:-bench/work}" && pwd)
}

# bench_needs SCRIPT TOOL...: exits 2 naming the first TOOL that is missing.
bench_needs() {
  local script=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$script needs $tool (scripts/setup-debian.sh installs it)" >&2; exit 2; }
  done
}

# bench_fuse WHAT: exits 2 with "WHAT and needs /dev/fuse" unless this user may mount
# images (root here).
bench_fuse() {
  if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
    echo "$1 and needs /dev/fuse (root here)" >&2
    exit 2
  fi
}

# bench_build FOLDER TARGET...: configures FOLDER as a Release build when it is not
# configured yet, warns when it is not optimised or has sanitizers (the figures then
# mean little), and builds the TARGETs.
bench_build() {
  local build=$1 build_type
  shift
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset bench -B "$build" >/dev/null
  fi
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  case "$build_type" in
    Release|RelWithDebInfo) ;;
    *) echo "warning: $build is a '$build_type' build; the figures mean little unless it is optimised" >&2 ;;
  esac
  if grep -qE '^KAVEX_(SANITIZE|FUZZ):BOOL=ON' "$build/CMakeCache.txt"; then
    echo "warning: $build is built with sanitizers; the figures mean little" >&2
  fi
  cmake --build "$build" -j 2 --target "$@" >/dev/null
}

# bench_test_host SCRIPT BUILD: reads the settings of BUILD (a built folder) and sets
# `connect_to` and `ca_file` (where the installer's requests go and the CA it
# trusts), `port` and `host_folder` (the local update host's); exits 2 for a build
# without a local update host.
bench_test_host() {
  # shellcheck source=/dev/null
  source "$2/generated/kavex/build_settings.sh"
  connect_to=$KAVEX_CONNECT_TO
  ca_file=$KAVEX_TLS_CA_FILE
  [[ -n $connect_to && -n $ca_file ]] || { echo "$2 is not a test build (no connect-to and trust file)" >&2; exit 2; }
  port=${connect_to##*:}
  host_folder=$(dirname "$ca_file")
}

# bench_pairs RUNS PREPARE NAME COMMAND [NAME COMMAND]...: runs the COMMANDs in turns
# through the shell, PREPARE before each, RUNS turns and one before them that warms
# the caches and is not counted; prints {NAME: [seconds of each counted run]} as JSON.
# Each command sees its turn (0 for the warm-up) in BENCH_TURN.
#
# The machine is shared and its disk writes back in bursts: the commands of one turn
# run back to back, so that each meets the same state of the machine.
bench_pairs() {
  python3 -c '
import json, os, subprocess, sys, time

runs, prepare, names_and_commands = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
pairs = list(zip(names_and_commands[0::2], names_and_commands[1::2]))
times = {name: [] for name, _ in pairs}
for turn in range(runs + 1):
    for name, command in pairs:
        subprocess.run(prepare, shell=True, check=True)
        environment = dict(os.environ, BENCH_TURN=str(turn))
        start = time.monotonic()
        subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL, env=environment)
        if turn > 0:
            times[name].append(time.monotonic() - start)
json.dump(times, sys.stdout)
' "$@"
}

# bench_isolation: sets `isolated` to the prefix that runs a command in process and
# mount namespaces of its own when KAVEX_BENCH_ISOLATE is 1, and to nothing otherwise.
# Where others run Kavex's tests as the same user (root on a shared machine), the
# installer's process check sees their Kavex and refuses to update; in a namespace it
# sees only the update's own processes, and so lists fewer than on a desktop. The
# first process of a namespace gets no signal it has no handler for, and unshare
# waits through SIGINT and SIGTERM: a shell comes first, which ends everything in the
# namespace on either, so that an interrupted benchmark leaves no update running.
bench_isolation() {
  isolated=""
  if [ "${KAVEX_BENCH_ISOLATE:-0}" = 1 ]; then
    # shellcheck disable=SC2016
    isolated='unshare --pid --fork --mount-proc sh -c '\''trap "kill -KILL -1" INT TERM; "$@" & wait $!'\'' isolated '
  fi
}

# bench_update_work FOLDER: `work` becomes FOLDER (absolute), emptied, for one
# published release and the updates of it; sets `reset`, the command that puts
# Kavex 2.0.0 from FOLDER/installed in FOLDER/home/Applications with nothing else
# there and nothing of the run before left to write back. The installer's working
# folders go to FOLDER/tmp, so that bench_update_cleanup finds what a failed run left.
bench_update_work() {
  work=$1
  rm -rf "$work"
  mkdir -p "$work/installed" "$work/tmp"
  work=$(cd "$work" && pwd)
  chmod 0700 "$work/tmp"
  reset="rm -rf $(q "$work/home") $(q "$work/hand") && mkdir -p $(q "$work/home/Applications") $(q "$work/hand") && cp -a $(q "$work/installed/Kavex.app") $(q "$work/home/Applications/") && sync"
}

# bench_update_cleanup: unmounts every image below `work` and stops the update host.
bench_update_cleanup() {
  local point
  if [ -n "${work:-}" ]; then
    while read -r _ _ _ _ point _; do
      [[ $point == "$work"/* ]] && { /usr/bin/fusermount3 -uz "$point" 2>/dev/null || true; }
    done </proc/self/mountinfo
  fi
  if [ -n "${host_folder:-}" ]; then bash "$top/tests/host/update_host.sh" stop "$host_folder" || true; fi
}

# bench_hand_update FILE CODESIGN: writes to FILE the installer's update of
# `work`/home done by hand with standard tools: curl of the manifest and the image
# from the local update host, openssl dgst -sha256, squashfuse, CODESIGN of the mounted
# bundle, cp -a, CODESIGN of the copy, the flush when `flush` holds one (sync -f, as
# the installer flushes the copy before the swap), two mv, fusermount3 -u, removal of
# its downloads (as the installer removes its working folder).
#
# Run with stamps=FILE, it appends to FILE "start TIME" and, after each step, the
# step's name (as kavex-bench-update names the phase) and the time. Run with
# memory=FILE, it appends "NAME KIB" with the peak resident memory of each command
# (/usr/bin/time) and of squashfuse, read just before the unmount.
bench_hand_update() {
  local file=$1 codesign=$2 curl
  curl="curl -s -f --http1.1 --cacert $(q "$ca_file") --connect-to $(q "$connect_to")"
  cat >"$file" <<EOF
set -e
hand=$(q "$work/hand")
apps=$(q "$work/home/Applications")
# EPOCHREALTIME: no process started for a stamp.
stamp() { if [ -n "\${stamps:-}" ]; then printf '%s %s\n' "\$1" "\$EPOCHREALTIME" >>"\$stamps"; fi; }
measured() {
  local name=\$1
  shift
  if [ -n "\${memory:-}" ]; then /usr/bin/time -a -o "\$memory" -f "\$name %M" "\$@"; else "\$@"; fi
}
daemon_peak() {
  local pid
  for pid in \$(pgrep -x squashfuse); do
    if [ "\$(tr '\0' '\n' <"/proc/\$pid/cmdline" | tail -n 1)" = "\$1" ]; then
      sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB\$/squashfuse \1/p' "/proc/\$pid/status"
    fi
  done
}
stamp start
measured "curl manifest" $curl -o "\$hand/manifest.json" https://updates.kavex.test/updates/stable-macos-arm64.json
stamp manifest
measured "curl image" $curl -o "\$hand/Kavex.dmg" https://updates.kavex.test/downloads/Kavex-2.1.0.dmg
stamp download
measured openssl openssl dgst -sha256 "\$hand/Kavex.dmg" >/dev/null
stamp "image check"
mkdir -m 0700 "\$hand/volume"
measured "squashfuse start" /usr/bin/squashfuse -o ro,nosuid,nodev "\$hand/Kavex.dmg" "\$hand/volume"
stamp attach
measured "codesign source seal" $(q "$codesign") --verify --deep --strict "\$hand/volume/Kavex.app"
stamp "source seal"
measured cp cp -a "\$hand/volume/Kavex.app" "\$apps/.Kavex.install.app"
stamp copy
measured "codesign copy seal" $(q "$codesign") --verify --deep --strict "\$apps/.Kavex.install.app"
stamp "copy seal"
eval "\${flush:-}"
stamp flush
mv "\$apps/Kavex.app" "\$apps/.Kavex.previous.app"
mv "\$apps/.Kavex.install.app" "\$apps/Kavex.app"
stamp swap
if [ -n "\${memory:-}" ]; then daemon_peak "\$hand/volume" >>"\$memory"; fi
/usr/bin/fusermount3 -u "\$hand/volume"
stamp detach
rm -rf "\$hand"
stamp clean-up
EOF
}

# The flush of the hand-written update, as `flush` (sync -f of the Applications folder).
# shellcheck disable=SC2016
bench_flush='sync -f "$apps"'
