#!/bin/bash
# The first process of the power-cut campaign's guest (tests/powercut/run.sh). The
# guest's root is the machine's own tree, read-only over 9P; the disk under test is
# /dev/vda. What it does comes from the kernel's command line:
#   kavex.mode=prepare  makes the file system kavex.fs on the disk with the home
#                       (2.0.0 installed) and the temporary directory
#   kavex.mode=update   runs one whole update from the local update host
#                       (kavex.options: the driver's options, "," for " "), then idles
#                       until the power is cut
#   kavex.mode=blocks   records the writes of one update (dm-log-writes) and checks
#                       every state a disk with a volatile cache may be left in
#                       (tests/powercut/replay.py; kavex.subsets, kavex.seed)
#   kavex.mode=check    mounts the disk as it was left (the journal replays), reports
#                       what the target and the backups hold, runs a normal update and
#                       reports what it left (not with kavex.next=no)
#   kavex.work=FOLDER   the campaign's folder on the machine (the installed
#                       application, the site)
#   kavex.build=FOLDER  the build under test
# Every report is one line on the console starting with "KAVEX ". When this script
# ends the kernel panics and qemu ends.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
say() { echo "KAVEX $*" >/dev/console; }

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
# The root stays as it is (a build or the campaign's folder may lie below /tmp): what
# the guest writes goes to /run.
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0700 /run/tmp
export TMPDIR=/run/tmp
ip link set lo up
top=$(cd "$(dirname "$0")/../.." && pwd)

argument() { sed -n "s/.*\\bkavex\\.$1=\\([^ ]*\\).*/\\1/p" /proc/cmdline; }
mode=$(argument mode)
fs=$(argument fs)
work=$(argument work)
build=$(argument build)
options=$(argument options | tr ',' ' ')
disk=/dev/vda
target=/mnt/home/Applications/Kavex.app
modprobe fuse
modprobe "$fs" 2>/dev/null

version_of() { sed -n 's/^Veilstride \(.*\)$/\1/p' "$1/Contents/Resources/version.txt" 2>/dev/null; }
seal_of() {
  if "$build/libexec/kavex-installer/codesign" --verify --deep --strict "$1" >/dev/null 2>&1; then
    echo "seal holds"
  else
    echo "SEAL BROKEN"
  fi
}

# The update host as the build expects it (its certificates, its port), serving the site.
start_host() {
  # shellcheck source=/dev/null
  source "$build/generated/kavex/build_settings.sh"
  local host=/run/update-host
  mkdir -p "$host"
  cp -a "$(dirname "$KAVEX_TLS_CA_FILE")"/*.pem "$(dirname "$KAVEX_TLS_CA_FILE")"/*.key "$host/"
  bash "$top/tests/host/update_host.sh" start "$host" "${KAVEX_CONNECT_TO##*:}" >/dev/null 2>&1 ||
    say "the update host did not start"
  bash "$top/tests/host/update_host.sh" serve "$host" "$work/site"
}

case $mode in
  prepare)
    case $fs in
      ext4) mkfs.ext4 -q -F "$disk" ;;
      xfs) mkfs.xfs -q -f "$disk" ;;
      btrfs) mkfs.btrfs -q -f "$disk" >/dev/null ;;
    esac
    mount -t "$fs" "$disk" /mnt
    mkdir -p /mnt/home/Applications /mnt/tmp
    chmod 0700 /mnt/tmp
    cp -a "$work/installed/Kavex.app" /mnt/home/Applications/
    umount /mnt
    say "prepared $fs: $(version_of "$work/installed/Kavex.app")"
    ;;
  update)
    mount -t "$fs" "$disk" /mnt
    start_host
    say "driver starts"
    # shellcheck disable=SC2086
    TMPDIR=/mnt/tmp "$build/testbin/kavex-crash-update" /mnt/home $options 2>&1 >/dev/null |
      while IFS= read -r line; do say "trace $line"; done
    say "driver ended"
    # Waits for the cut, as a machine left on would.
    while :; do sleep 3600; done
    ;;
  blocks)
    # One update on the disk through dm-log-writes (its log on /dev/vdb), then every
    # state a volatile write cache may leave, rebuilt on /dev/vdc (the disk as it was)
    # and mounted through snapshots whose changes go to /dev/vdd.
    modprobe dm-log-writes
    modprobe dm-snapshot
    # No udev here: dmsetup makes the device's node itself.
    dmsetup create kavex-log --table "0 $(blockdev --getsz "$disk") log-writes $disk /dev/vdb" &&
      dmsetup mknodes kavex-log || say "block dm-log-writes could not be set up"
    mount -t "$fs" /dev/mapper/kavex-log /mnt || say "block the recorded disk does not mount"
    start_host
    say "driver starts"
    # Each new stage of the update is marked in the log before the stage does anything,
    # so that each state can be told by the stage in which its writes reached the disk
    # (the copy's data mostly in the flush that follows it).
    dmsetup message kavex-log 0 mark start
    # shellcheck disable=SC2086
    TMPDIR=/mnt/tmp "$build/testbin/kavex-crash-update" /mnt/home $options \
      --announce "$top/tests/powercut/mark.sh" 2>&1 >/dev/null |
      while IFS= read -r line; do say "trace $line"; done
    umount /mnt
    dmsetup remove kavex-log
    /usr/bin/python3 "$top/tests/powercut/replay.py" /dev/vdb /dev/vdc /dev/vdd --fs "$fs" --build "$build" \
      --subsets "$(argument subsets)" --seed "$(argument seed)" 2>&1 |
      while IFS= read -r line; do say "block $line"; done
    say "replayed"
    ;;
  check)
    mount -t "$fs" "$disk" /mnt || { say "result the file system does not mount"; exit 0; }
    if [[ -e $target ]]; then
      say "result target $(version_of "$target"), $(seal_of "$target")"
    else
      say "result target NONE"
    fi
    for backup in /mnt/home/Applications/.Kavex.previous-*; do
      [[ -e $backup ]] && say "result backup $(version_of "$backup"), $(seal_of "$backup")"
    done
    if [[ $(argument next) == no ]]; then
      umount /mnt
      say "checked"
      exit 0
    fi
    start_host
    TMPDIR=/mnt/tmp "$build/testbin/kavex-crash-update" /mnt/home >/dev/null 2>/run/next
    say "result next $? $(sed -n 's/^kavex-crash-update: //p' /run/next | head -n 1)"
    say "result after $(version_of "$target"), $(seal_of "$target")"
    left=()
    for item in /mnt/tmp/* /mnt/tmp/.[!.]* /mnt/home/Applications/* /mnt/home/Applications/.[!.]*; do
      [[ -e $item || -L $item ]] || continue
      case ${item#/mnt/} in
        home/Applications/Kavex.app | home/Applications/.Kavex.install.lock | home/Applications/.Kavex.previous-*) ;;
        *) left+=("${item#/mnt/}") ;;
      esac
    done
    say "result left ${left[*]}"
    backups=$(find /mnt/home/Applications -maxdepth 1 -name '.Kavex.previous-*' | wc -l)
    say "result backups $backups"
    grep -q ' /mnt/' /proc/self/mountinfo && umount -l /mnt/tmp/*/volume 2>/dev/null
    umount /mnt
    say "checked"
    ;;
  *)
    say "unknown mode '$mode'"
    ;;
esac
