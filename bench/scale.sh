#!/usr/bin/env bash
# Measures how the cost of a whole update grows with the bundle: its time against the
# same work done by hand, and the peak memory of every process on both sides, for
# bundles of more and more files and of more and more bytes.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bench/scale.sh [files | bytes | CASE...]

Cases (default: all six):
  files-1k, files-10k, files-100k   1,000, 10,000 and 100,000 small files (64 bytes to
                                    4 KiB each) in folders of 100 to 1,000 files, with
                                    a few relative links
  bytes-64m, bytes-1g, bytes-2g     64 MiB, 1 GiB and 1,984 MiB in four files of random
                                    bytes (the largest whose image stays under the
                                    installer's 2 GiB cap on a signed image)
"files" and "bytes" name the three cases of each kind.

For each case: makes the bundle (tools/make-test-app.sh and the files above), seals it
with kavex-release seal (timed, with its peak memory), publishes it with kavex-release
publish and serves it from the local nginx update host (tests/host/update_host.sh), as
bench/update.sh does. Then times the whole update of an installed Kavex 2.0.0 in pairs
of runs back to back, the installer's against the hand-written pipeline with its flush
(see bench/update.sh), and in one more run of each measures the peak resident memory
of every process: the installer itself, each codesign, ditto and hdiutil run (with
the helpers it waits for), and squashfuse, the daemon that serves the image (read
before the unmount); on the pipeline's side curl, openssl, squashfuse, codesign and cp.
Removes the case's files before the next.

Prints one table: per case the files and MiB of the bundle, the seal's time and
peak, the median time of the installer and of the pipeline and their ratio, the
installer's time per file and per MiB (flat when the cost grows linearly), and the
largest peak of each process in MiB. Marks with "!" and exits 1 when a process of
the installer (itself, codesign, ditto, hdiutil) peaks at 64 MiB or more in a case of
100,000 files or more; no other target. Needs root (FUSE). Unmounts, stops nginx and
removes its work files on every exit; the results stay in WORK/scale.json.

Environment:
  KAVEX_BENCH_BUILD_DIR  build folder (configured as a Release build when missing);
                         default build-bench
  KAVEX_BENCH_WORK       folder for the bundles, the host and the results; default bench/work
  KAVEX_BENCH_RUNS       timed pairs of runs per case; default 3
  KAVEX_BENCH_ISOLATE    1: each update in process and mount namespaces of its own
                         (unshare), for a machine where others run Kavex's tests as
                         the same user, whose Kavex the installer would wait for
EOF
}

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
arguments_at_most 6 "$@"
bench_runs 3
all_cases=(files-1k files-10k files-100k bytes-64m bytes-1g bytes-2g)
cases=()
for choice in "${@:-all}"; do
  case $choice in
    all) cases+=("${all_cases[@]}") ;;
    files) cases+=(files-1k files-10k files-100k) ;;
    bytes) cases+=(bytes-64m bytes-1g bytes-2g) ;;
    files-1k|files-10k|files-100k|bytes-64m|bytes-1g|bytes-2g) cases+=("$choice") ;;
    *) usage >&2; exit 2 ;;
  esac
done

bench_needs scale.sh python3 curl openssl pgrep unshare /usr/bin/time /usr/bin/squashfuse /usr/bin/fusermount3 /usr/sbin/nginx
bench_fuse "scale.sh mounts images"

build=${KAVEX_BENCH_BUILD_DIR:-build-bench}
bench_build "$build" kavex-bench-update kavex-bench-peak kavex-release codesign hdiutil ditto kavex-test-app
build=$(cd "$build" && pwd)
driver=$build/bench/kavex-bench-update
codesign=$build/libexec/kavex-installer/codesign
bench_test_host scale.sh "$build"
bench_isolation

