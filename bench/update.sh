#!/usr/bin/env bash
# Measures the download and a whole update as the installer runs them against the same
# work done by hand with standard tools, on an image served by the local nginx update
# host over HTTP/1.1, the two sides of each comparison in turns in one run.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bench/update.sh [MiB]

Makes a sealed bundle holding a few large files of random bytes (MiB in all, default
1024), publishes it with kavex-release publish, serves it from the local nginx update
host (tests/host/update_host.sh) over HTTP/1.1, and times, in pairs of runs back to back:
  - the download alone: the installer's download against curl -o of the same address
    (target: at most 1.05 of curl);
  - the whole update of an installed Kavex 2.0.0: the installer's workflow against a
    hand-written pipeline of the same work (curl of manifest and image, openssl dgst
    -sha256, squashfuse, codesign of the mounted bundle, cp -a, codesign of the copy,
    two mv, fusermount3 -u, removal of its downloads, as the installer removes its
    working folder) (target: at most 1.15 of the pipeline), and the same pipeline
    with the flush to disk (sync -f) that the installer makes before it swaps, for
    comparison;
and the installer process's peak RSS during a whole update (target: below 64 MiB).
Prints min, median and max of each and the ratios of the medians; exits 1 when a
target is missed. Needs root (FUSE). Stops nginx and unmounts on every exit.

Environment:
  KAVEX_BENCH_BUILD_DIR  build folder (configured as a Release build when missing);
                         default build-bench
  KAVEX_BENCH_WORK       folder for the bundle, the host and the results; default bench/work
  KAVEX_BENCH_RUNS       timed pairs of runs; default 9
EOF
}

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
bench_arguments 1 "$@"
size_mib=${1:-1024}
bench_count "$size_mib"
bench_runs 9

bench_enter
bench_needs update.sh python3 curl openssl /usr/bin/time /usr/bin/squashfuse /usr/bin/fusermount3 /usr/sbin/nginx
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
installer_env="TMPDIR=$(q "$work/tmp")"
installer_update="$(q "$driver") update $(q "$work/home")"
eval "$reset"
eval "$installer_env $installer_update" >/dev/null || { echo "the installer's update failed" >&2; exit 1; }
eval "$reset"
bash "$work/hand.sh" || { echo "the hand-written update failed" >&2; exit 1; }

curl_options="-s -f --http1.1 --cacert $(q "$ca_file") --connect-to $(q "$connect_to")"
echo "timing the download alone, $runs pairs"
bench_pairs "$runs" "rm -f $(q "$work/download.dmg") && sync" \
  installer "$(q "$driver") download $image_url $(q "$work/download.dmg") $image_bytes" \
  "curl -o" "curl $curl_options -o $(q "$work/download.dmg") $image_url" >"$work/download.json"
echo "timing the whole update, $runs pairs"
bench_pairs "$runs" "$reset" \
  installer "$installer_env $installer_update" \
  "by hand" "bash $(q "$work/hand.sh")" \
  "by hand, flushed" "flush=$(q "$bench_flush") bash $(q "$work/hand.sh")" >"$work/update.json"

eval "$reset"
rss_kib=$(eval "$installer_env /usr/bin/time -v $installer_update" 2>&1 >/dev/null |
  sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): *//p')

python3 - "$work/download.json" "$work/update.json" "$rss_kib" <<'EOF'
import json
import statistics
import sys

download, update = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
rss_mib = int(sys.argv[3]) / 1024


def line(name, times):
    times = [t * 1000 for t in times]
    return (f"{name:22} min {min(times):8.1f} ms  median {statistics.median(times):8.1f} ms  "
            f"max {max(times):8.1f} ms  ({len(times)} runs)")


print()
print(line("download: installer", download["installer"]))
print(line("download: curl -o", download["curl -o"]))
print(line("update: installer", update["installer"]))
print(line("update: by hand", update["by hand"]))
print(line("update: by hand, flushed", update["by hand, flushed"]))
median = statistics.median
checks = [
    ("download installer / curl -o", median(download["installer"]) / median(download["curl -o"]), 1.05),
    ("update installer / by hand", median(update["installer"]) / median(update["by hand"]), 1.15),
]
# The installer flushes the copy to disk before it swaps it in; the pipeline above does
# not. The same pipeline with that flush shows what the rest costs.
flushed = median(update["installer"]) / median(update["by hand, flushed"])
verdict = True
for name, ratio, target in checks:
    passed = ratio <= target
    verdict &= passed
    print(f"{name:32} = {ratio:.3f}  target at most {target:.2f}  {'PASS' if passed else 'MISS'}")
print(f"{'update installer / by hand, flushed':32} = {flushed:.3f}  (for comparison; no target)")
passed = rss_mib < 64
verdict &= passed
print(f"{'installer peak RSS (update)':32} = {rss_mib:.1f} MiB  target below 64 MiB  {'PASS' if passed else 'MISS'}")
print("verdict:", "all targets met" if verdict else "a target was missed")
sys.exit(0 if verdict else 1)
EOF
