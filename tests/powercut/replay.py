#!/usr/bin/python3
"""Builds the states that a disk with a volatile write cache may be left in by a power
cut, from a dm-log-writes log of one update, and checks each (inside the power-cut
guest, tests/powercut/guest.sh).

  replay.py LOG REPLAY COW --fs FS --build BUILD [--subsets N] [--seed S]

LOG is the log device, REPLAY a device that held the file system as it was when the
log began, COW a scratch device for the snapshots the checks mount. The states:
  - every prefix of the writes that ends at a flush (what had surely reached the disk
    when the cache was flushed), and the whole log;
  - after each flush, N different random subsets of the writes up to the next flush
    (all of them where there are no more), applied over that prefix (a cache writes
    back in any order).
Each state is told by the stage of the update its last writes came from: the last mark
(the guest marks each new stage, "_" for " ") before them. Each state is mounted through a snapshot, so that the journal's replay changes
nothing of REPLAY, and checked: at the target a Kavex whose seal holds, 2.0.0 or
2.1.0; each backup's seal holds. One line per state on standard output:
  state N: prefix|subset ENTRY[+K] (STAGE): TARGET; backups...; ok|FAULT
and at the end the states (and faults) per stage.
"""
import argparse
import collections
import os
import random
import struct
import subprocess
import sys

MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
MOUNT = "/run/state"
SNAPSHOT = "kavex-state"


def read_log(path):
    """The entries of the log: (flags, sector, sectors, data offset or None, mark)."""
    with open(path, "rb", buffering=0) as log:
        magic, version, count, sector_size = struct.unpack("<QQQI", log.read(28))
        if magic != MAGIC:
            sys.exit(f"replay.py: {path} holds no dm-log-writes log")
        entries = []
        position = 1
        for _ in range(count):
            log.seek(position * sector_size)
            head = log.read(sector_size)
            sector, sectors, flags, data_length = struct.unpack("<QQQQ", head[:32])
            mark = head[32 : 32 + data_length].decode(errors="replace") if flags & MARK else None
            data = None
            if not flags & (DISCARD | MARK) and sectors:
                data = (position + 1) * sector_size
                position += sectors
            position += 1
            entries.append((flags, sector, sectors, data, mark))
        return entries, sector_size


def apply(entry, log, device, sector_size):
    flags, sector, sectors, data, _ = entry
    if data is None:
        if flags & DISCARD:
            os.pwrite(device, bytes(sectors * sector_size), sector * sector_size)
        return
    os.pwrite(device, os.pread(log, sectors * sector_size, data), sector * sector_size)


def run(*command, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True)


def version_of(bundle):
    try:
        with open(os.path.join(bundle, "Contents/Resources/version.txt")) as text:
            return text.read().strip().removeprefix("Veilstride ")
    except OSError:
        return "no version"


def seal_of(bundle, build):
    codesign = os.path.join(build, "libexec/kavex-installer/codesign")
    verified = run(codesign, "--verify", "--deep", "--strict", bundle, check=False)
    return "seal holds" if verified.returncode == 0 else "SEAL BROKEN"


def check_state(replay, cow, size, fs, build, subset, log, sector_size):
    """Mounts REPLAY (with `subset` written over it) through a snapshot and checks it."""
    run("dmsetup", "create", SNAPSHOT, "--table", f"0 {size} snapshot {replay} {cow} N 8")
    # No udev in the guest: dmsetup makes the node itself.
    run("dmsetup", "mknodes", SNAPSHOT)
    try:
        state = f"/dev/mapper/{SNAPSHOT}"
        if subset:
            device = os.open(state, os.O_WRONLY)
            try:
                for entry in subset:
                    apply(entry, log, device, sector_size)
                os.fsync(device)
            finally:
                os.close(device)
        os.makedirs(MOUNT, exist_ok=True)
        mounted = run("mount", "-t", fs, state, MOUNT, check=False)
        if mounted.returncode != 0:
            return f"the file system does not mount: {mounted.stderr.strip()}", False
        try:
            applications = os.path.join(MOUNT, "home/Applications")
            target = os.path.join(applications, "Kavex.app")
            if not os.path.exists(target):
                return "NO APPLICATION at the target", False
            version = version_of(target)
            seal = seal_of(target, build)
            report = f"{version}, {seal}"
            good = seal == "seal holds" and version in ("2.0.0 (200)", "2.1.0 (210)")
            for name in sorted(os.listdir(applications)):
                if name.startswith(".Kavex.previous-"):
                    backup = seal_of(os.path.join(applications, name), build)
                    report += f"; backup {version_of(os.path.join(applications, name))}, {backup}"
                    good = good and backup == "seal holds"
            return report, good
        finally:
            run("umount", MOUNT, check=False)
    finally:
        run("dmsetup", "remove", SNAPSHOT, check=False)


