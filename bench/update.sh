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

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
esac
[ $# -le 1 ] || { usage >&2; exit 2; }
size_mib=${1:-1024}
[[ "$size_mib" =~ ^[1-9][0-9]*$ ]] || { usage >&2; exit 2; }
runs=${KAVEX_BENCH_RUNS:-9}

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source bench/common.sh
bench_needs update.sh python3 curl openssl /usr/bin/time /usr/bin/squashfuse /usr/bin/fusermount3 /usr/sbin/nginx
[ -r /dev/fuse ] && [ -w /dev/fuse ] || { echo "update.sh mounts images and needs /dev/fuse (root here)" >&2; exit 2; }

build=${KAVEX_BENCH_BUILD_DIR:-build-bench}
bench_build "$build" kavex-bench-update kavex-release codesign hdiutil ditto kavex-test-app
build=$(cd "$build" && pwd)
driver=$build/bench/kavex-bench-update
codesign=$build/libexec/kavex-installer/codesign
# The address the build sends the update host's connections to, and the CA it trusts.
# shellcheck source=/dev/null
source "$build/generated/kavex/build_settings.sh"
connect_to=$KAVEX_CONNECT_TO
ca_file=$KAVEX_TLS_CA_FILE
[[ -n $connect_to && -n $ca_file ]] || { echo "$build is not a test build (no connect-to and trust file)" >&2; exit 2; }
port=${connect_to##*:}
host_folder=$(dirname "$ca_file")

work=${KAVEX_BENCH_WORK:-bench/work}
mkdir -p "$work"
work=$(cd "$work" && pwd)/update
rm -rf "$work"
mkdir -p "$work"
cleanup() {
  /usr/bin/fusermount3 -uz "$work/hand/volume" 2>/dev/null || true
  bash "$top/tests/host/update_host.sh" stop "$host_folder" || true
  rm -rf "$work/release" "$work/site" "$work/hand" "$work/home" "$work/installed" "$work/download.dmg"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

echo "making a bundle of $size_mib MiB in four files, its image and its manifest"
mkdir -p "$work/release" "$work/installed"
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

q() { printf '%q' "$1"; }
curl_options="-s -f --http1.1 --cacert $(q "$ca_file") --connect-to $(q "$connect_to")"
# The same work as the installer's update, by hand.
cat >"$work/hand.sh" <<EOF
set -e
hand=$(q "$work/hand")
apps=$(q "$work/home/Applications")
curl $curl_options -o "\$hand/manifest.json" https://updates.kavex.test/updates/stable-macos-arm64.json
curl $curl_options -o "\$hand/Kavex.dmg" $image_url
openssl dgst -sha256 "\$hand/Kavex.dmg" >/dev/null
mkdir -m 0700 "\$hand/volume"
/usr/bin/squashfuse -o ro,nosuid,nodev "\$hand/Kavex.dmg" "\$hand/volume"
$(q "$codesign") --verify --deep --strict "\$hand/volume/Kavex.app"
cp -a "\$hand/volume/Kavex.app" "\$apps/.Kavex.install.app"
$(q "$codesign") --verify --deep --strict "\$apps/.Kavex.install.app"
eval "\${flush:-}"
mv "\$apps/Kavex.app" "\$apps/.Kavex.previous.app"
mv "\$apps/.Kavex.install.app" "\$apps/Kavex.app"
/usr/bin/fusermount3 -u "\$hand/volume"
rm -rf "\$hand"
EOF
# Before each update: Kavex 2.0.0 installed, nothing else, and nothing of the run
# before left to write back.
reset="rm -rf $(q "$work/home") $(q "$work/hand") && mkdir -p $(q "$work/home/Applications") $(q "$work/hand") && cp -a $(q "$work/installed/Kavex.app") $(q "$work/home/Applications/") && sync"
eval "$reset"
"$driver" update "$work/home" >/dev/null || { echo "the installer's update failed" >&2; exit 1; }
eval "$reset"
bash "$work/hand.sh" || { echo "the hand-written update failed" >&2; exit 1; }

# The machine is shared and its disk writes back in bursts: the runs go in pairs, one
# of the installer and one of the reference back to back, so that both meet the same
# state of the machine. The first pair warms the caches and is not counted.
cat >"$work/pairs.py" <<'PAIRS'
import json, subprocess, sys, time

runs, prepare, names_and_commands = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
pairs = list(zip(names_and_commands[0::2], names_and_commands[1::2]))
times = {name: [] for name, _ in pairs}
for turn in range(runs + 1):
    for name, command in pairs:
        subprocess.run(prepare, shell=True, check=True)
        start = time.monotonic()
        subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
        if turn > 0:
            times[name].append(time.monotonic() - start)
json.dump(times, sys.stdout)
PAIRS
echo "timing the download alone, $runs pairs"
python3 "$work/pairs.py" "$runs" "rm -f $(q "$work/download.dmg") && sync" \
  installer "$(q "$driver") download $image_url $(q "$work/download.dmg") $image_bytes" \
  "curl -o" "curl $curl_options -o $(q "$work/download.dmg") $image_url" >"$work/download.json"
echo "timing the whole update, $runs pairs"
python3 "$work/pairs.py" "$runs" "$reset" \
  installer "$(q "$driver") update $(q "$work/home")" \
  "by hand" "bash $(q "$work/hand.sh")" \
  "by hand, flushed" "flush='sync -f \"\$apps\"' bash $(q "$work/hand.sh")" >"$work/update.json"

eval "$reset"
rss_kib=$(/usr/bin/time -v "$driver" update "$work/home" 2>&1 >/dev/null |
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