bench_work
results=$work_root/scale.json
work=$work_root/scale
cleanup() {
  bench_update_cleanup
  rm -rf "${work:?}"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
bash tests/host/update_host.sh start "$host_folder" "$port"

# add_files BUNDLE COUNT: COUNT small files of random bytes in folders of 100 to 1,000,
# ten folders to a group, and a relative link to a file and to a folder every 40 folders.
add_files() {
  python3 - "$1" "$2" <<'PY'
import os
import random
import sys

bundle, count = sys.argv[1], int(sys.argv[2])
random.seed(count)
root = os.path.join(bundle, "Contents/Resources/scale")
made, folder = 0, 0
while made < count:
    size = min(random.randint(100, 1000), count - made)
    path = os.path.join(root, f"group-{folder // 10:03d}", f"folder-{folder:04d}")
    os.makedirs(path)
    for index in range(size):
        with open(os.path.join(path, f"item-{index:04d}.bin"), "wb") as out:
            out.write(random.randbytes(random.randint(64, 4096)))
    if folder % 40 == 1:
        os.symlink(f"../folder-{folder - 1:04d}/item-0000.bin", os.path.join(path, "link-to-item"))
        os.symlink(f"../folder-{folder - 1:04d}", os.path.join(path, "link-to-folder"))
    made += size
    folder += 1
PY
}

# add_bytes BUNDLE MIB: MIB MiB of random bytes in four files.
add_bytes() {
  local part
  for part in 1 2 3 4; do
    head -c $(($2 * 262144)) /dev/urandom >"$1/Contents/Resources/payload-$part.bin"
  done
}

echo "[]" >"$results"
for name in "${cases[@]}"; do
  bench_update_work "$work"
  app=$work/release/Kavex.app
  mkdir -p "$work/release"
  "$build/testbin/make-test-app.sh" --output "$app" --version 2.1.0 --build 210 >/dev/null
  case $name in
    files-1k) add_files "$app" 1000 ;;
    files-10k) add_files "$app" 10000 ;;
    files-100k) add_files "$app" 100000 ;;
    bytes-64m) add_bytes "$app" 64 ;;
    bytes-1g) add_bytes "$app" 1024 ;;
    bytes-2g) add_bytes "$app" 1984 ;;
  esac
  files=$(find "$app" -type f | wc -l)
  bytes=$(find "$app" -type f -printf '%s\n' | awk '{ total += $1 } END { printf "%.0f", total }')
  echo "$name: $files files, $bytes bytes; sealing, publishing"
  /usr/bin/time -o "$work/seal.txt" -f '%e %M' \
    "$build/bin/kavex-release" seal --key demo/keys/codesign-demo-only.pem "$app" >/dev/null
  "$build/bin/kavex-release" publish --app "$app" --key demo/keys/manifest-demo-only.pem --output "$work/site" \
    >/dev/null
  rm -rf "$work/release"
  "$build/testbin/make-test-app.sh" --output "$work/installed/Kavex.app" --version 2.0.0 --build 200 >/dev/null
  bash tests/host/update_host.sh serve "$host_folder" "$work/site"

  bench_hand_update "$work/hand.sh" "$codesign"
  installer="TMPDIR=$(q "$work/tmp") $isolated$(q "$driver") update $(q "$work/home")"
  flushed="flush=$(q "$bench_flush") ${isolated}bash $(q "$work/hand.sh")"
  eval "$reset"
  eval "$installer" >/dev/null || { echo "the installer's update failed" >&2; exit 1; }
  eval "$reset"
  eval "$flushed" || { echo "the hand-written update failed" >&2; exit 1; }

  echo "$name: timing the whole update, $runs pairs"
  bench_pairs "$runs" "$reset" installer "$installer" "by hand, flushed" "$flushed" >"$work/update.json"
  echo "$name: measuring the peak memory of each process"
  eval "$reset"
  eval "KAVEX_BENCH_MEMORY=$(q "$work/memory.json") $installer" >/dev/null
  eval "$reset"
  eval "memory=$(q "$work/hand-memory.txt") $flushed"

  python3 - "$results" "$name" "$files" "$bytes" "$work/seal.txt" "$work/update.json" "$work/memory.json" \
    "$work/hand-memory.txt" <<'PY'
import json
import sys

results, case, files, size, seal, update, memory, hand = sys.argv[1:]
seal_seconds, seal_kib = open(seal).read().split()
ours = json.load(open(memory))
theirs = {}
for line in open(hand):
    name, _, kib = line.strip().rpartition(" ")
    theirs[name] = max(theirs.get(name, 0), int(kib))
