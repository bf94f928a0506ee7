#!/usr/bin/env bash
# Cuts the power under whole updates and checks what the disk holds when the machine
# comes back. Each cut runs one real update of Kavex 2.0.0 to 2.1.0 (the update driver:
# the real process check, download from the build's update host, hdiutil, codesign,
# ditto) in a virtual machine whose root is this machine's tree, read-only, so that the
# guest runs this very build; the home and the temporary directory are on a virtual
# disk of their own, with a file system made fresh for each cut. The power is cut by
# SIGKILL to qemu: what the guest's kernel had not written to the disk is lost.
#
# Odd cuts fall at instants spread evenly over an update as a first timed run placed
# it (and the seconds after it, while the kernel writes back); even cuts stop the
# update right before or after a flush or a rename of the swap (the driver pauses
# there), some after a pause that lets the journal commit. After each cut the machine
# boots again on the same disk (the journal replays) and checks: at the target a Kavex
# whose seal holds, 2.0.0 or 2.1.0, never none; each backup's seal holds; then a
# normal run installs 2.1.0 and leaves nothing of the dead one (every cut, or every
# Nth with --next-every N).
#
# --blocks, instead of the cuts, records every write of one update to the disk
# (dm-log-writes) and checks states that a disk with a volatile write cache may be
# left in: each prefix of the writes that ends at a flush, and SUBSETS different
# subsets (default 2; all of them where there are fewer) of the writes after each
# flush (tests/powercut/replay.py). The update must run to its end.
#
# --control leaves out the flush before the swap (in the driver, never in the product):
# that campaign must lose the application in some cut or state, which shows that the
# model loses what a real power cut loses. Its exit status is 0 only when it did.
#
# Needs root, tests/powercut/setup.sh once, and a test build (KAVEX_BUILD_DIR, default
# build). Uses qemu without KVM (TCG).
#   tests/powercut/run.sh [CUTS] [--fs ext4|xfs|btrfs] [--size MIB] [--files N] [--next-every N] [--control]
#                         [--blocks [--subsets N]]
#     defaults: 20 cuts, ext4, 8 MiB in two large files beside 1,000 small ones, a next
#     run after every cut
set -euo pipefail

