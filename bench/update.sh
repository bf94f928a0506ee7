#!/usr/bin/env bash
# Measures the download and a whole update as the installer runs them against the same
# work done by hand with standard tools, on an image served by the local nginx update
# host over HTTP/1.1, the two sides of each comparison in turns in one run, and shows
# where the time of an update goes, phase by phase, on each side.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bench/update.sh [MiB]

Makes a sealed bundle holding a few large files of random bytes (MiB in all, default
1024), publishes it with kavex-release publish, serves it from the local nginx update
host (tests/host/update_host.sh) over HTTP/1.1, and times, in pairs of runs back to back:
  - the download alone: the installer's download against curl -o of the same address
    (target: at most 1.00 of curl);
  - the whole update of an installed Kavex 2.0.0: the installer's workflow against a
    hand-written pipeline of the same work (curl of manifest and image, openssl dgst
    -sha256, squashfuse, codesign of the mounted bundle, cp -a, codesign of the copy,
    sync -f, two mv, fusermount3 -u, removal of its downloads, as the installer removes
    its working folder) (target: at most 1.00 of the pipeline), and the same pipeline
    without the flush to disk, for comparison;
and the installer process's own peak RSS during a whole update (target: below 64 MiB;
the largest peak of it and the tools it runs is shown beside it).
Prints min, median and max of each, the median time of each phase of the update on
both sides (the installer's as kavex-bench-update measures it through the workflow's
seams, the pipeline's between time stamps of its steps), and the ratios of the
medians; exits 1 when a target is missed. Needs root (FUSE). Stops nginx and
unmounts on every exit.

Environment:
  KAVEX_BENCH_BUILD_DIR  build folder (configured as a Release build when missing);
                         default build-bench
  KAVEX_BENCH_WORK       folder for the bundle, the host and the results; default bench/work
  KAVEX_BENCH_RUNS       timed pairs of runs; default 9
  KAVEX_BENCH_ISOLATE    1: each update in process and mount namespaces of its own
                         (unshare), for a machine where others run Kavex's tests as
                         the same user, whose Kavex the installer would wait for
EOF
}

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
arguments_at_most 1 "$@"
size_mib=${1:-1024}
bench_count "$size_mib"
bench_runs 9

bench_needs update.sh python3 curl openssl pgrep unshare /usr/bin/time /usr/bin/squashfuse /usr/bin/fusermount3 /usr/sbin/nginx
bench_fuse "update.sh mounts images"

build=${KAVEX_BENCH_BUILD_DIR:-build-bench}
bench_build "$build" kavex-bench-update kavex-release codesign hdiutil ditto kavex-test-app
build=$(cd "$build" && pwd)
driver=$build/bench/kavex-bench-update
codesign=$build/libexec/kavex-installer/codesign
bench_test_host update.sh "$build"

