#!/usr/bin/env bash
# Kills whole updates at random instants and checks what a crash leaves. Each kill is
# one real update of Kavex 2.0.0 to 2.1.0 from the build's local update host (nginx),
# with the real process check, hdiutil, codesign and ditto, in a process group of its
# own that is ended with SIGKILL, tools included (an image daemon, which detaches
# itself, survives, as it does after a real crash). The instants are spread evenly
# over a whole update (the download, the checks, the mount, the copy, the swap), one
# at a random point of each of KILLS equal slices of it; a stage that none of them
# hit then gets kills aimed inside it. Every kill must land (the update dies by it),
# and every stage must get one.
#
# After each kill: a complete application whose seal verifies is at the target. After
# the normal run that follows: 2.1.0 is installed and nothing of the dead run is left
# (no working folder, no mounted image, no copy beside the target, one backup at most).
# The negative control swaps with two moves and a pause between them, and is killed in
# that pause: the harness must see an empty target there.
#
# With --delta the site also serves a delta for 2.0.0, whose resources are the
# release's but for a few changed MiB: each update downloads the patch and applies
# it to the installed application (the stages "download" and "checks, mount"), and
# the timed update must have taken that way.
#
# SIGKILL keeps the page cache, so this measures process kills, not power loss.
# Needs root (FUSE) and the build: KAVEX_BUILD_DIR (default build).
#   tests/crash/kill_updates.sh [KILLS] [--size MIB] [--delta]
#                                        (defaults: 40 kills, 128 MiB, the whole image)
set -euo pipefail

usage() {
  echo "usage: tests/crash/kill_updates.sh [KILLS] [--size MIB] [--delta]" >&2
  exit 2
}
kills=40
size=128
delta=0
while (($#)); do
  case $1 in
    --delta) delta=1; shift ;;
    --size) (($# >= 2)) && [[ $2 =~ ^[1-9][0-9]*$ ]] || usage; size=$2; shift 2 ;;
    [1-9]*) [[ $1 =~ ^[1-9][0-9]*$ ]] || usage; kills=$1; shift ;;
    *) usage ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "kill_updates.sh needs root: only root may mount images here" >&2; exit 2; }

top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build=$(cd "${KAVEX_BUILD_DIR:-build}" && pwd)
cmake --build "$build" --target kavex-crash-update kavex-release codesign ditto hdiutil kavex-test-app >/dev/null

driver=$build/testbin/kavex-crash-update
make_app=$build/testbin/make-test-app.sh
release=$build/bin/kavex-release
codesign=$build/libexec/kavex-installer/codesign
# shellcheck source=/dev/null
source "$build/generated/kavex/build_settings.sh"
connect_to=$KAVEX_CONNECT_TO
ca_file=$KAVEX_TLS_CA_FILE
[[ -n $connect_to && -n $ca_file ]] || { echo "$build is not a test build (no local update host)" >&2; exit 2; }
host_folder=$(dirname "$ca_file")