usage() {
  echo "usage: tests/powercut/run.sh [CUTS] [--fs ext4|xfs|btrfs] [--size MIB] [--files N] [--next-every N]" \
    "[--control] [--blocks [--subsets N]]" >&2
  exit 2
}
cuts=20
fs=ext4
size=8
files=1000
next_every=1
control=no
blocks=no
subsets=2
while (($#)); do
  case $1 in
    --fs) (($# >= 2)) && [[ $2 =~ ^(ext4|xfs|btrfs)$ ]] || usage; fs=$2; shift 2 ;;
    --size) (($# >= 2)) && [[ $2 =~ ^[1-9][0-9]*$ ]] || usage; size=$2; shift 2 ;;
    --files) (($# >= 2)) && [[ $2 =~ ^[1-9][0-9]*$ ]] || usage; files=$2; shift 2 ;;
    --next-every) (($# >= 2)) && [[ $2 =~ ^[1-9][0-9]*$ ]] || usage; next_every=$2; shift 2 ;;
    --control) control=yes; shift ;;
    --blocks) blocks=yes; shift ;;
    --subsets) (($# >= 2)) && [[ $2 =~ ^[0-9]+$ ]] || usage; subsets=$2; shift 2 ;;
    [1-9]*) [[ $1 =~ ^[1-9][0-9]*$ ]] || usage; cuts=$1; shift ;;
    *) usage ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "run.sh needs root" >&2; exit 2; }

top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build=$(cd "${KAVEX_BUILD_DIR:-build}" && pwd)
[[ -e $build/powercut/vmlinuz && -e $build/powercut/initrd.img ]] ||
  { echo "no guest kernel in $build/powercut: run tests/powercut/setup.sh first" >&2; exit 2; }
cmake --build "$build" --target kavex-crash-update kavex-release codesign ditto hdiutil kavex-test-app >/dev/null
# shellcheck source=/dev/null
source "$build/generated/kavex/build_settings.sh"
[[ -n ${KAVEX_CONNECT_TO:-} && -n ${KAVEX_TLS_CA_FILE:-} ]] || { echo "$build is not a test build" >&2; exit 2; }
# The guest's update host uses the certificates of the build's own, which its first
# start makes (the tests and the demo start it too).
if [[ ! -s $KAVEX_TLS_CA_FILE ]]; then
  bash tests/host/update_host.sh start "$(dirname "$KAVEX_TLS_CA_FILE")" "${KAVEX_CONNECT_TO##*:}" >/dev/null
  bash tests/host/update_host.sh stop "$(dirname "$KAVEX_TLS_CA_FILE")"
fi

work=$(mktemp -d "$build/powercut/work.XXXXXX")
qemu_pid=
cleanup() {
  [[ -n $qemu_pid ]] && kill -KILL "$qemu_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Many small files and a few large ones, incompressible.
make_bundle() {
  local bundle=$1 version=$2 build_number=$3
  bash "$build/testbin/make-test-app.sh" --output "$bundle" --version "$version" --build "$build_number" >/dev/null
  local resources=$bundle/Contents/Resources/many
  mkdir -p "$resources"
  head -c "$((files * 4096))" /dev/urandom | split -b 4096 -a 4 - "$resources/part-"
  head -c "$((size << 19))" /dev/urandom >"$bundle/Contents/Resources/large-1.bin"
  head -c "$((size << 19))" /dev/urandom >"$bundle/Contents/Resources/large-2.bin"
  "$build/bin/kavex-release" seal --key demo/keys/codesign-demo-only.pem "$bundle" >/dev/null
}
echo "Making Kavex 2.0.0 and 2.1.0: $files files of 4 KiB and $size MiB in two files each"
mkdir -p "$work/installed" "$work/release"
make_bundle "$work/installed/Kavex.app" 2.0.0 200
make_bundle "$work/release/Kavex.app" 2.1.0 210
"$build/bin/kavex-release" publish --app "$work/release/Kavex.app" --key demo/keys/manifest-demo-only.pem \
  --output "$work/site" >/dev/null

# Boots the guest in MODE on DISK, console to LOG, in the background; sets qemu_pid.
boot() {
  local mode=$1 disk=$2 log=$3 options=${4:-} more=${5:-} drives=()
  local extra_disk
  for extra_disk in ${extra_disks:-}; do drives+=(-drive "file=$extra_disk,if=virtio,format=raw,cache=unsafe"); done
  # Emptied here, not by the background job's redirection, which may come after the
  # first look for a line: the last boot's lines would then be taken for this one's.
  : >"$log"
  qemu-system-x86_64 -machine accel=tcg -cpu max -smp 2 -m 1024 -nographic -no-reboot \
    -kernel "$build/powercut/vmlinuz" -initrd "$build/powercut/initrd.img" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -drive "file=$disk,if=virtio,format=raw,cache=unsafe" "${drives[@]}" \
    -append "$(printf '%s ' "console=ttyS0 root=hostroot rootfstype=9p ro" \
      "rootflags=trans=virtio,version=9p2000.L,msize=262144" "init=$top/tests/powercut/guest.sh quiet panic=-1" \
      "modprobe.blacklist=floppy kavex.mode=$mode kavex.fs=$fs kavex.work=$work kavex.build=$build" \
      "kavex.options=$options $more")" >"$log" 2>&1 </dev/null &
  qemu_pid=$!
}
# Waits until LOG has a line matching PATTERN or the guest ends; true when it came. The
# limits are generous: on a machine shared with builds a boot may take ten times as long.
await() {
  local log=$1 pattern=$2 limit=${3:-600}
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    grep -q -- "$pattern" "$log" 2>/dev/null && return 0
    kill -0 "$qemu_pid" 2>/dev/null || { grep -q -- "$pattern" "$log" 2>/dev/null; return; }
    sleep 0.02
  done
  return 1
}
finish() {
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=
}
cut_power() {
  kill -KILL "$qemu_pid" 2>/dev/null || true
  finish
}
reports() { tr -d '\r' <"$1" | sed -n "s/^KAVEX $2 //p"; }

echo "Making the $fs file system"
disk_size=$((2048 + 4 * size))
truncate -s "${disk_size}M" "$work/base.img"
boot prepare "$work/base.img" "$work/prepare.log"
await "$work/prepare.log" "KAVEX prepared" 1800 || { echo "the guest did not prepare the disk:"; tail -n 20 "$work/prepare.log"; exit 1; }
finish

extra=
[[ $control == yes ]] && extra=--no-flush-before-swap

if [[ $blocks == yes ]]; then
  echo "Recording the writes of one update and checking the states they may leave"
  cp --sparse=always "$work/base.img" "$work/blocks.img"
  cp --sparse=always "$work/base.img" "$work/replay.img"
  # Each write of the update and its own header: room for the copy, the image and the
  # journal many times over.
  truncate -s "$((4096 + 16 * size))M" "$work/log.img"
  truncate -s 2G "$work/cow.img"
  started=$SECONDS
  extra_disks="$work/log.img $work/replay.img $work/cow.img"
  boot blocks "$work/blocks.img" "$work/blocks.log" "$extra" "kavex.subsets=$subsets kavex.seed=$RANDOM"
  extra_disks=
  await "$work/blocks.log" "KAVEX replayed" 36000 || true
  finish
  reports "$work/blocks.log" trace | sed 's/^/  /'
  reports "$work/blocks.log" block
  summary=$(reports "$work/blocks.log" block | sed -n 's/^states: //p')
  echo "$((SECONDS - started)) s"
  [[ -n $summary ]] || { echo "the replay did not finish:"; tr -d '\r' <"$work/blocks.log" | tail -n 20; exit 1; }
  # States prove something only when the update they come from ran to its end: the
  # host served it, the driver finished, and the log holds states from after the swap.
  recorded=$(reports "$work/blocks.log" trace)
  if ! grep -q ' s  done$' <<<"$recorded" || grep -q '^kavex-crash-update: ' <<<"$recorded" ||
    tr -d '\r' <"$work/blocks.log" | grep -Eq '^KAVEX (the update host did not start|block .*could not be set up|block the recorded disk does not mount)' ||
    ! reports "$work/blocks.log" block | grep -q '^per stage: after the end: [1-9]'; then
    echo "THE RECORDED UPDATE DID NOT RUN TO ITS END: its states prove nothing"
    exit 1
  fi
  faults=${summary##*faults: }
  # Arithmetic on text from the guest's console would run what it held.
  [[ $faults =~ ^[0-9]+$ ]] || { echo "the replay's summary is not understood: $summary"; exit 1; }
  if [[ $control == yes ]]; then
    ((faults > 0)) && { echo "the control lost the application in $faults states"; exit 0; }
    echo "CONTROL FAILED: without the flush before the swap no state lost anything"
    exit 1
  fi
  ((faults == 0)) || exit 1
  echo "every state checked holds a working Kavex"
  exit 0
fi

echo "Timing one whole update in the guest"
cp --sparse=always "$work/base.img" "$work/timed.img"
boot update "$work/timed.img" "$work/timed.log"
await "$work/timed.log" "KAVEX driver ended" 1800 || { echo "the timed update did not end:"; tail -n 20 "$work/timed.log"; exit 1; }
cut_power
timed=$(reports "$work/timed.log" trace)
grep -q ' done$' <<<"$timed" || { echo "the timed update failed:"; sed 's/^/  /' <<<"$timed"; exit 1; }
sed 's/^/  /' <<<"$timed"
duration=$(awk '/ done$/ { print $1 }' <<<"$timed")

# shellcheck source=tests/crash/stages.sh
source "$top/tests/crash/stages.sh"

# The points of the swap: an operation, before or after it, and seconds to wait there.
# Eight seconds let the journal commit (every five seconds) while the pages of the copy
# may still wait for writeback (after thirty): the harshest instants come first.
points=(
  "exchange:1:after 8" "syncFolder:1:after 8" "syncFileSystem:1:before 0" "exchange:1:before 0"
  "exchange:1:after 0" "move:1:after 8" "syncFileSystem:1:after 0" "move:1:before 0" "move:1:after 0"
  "syncFolder:1:after 0"
)

declare -A per_stage=() failed_stage=()
failures=0
total_seconds=0
printf '\n| cut | where | stage | after the cut | after the next run | verdict | s |\n|---|---|---|---|---|---|---|\n'
for ((i = 1; i <= cuts; i++)); do
  started=$SECONDS
  image=$work/cut.img
  cp --sparse=always "$work/base.img" "$image"
  log=$work/cut.log
  if ((i % 2 == 1)); then
    # One instant in each of the odd cuts' equal slices of the update and ten seconds after.
    slice=$(((cuts + 1) / 2))
    delay=$(awk -v i="$(((i + 1) / 2))" -v r="$RANDOM" -v d="$duration" -v n="$slice" \
      'BEGIN { printf "%.3f", (i - 1 + r / 32768) * (d + 10) / n }')
    where="at $delay s"
    boot update "$image" "$log" "$extra"
    reached=no
    await "$log" "KAVEX driver starts" 1800 && reached=yes
    sleep "$delay"
  else
    read -r point hold <<<"${points[$(((i / 2 - 1) % ${#points[@]}))]}"
    where=$point
    [[ $hold != 0 ]] && where+=", $hold s later"
    boot update "$image" "$log" "--pause-at,$point${extra:+,$extra}"
    reached=no
    await "$log" "KAVEX trace .*paused at" 1800 && reached=yes
    sleep "$hold"
  fi
  cut_power
  # A paused update is in the stage of the operation it paused at.
  last=$(reports "$log" trace | { grep -v ' s  paused at ' || true; } | tail -n 1)
  stage=$(stage_named "$last")
  per_stage[$stage]=$((${per_stage[$stage]:-0} + 1))

  next=yes
  ((i % next_every == 0)) || next=no
  boot check "$image" "$work/check.log" "" "kavex.next=$next"
  await "$work/check.log" "KAVEX checked" 1800 || true
  finish
  target=$(reports "$work/check.log" "result target")
  verdict=ok
  [[ $target =~ ^2\.(0\.0\ \(200\)|1\.0\ \(210\)),\ seal\ holds$ ]] || verdict=FAULT
  after_cut="$target"
  while IFS= read -r backup; do
    [[ -n $backup ]] || continue
    after_cut+="; backup $backup"
    [[ $backup == *"seal holds" ]] || verdict=FAULT
  done < <(reports "$work/check.log" "result backup")
  next_status=$(reports "$work/check.log" "result next")
  after=$(reports "$work/check.log" "result after")
  left=$(reports "$work/check.log" "result left")
  backups=$(reports "$work/check.log" "result backups")
  after_next="$after"
  if [[ $next == yes ]]; then
    case $next_status in
      "0 "* | 0) ;;
      "1 У вас уже установлена эта или более новая сборка Kavex."*) ;;
      *) after_next+=" (the next run: ${next_status#* })"; verdict=FAULT ;;
    esac
    [[ $after == "2.1.0 (210), seal holds" ]] || verdict=FAULT
    [[ -z $left ]] || { after_next+="; left: $left"; verdict=FAULT; }
    [[ ${backups:-0} -le 1 ]] || { after_next+="; $backups backups"; verdict=FAULT; }
  else
    after_next="(not run on this cut)"
  fi
  # A cut counts only where it landed: an update that never started, never paused
  # at its point, or failed on its own proves nothing about a power cut.
  if [[ $reached != yes ]] || reports "$log" trace | grep -q '^kavex-crash-update: '; then
    after_cut="NOT CUT WHERE MEANT: $(reports "$log" trace | tail -n 1); $after_cut"
    verdict=FAULT
  fi
  [[ -n $target ]] || { after_cut="the check did not report: $(tr -d '\r' <"$work/check.log" | tail -n 3 | tr '\n' ' ')"; verdict=FAULT; }
  if [[ $verdict != ok ]]; then
    failures=$((failures + 1))
    failed_stage[$stage]=$((${failed_stage[$stage]:-0} + 1))
    cp "$log" "$build/powercut/failed-$(basename "$work")-cut-$i.log" 2>/dev/null || true
  fi
  seconds=$((SECONDS - started))
  total_seconds=$((total_seconds + seconds))
  printf '| %d | %s | %s | %s | %s | %s | %d |\n' "$i" "$where" "$stage" "$after_cut" "$after_next" "$verdict" "$seconds"
done

echo
echo "Cuts per stage on $fs (failed):"
for stage in "${stages[@]}" "after the end"; do
  printf '  %-15s %3d (%d)\n' "$stage" "${per_stage[$stage]:-0}" "${failed_stage[$stage]:-0}"
done
print_other_stages per_stage
echo "$cuts cuts, $failures failed, $((total_seconds / cuts)) s per cut"
if [[ $control == yes ]]; then
  if ((failures > 0)); then
    echo "the control lost the application in $failures of $cuts cuts: the cuts lose what a power cut loses"
    exit 0
  fi
  echo "CONTROL FAILED: without the flush before the swap no cut lost anything; the model loses too little"
  exit 1
fi
((failures == 0)) || exit 1
echo "every cut left a working Kavex, and every next run installed 2.1.0 and left nothing behind"