entry = {
    "case": case, "files": int(files), "bytes": int(size),
    "seal": {"seconds": float(seal_seconds), "kib": int(seal_kib)},
    "seconds": json.load(open(update)),
    "installer": ours,
    "pipeline": theirs,
}
everything = json.load(open(results))
everything.append(entry)
json.dump(everything, open(results, "w"), indent=2)
PY
  rm -rf "$work"
done

python3 - "$results" <<'PY'
import json
import statistics
import sys

median = statistics.median
mib = 1024
flags = []


def peak(case, kib, ours):
    """KiB as MiB, marked when a process of the installer peaks too high in a large case."""
    if kib is None:
        return f"{'-':>6} "
    mark = ours and case["files"] >= 100_000 and kib >= 64 * mib
    return f"{kib / mib:6.1f}{'!' if mark else ' '}"


def heads(*names):
    return "".join(f"{name:>6} " for name in names)


print()
print(f"{'bundle':27}{'seal':>14}   {'update: median s, ratio, cost':39}  "
      f"{'peak MiB: installer side':35}  peak MiB: pipeline")
print(f"{'case':11}{'files':>8}{'MiB':>8}{'s':>8}{'MiB':>6}   {'ours':>8}{'pipe':>8}{'ratio':>6}"
      f"{'us/file':>9}{'ms/MiB':>8}  {heads('self', 'csign', 'ditto', 'hdiu', 'sqfs')}  "
      f"{heads('csign', 'cp', 'sqfs', 'curl', 'ossl')}".rstrip())
for case in json.load(open(sys.argv[1])):
    ours, theirs = median(case["seconds"]["installer"]), median(case["seconds"]["by hand, flushed"])
    size_mib = case["bytes"] / (1 << 20)
    tools = {}
    for run in case["installer"]["tools"]:
        tool = run["name"].split()[0]
        tools[tool] = max(tools.get(tool, 0), run["kib"])
    installer = {"self": case["installer"]["installer"], **tools, "squashfuse": case["installer"]["squashfuse"]}
    pipeline = case["pipeline"]
    for name in ("self", "codesign", "ditto", "hdiutil"):
        kib = installer.get(name)
        if case["files"] >= 100_000 and kib is not None and kib >= 64 * mib:
            flags.append(f"{case['case']}: {'the installer' if name == 'self' else name} peaks at {kib / mib:.1f} MiB")
    row = (f"{case['case']:11}{case['files']:8d}{size_mib:8.1f}{case['seal']['seconds']:8.2f}"
           f"{case['seal']['kib'] / mib:6.1f}   {ours:8.2f}{theirs:8.2f}{ours / theirs:6.2f}"
           f"{ours / case['files'] * 1e6:9.1f}{ours / size_mib * 1000:8.2f}  "
           + "".join(peak(case, installer.get(name), True) for name in ("self", "codesign", "ditto", "hdiutil"))
           + peak(case, installer.get("squashfuse"), False) + "  "
           + "".join(peak(case, value, False) for value in (
               max(pipeline.get("codesign source seal", 0), pipeline.get("codesign copy seal", 0)) or None,
               pipeline.get("cp"), pipeline.get("squashfuse"),
               max(pipeline.get("curl manifest", 0), pipeline.get("curl image", 0)) or None,
               pipeline.get("openssl"))))
    print(row.rstrip())
print()
print("ours, pipe: the whole update by the installer and by the pipeline with its flush; ratio ours / pipe.")
print("us/file, ms/MiB: the installer's time per file and per MiB of the bundle.")
print("peaks: hdiu is hdiutil with the helpers it waits for (squashfuse until it turns daemon, fusermount3);")
print("sqfs the squashfuse daemon; each tool's figure the largest of its runs, started from a small")
print("launcher (ours) or /usr/bin/time (the pipeline's).")
for flag in flags:
    print("FLAG:", flag, "(64 MiB or more at 100,000 files)")
sys.exit(1 if flags else 0)
PY