work=$(mktemp -d "${TMPDIR:-/tmp}/kavex-kills.XXXXXX")
# mounts_below FOLDER: the mount points below FOLDER, one a line. The mount point
# alone: any user sets a FUSE mount's source to what they like.
mounts_below() {
  local point
  while read -r _ _ _ _ point _; do
    [[ $point == "$1"/* ]] && printf '%s\n' "$point"
  done </proc/self/mountinfo
  return 0
}
unmount_below() {
  local point
  while read -r point; do
    /usr/bin/fusermount3 -uz "$point" 2>/dev/null || true
  done < <(mounts_below "$1")
}
cleanup() {
  unmount_below "$work"
  bash tests/host/update_host.sh stop "$host_folder" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

echo "Publishing Kavex 2.1.0 with $size MiB of incompressible resources"
mkdir -p "$work/release" "$work/installed"
"$make_app" --output "$work/release/Kavex.app" --version 2.1.0 --build 210 >/dev/null
head -c "$((size << 20))" /dev/urandom >"$work/release/Kavex.app/Contents/Resources/payload.bin"
"$release" seal --key demo/keys/codesign-demo-only.pem "$work/release/Kavex.app"
"$make_app" --output "$work/installed/Kavex.app" --version 2.0.0 --build 200 >/dev/null
delta_options=()
if ((delta)); then
  # The installed build holds the same resources but for their first MiB and a
  # changed MiB in the middle.
  payload=$work/installed/Kavex.app/Contents/Resources/payload.bin
  cp "$work/release/Kavex.app/Contents/Resources/payload.bin" "$payload"
  head -c 1048576 /dev/urandom | dd of="$payload" conv=notrunc status=none
  head -c 1048576 /dev/urandom | dd of="$payload" bs=1M seek="$((size / 2))" conv=notrunc status=none
  "$release" seal --key demo/keys/codesign-demo-only.pem "$work/installed/Kavex.app"
  delta_options=(--delta-from "$work/installed/Kavex.app")
fi
"$release" publish --app "$work/release/Kavex.app" --key demo/keys/manifest-demo-only.pem --output "$work/site" \
  "${delta_options[@]}" >/dev/null
bash tests/host/update_host.sh start "$host_folder" "${connect_to##*:}"
bash tests/host/update_host.sh serve "$host_folder" "$work/site"

version_at() { sed -n 's/^Veilstride \(.*\)$/\1/p' "$1/Contents/Resources/version.txt" 2>/dev/null; }

# A fresh user: 2.0.0 installed, an empty private temporary directory.
fresh_run() {
  local run=$work/runs/$1
  rm -rf "$run"
  mkdir -p "$run/home/Applications" "$run/tmp"
  chmod 0700 "$run/tmp"
  cp -a "$work/installed/Kavex.app" "$run/home/Applications/"
  echo "$run"
}

# Starts the driver in a session of its own; sets `pid`, and `started`, the instant
# the driver counts its times from.
start_driver() {
  local run=$1
  shift
  started=$EPOCHREALTIME
  KAVEX_CRASH_EPOCH=$started TMPDIR=$run/tmp setsid "$driver" "$run/home" "$@" >"$run/stdout" 2>"$run/trace" &
  pid=$!
}

# Waits until `seconds` after `started` without starting a process, so that a kill
# can be placed within a millisecond or so.
exec {never}<> <(:)
sleep_until() {
  local left
  left=$(awk -v s="$started" -v d="$1" -v n="$EPOCHREALTIME" 'BEGIN { l = s + d - n; printf("%.6f", (l > 0) ? l : 0) }')
  read -rt "$left" -u "$never" _ || true
}

# The target after a kill: "<version>, seal holds" or what is wrong.
target_state() {
  local target=$1/home/Applications/Kavex.app
  [[ -e $target ]] || { echo "NO APPLICATION at the target"; return; }
  if "$codesign" --verify --deep --strict "$target" 2>/dev/null; then
    echo "$(version_at "$target"), seal holds"
  else
    echo "$(version_at "$target"), SEAL BROKEN"
  fi
}

# What the run left that it should not have, or nothing.
leftovers() {
  local run=$1 found=() name backups=0
  for name in "$run/tmp"/* "$run/tmp"/.[!.]*; do [[ -e $name || -L $name ]] && found+=("tmp/${name##*/}"); done
  for name in "$run/home/Applications"/* "$run/home/Applications"/.[!.]*; do
    [[ -e $name || -L $name ]] || continue
    case ${name##*/} in
      Kavex.app | .Kavex.install.lock) ;;
      .Kavex.previous-*) backups=$((backups + 1)) ;;
      *) found+=("${name##*/}") ;;
    esac
  done
  ((backups <= 1)) || found+=("$backups backups")
  [[ -z $(mounts_below "$run") ]] || found+=("an image still mounted")
  ((${#found[@]} == 0)) || echo "${found[*]}"
}

echo "Timing one whole update"
# The second of two: the first one reads the release cold, the killed ones do not.
for calibration in 1 2; do
  run=$(fresh_run "calibration-$calibration")
  start_driver "$run"
  wait "$pid" || { echo "the calibration update failed:"; cat "$run/trace"; exit 1; }
  duration=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')
  trace=$(cat "$run/trace")
  rm -rf "$run"
done
if ((delta)) && { ! grep -q '"GET /downloads/Kavex-2.1.0.from-200.kvxpatch ' "$host_folder/access.log" ||
  grep -q '"GET /downloads/Kavex-2.1.0.dmg ' "$host_folder/access.log"; }; then
  echo "the timed update did not take the delta" >&2
  exit 1
fi
printf 'one update takes %.2f s:\n' "$duration"
sed 's/^/  /' <<<"$trace"

# shellcheck source=tests/crash/stages.sh
source "$top/tests/crash/stages.sh"

# When each stage began and ended in the timed update.
declare -A stage_from=([start]=0) stage_to=()
current=start
while read -r at _ text; do
  stage=$(stage_named "$text")
  [[ $stage == "$current" ]] && continue
  stage_to[$current]=$at
  stage_from[$stage]=$at
  current=$stage
done <<<"$trace"
for stage in "${stages[@]}"; do
  [[ -n ${stage_from[$stage]:-} && -n ${stage_to[$stage]:-} ]] ||
    { echo "the timed update did not go through the stage \"$stage\"" >&2; exit 1; }
done

declare -A per_stage=()
failures=0
# One update killed `delay` seconds after its start, then the next, normal run.
kill_once() {
  local label=$1 delay=$2 run status=0
  run=$(fresh_run "$label")
  start_driver "$run"
  sleep_until "$delay"
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  # Killed before its first report, the run wrote nothing.
  local last state stage
  last=$({ grep -v '^kavex-crash-update:' "$run/trace" || true; } | tail -n 1 | sed 's/^[0-9.e+-]* s  //')
  state=$(target_state "$run")
  stage=$(stage_named "$last")
  per_stage[$stage]=$((${per_stage[$stage]:-0} + 1))

  local verdict=ok
  # A kill counts only where it landed: the run must have died by it, unless it had
  # already finished.
  if [[ $stage != "after the end" ]] && ((status != 128 + 9)); then
    state+=" (NOT KILLED: ended with status $status: $(sed -n 's/^kavex-crash-update: //p' "$run/trace"))"
    verdict=FAULT
  fi
  [[ $state == *"seal holds"* ]] || verdict=FAULT
  local next_status=0 next message left
  TMPDIR=$run/tmp "$driver" "$run/home" >/dev/null 2>"$run/next" || next_status=$?
  next="$(version_at "$run/home/Applications/Kavex.app") at the target"
  if ((next_status != 0)); then
    message=$(sed -n 's/^kavex-crash-update: //p' "$run/next")
    # A run killed after its swap installed 2.1.0 already: the next one has nothing to do.
    [[ $message == "У вас уже установлена эта или более новая сборка Kavex."* ]] || { next+=" ($message)"; verdict=FAULT; }
  fi
  [[ $next == "2.1.0 "* ]] || verdict=FAULT
  left=$(leftovers "$run")
  [[ -z $left ]] || { next+="; left: $left"; verdict=FAULT; }
  [[ $verdict == ok ]] || failures=$((failures + 1))
  printf '| %s | %.3f | %s | %s | %s | %s |\n' "$label" "$delay" "$stage" "$state" "$next" "$verdict"
  unmount_below "$run"
  rm -rf "$run"
}

printf '\n| kill | at (s) | stage | after the kill | after the next run | verdict |\n|---|---|---|---|---|---|\n'
for ((i = 1; i <= kills; i++)); do
  # One instant in each of `kills` equal slices of an update, and a little past its end.
  kill_once "$i" "$(awk -v i="$i" -v r="$RANDOM" -v d="$duration" -v n="$kills" \
    'BEGIN { print (i - 1 + r / 32768) * d * 1.05 / n }')"
done
# A stage too short for the even spread to hit, such as the swap, gets kills aimed
# inside it, as the timed update placed it, until one lands there.
for stage in "${stages[@]}"; do
  for ((try = 1; ${per_stage[$stage]:-0} == 0 && try <= 20; try++)); do
    kill_once "aimed at $stage, $try" "$(awk -v a="${stage_from[$stage]}" -v b="${stage_to[$stage]}" -v r="$RANDOM" \
      'BEGIN { print a + (b - a) * r / 32768 }')"
  done
done

echo
echo "Negative control: the swap made of two moves, killed between them"
run=$(fresh_run control)
start_driver "$run" --two-moves
for _ in $(seq 600); do
  grep -q '^between the two moves$' "$run/trace" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -KILL -- "-$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
control=$(target_state "$run")
if grep -q '^between the two moves$' "$run/trace" && [[ $control == "NO APPLICATION"* ]]; then
  echo "the harness saw the fault it looks for: $control"
else
  echo "CONTROL FAILED: after a kill between the two moves the harness saw: $control"
  failures=$((failures + 1))
fi
unmount_below "$run"

echo
echo "Kills per stage (the timed update's stage, from and to, in seconds):"
for stage in "${stages[@]}"; do
  printf '  %-15s %3d   %.3f to %.3f\n' "$stage" "${per_stage[$stage]:-0}" "${stage_from[$stage]}" "${stage_to[$stage]}"
  if ((${per_stage[$stage]:-0} == 0)); then
    echo "  NO KILL landed in \"$stage\""
    failures=$((failures + 1))
  fi
done
printf '  %-15s %3d\n' "after the end" "${per_stage["after the end"]:-0}"
print_other_stages per_stage
if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "every kill left a working Kavex, and every next run installed 2.1.0 and left nothing behind"