bench_work
bench_update_work "$work_root/update"
cleanup() {
  bench_update_cleanup
  rm -rf "${work:?}/release" "$work/site" "$work/hand" "${work:?}/home" "$work/installed" "$work/tmp" "$work/download.dmg"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

echo "making a bundle of $size_mib MiB in four files, its image and its manifest"
mkdir -p "$work/release"
"$build/testbin/make-test-app.sh" --output "$work/release/Kavex.app" --version 2.1.0 --build 210 >/dev/null
for part in 1 2 3 4; do
  head -c $((size_mib * 262144)) /dev/urandom >"$work/release/Kavex.app/Contents/Resources/payload-$part.bin"
done
"$build/bin/kavex-release" seal --key demo/keys/codesign-demo-only.pem "$work/release/Kavex.app"
"$build/bin/kavex-release" publish --app "$work/release/Kavex.app" --key demo/keys/manifest-demo-only.pem \
  --output "$work/site"
"$build/testbin/make-test-app.sh" --output "$work/installed/Kavex.app" --version 2.0.0 --build 200 >/dev/null
image_url=https://updates.kavex.test/downloads/Kavex-2.1.0.dmg
image_bytes=$(stat -c %s "$work/site/downloads/Kavex-2.1.0.dmg")
echo "image $image_bytes bytes"

bash tests/host/update_host.sh start "$host_folder" "$port"
bash tests/host/update_host.sh serve "$host_folder" "$work/site"

bench_hand_update "$work/hand.sh" "$codesign"
# The installer's working folder goes below the work folder, where the clean-up finds it.
bench_isolation
installer_env="TMPDIR=$(q "$work/tmp") $isolated"
installer_update="$(q "$driver") update $(q "$work/home")"
eval "$reset"
eval "$installer_env $installer_update" >/dev/null || { echo "the installer's update failed" >&2; exit 1; }
eval "$reset"
eval "${isolated}bash $(q "$work/hand.sh")" || { echo "the hand-written update failed" >&2; exit 1; }

curl_options="-s -f --http1.1 --cacert $(q "$ca_file") --connect-to $(q "$connect_to")"
echo "timing the download alone, $runs pairs"
bench_pairs "$runs" "rm -f $(q "$work/download.dmg") && sync" \
  installer "$(q "$driver") download $image_url $(q "$work/download.dmg") $image_bytes" \
  "curl -o" "curl $curl_options -o $(q "$work/download.dmg") $image_url" >"$work/download.json"
echo "timing the whole update, $runs pairs"
phases=$work/phases
rm -rf "$phases"
mkdir -p "$phases"
# shellcheck disable=SC2016
bench_pairs "$runs" "$reset" \
  installer "KAVEX_BENCH_PHASES=$(q "$phases")/installer-\$BENCH_TURN.json $installer_env $installer_update" \
  "by hand" "stamps=$(q "$phases")/hand-\$BENCH_TURN.txt ${isolated}bash $(q "$work/hand.sh")" \
  "by hand, flushed" "flush=$(q "$bench_flush") stamps=$(q "$phases")/flushed-\$BENCH_TURN.txt ${isolated}bash $(q "$work/hand.sh")" \
  >"$work/update.json"

# /usr/bin/time reports the largest peak of the process and the children it waited
# for (the tools); the driver reports its own.
eval "$reset"
tree_kib=$(eval "KAVEX_BENCH_MEMORY=$(q "$work/memory.json") $installer_env /usr/bin/time -v $installer_update" \
  2>&1 >/dev/null | sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): *//p')

python3 - "$work/download.json" "$work/update.json" "$phases" "$work/memory.json" "$tree_kib" <<'EOF'
import json
import os
import statistics
import sys

download, update = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
phases_folder = sys.argv[3]
rss_mib = json.load(open(sys.argv[4]))["installer"] / 1024
tree_mib = int(sys.argv[5]) / 1024
median = statistics.median


def line(name, times):
    times = [t * 1000 for t in times]
    return (f"{name:24} min {min(times):8.1f} ms  median {median(times):8.1f} ms  "
            f"max {max(times):8.1f} ms  ({len(times)} runs)")


print()
print(line("download: installer", download["installer"]))
print(line("download: curl -o", download["curl -o"]))
print(line("update: installer", update["installer"]))
print(line("update: by hand", update["by hand"]))
print(line("update: by hand, flushed", update["by hand, flushed"]))

# Turn 0 warmed the caches; turns 1 to runs were timed.
runs = len(update["installer"])
installer_runs = [json.load(open(os.path.join(phases_folder, f"installer-{turn}.json")))
                  for turn in range(1, runs + 1)]


def stamped(turn):
    """The seconds of each step of the flushed pipeline's run, and from its first stamp to its last."""
    steps, previous, first = {}, None, None
    for entry in open(os.path.join(phases_folder, f"flushed-{turn}.txt")):
        name, _, when = entry.rstrip("\n").rpartition(" ")
        when = float(when)
        if previous is None:
            first = when
        else:
            steps[name] = when - previous
        previous = when
    return steps, previous - first


hand_runs = [stamped(turn) for turn in range(1, runs + 1)]
# The pipeline's step for each phase of the installer's update.
steps = [("manifest", "curl"), ("download", "curl"), ("image check", "openssl dgst -sha256"),
         ("attach", "squashfuse"), ("size walk", ""), ("source seal", "codesign"), ("copy", "cp -a"),
         ("copy seal", "codesign"), ("flush", "sync -f"), ("swap", "2 x mv"), ("detach", "fusermount3 -u"),
         ("clean-up", "rm -rf"), ("process check", ""), ("other", "")]
print()
print(f"median per phase over {runs} runs   installer   by hand, flushed")
for phase, step in steps:
    ours = median(run["phases"][phase] for run in installer_runs) * 1000
    theirs = f"{median(steps_of[phase] for steps_of, _ in hand_runs) * 1000:9.1f} ms  {step}" if step else "        -"
    print(f"  {phase:30} {ours:9.1f} ms  {theirs}")
# What the process and the shell cost around the measured part: starting, loading,
# exiting.
ours = median(whole - run["seconds"] for whole, run in zip(update["installer"], installer_runs)) * 1000
theirs = median(whole - inside for whole, (_, inside) in zip(update["by hand, flushed"], hand_runs)) * 1000
print(f"  {'start and exit':30} {ours:9.1f} ms  {theirs:9.1f} ms  bash")
print(f"  {'whole update':30} {median(update['installer']) * 1000:9.1f} ms  "
      f"{median(update['by hand, flushed']) * 1000:9.1f} ms")
print("  (each a median of its own: the phases need not add up to the whole)")
print()

checks = [
    ("download installer / curl -o", median(download["installer"]) / median(download["curl -o"]), 1.0),
    ("update installer / by hand, flushed", median(update["installer"]) / median(update["by hand, flushed"]), 1.0),
]
# The pipeline without the flush shows what the flush costs the installer.
unflushed = median(update["installer"]) / median(update["by hand"])
verdict = True
for name, ratio, target in checks:
    passed = ratio <= target
    verdict &= passed
    print(f"{name:36} = {ratio:.3f}  target at most {target:.2f}  {'PASS' if passed else 'MISS'}")
print(f"{'update installer / by hand':36} = {unflushed:.3f}  (for comparison; no target)")
passed = rss_mib < 64
verdict &= passed
print(f"{'installer peak RSS (update)':36} = {rss_mib:.1f} MiB  target below 64 MiB  {'PASS' if passed else 'MISS'}")
print(f"{'  the same with its tools':36} = {tree_mib:.1f} MiB  (the largest of the installer and its tools)")
print("verdict:", "all targets met" if verdict else "a target was missed")
sys.exit(0 if verdict else 1)
EOF