def subsets_of(count, wanted, chooser):
    """`wanted` different non-empty proper subsets of range(count), each sorted: all of
    them where there are no more than that, else as many drawn at random."""
    possible = 2**count - 2 if count < 64 else wanted + 1
    if possible <= wanted:
        return [[i for i in range(count) if bits >> i & 1] for bits in range(1, possible + 1)]
    drawn = set()
    while len(drawn) < wanted:
        drawn.add(tuple(sorted(chooser.sample(range(count), chooser.randint(1, count - 1)))))
    return sorted(list(subset) for subset in drawn)


def stage_before(entries, end):
    """The stage of the last mark among the first `end` entries."""
    for flags, _, _, _, mark in reversed(entries[:end]):
        # The kernel marks the log's end itself.
        if flags & MARK and mark.rstrip("\0") != "dm-log-writes-end":
            return mark.rstrip("\0").replace("_", " ")
    return "start"


def states_of(entries, subsets, chooser):
    """The states to check, in order, as (kind, stage, prefix, subset): the first
    `prefix` entries written in order (never decreasing from one state to the next),
    then the entries of `subset`, which come after them."""
    applied = 0
    for boundary in [i for i, entry in enumerate(entries) if entry[0] & FLUSH] + [len(entries)]:
        # The writes after the last flush, before this one, landed in any order.
        pending = [entry for entry in entries[applied:boundary] if entry[3] is not None or entry[0] & DISCARD]
        for chosen in subsets_of(len(pending), subsets, chooser):
            yield (f"subset {applied}+{len(chosen)} of {len(pending)}", stage_before(entries, boundary), applied,
                   [pending[i] for i in chosen])
        yield f"prefix {boundary}", stage_before(entries, boundary), boundary, []
        # A flush entry's own data comes after what it flushes.
        applied = min(boundary + 1, len(entries))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("replay")
    parser.add_argument("cow")
    parser.add_argument("--fs", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--subsets", type=int, default=2)
    parser.add_argument("--seed", type=int, default=1)
    arguments = parser.parse_args()
    entries, sector_size = read_log(arguments.log)
    chooser = random.Random(arguments.seed)
    size = int(run("blockdev", "--getsz", arguments.replay).stdout)
    flushes = sum(1 for entry in entries if entry[0] & FLUSH)
    writes = sum(1 for entry in entries if entry[3] is not None)
    print(f"log: {len(entries)} entries, {writes} writes, {flushes} flushes", flush=True)

    log = os.open(arguments.log, os.O_RDONLY)
    replay = os.open(arguments.replay, os.O_RDWR)
    states = faults = 0
    per_stage = collections.Counter()
    faults_per_stage = collections.Counter()

    def check(kind, stage, subset):
        nonlocal states, faults
        os.fsync(replay)
        report, good = check_state(arguments.replay, arguments.cow, size, arguments.fs, arguments.build,
                                   subset, log, sector_size)
        states += 1
        faults += 0 if good else 1
        per_stage[stage] += 1
        faults_per_stage[stage] += 0 if good else 1
        print(f"state {states}: {kind} ({stage}): {report}; {'ok' if good else 'FAULT'}", flush=True)

    # REPLAY always holds the prefix up to `applied`.
    applied = 0
    for kind, stage, prefix, subset in states_of(entries, arguments.subsets, chooser):
        for entry in entries[applied:prefix]:
            apply(entry, log, replay, sector_size)
        applied = prefix
        check(kind, stage, subset)
    for stage, count in per_stage.items():
        print(f"per stage: {stage}: {count} ({faults_per_stage[stage]} faults)", flush=True)
    print(f"states: {states}, faults: {faults}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
