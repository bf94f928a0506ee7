#!/usr/bin/env bash
# Measures the installer's image check against the two usual SHA-256 tools on one
# file of random content, with a warm page cache, and its peak memory.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bench/image_check.sh [SIZE_MIB]

Writes a file of SIZE_MIB MiB (default 1024) of random bytes, takes its SHA-256 once,
then times in one hyperfine run (warm cache)
  kavex-bench-verify-dmg FILE SIZE DIGEST,  openssl dgst -sha256 FILE,  sha256sum FILE
and measures the driver's peak resident memory with /usr/bin/time -v. Prints the
figures and a verdict against the targets: at most 1.10 times openssl's time, faster
than sha256sum, peak memory under 16 MiB. Exits with status 1 when a target is missed.

Environment:
  KAVEX_BENCH_BUILD_DIR  build folder holding (or to hold) the driver; default
                         build-bench, configured as a Release build when missing
  KAVEX_BENCH_WORK       folder for the file and the results; default bench/work
  KAVEX_BENCH_RUNS       timed runs per command; default 5
EOF
}

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
arguments_at_most 1 "$@"
size_mib=${1:-1024}
bench_count "$size_mib"
bench_runs 5

bench_needs image_check.sh hyperfine openssl sha256sum python3 /usr/bin/time

build=${KAVEX_BENCH_BUILD_DIR:-build-bench}
bench_build "$build" kavex-bench-verify-dmg
driver=$(cd "$build/bench" && pwd)/kavex-bench-verify-dmg

bench_work
image=$work_root/image-${size_mib}MiB.bin
results=$work_root/image_check-${size_mib}MiB.json
trap 'rm -f "$image"' EXIT

bytes=$((size_mib * 1048576))
echo "writing $size_mib MiB of random bytes to $image"
head -c "$bytes" /dev/urandom >"$image"
digest=$(sha256sum "$image" | cut -c 1-64)
echo "size $bytes bytes, SHA-256 $digest"

"$driver" "$image" "$bytes" "$digest" || { echo "the driver refused a correct image" >&2; exit 1; }

hyperfine -N --warmup 1 --runs "$runs" --style basic --export-json "$results" \
  --command-name kavex-bench-verify-dmg "$(q "$driver") $(q "$image") $bytes $digest" \
  --command-name openssl "openssl dgst -sha256 $(q "$image")" \
  --command-name sha256sum "sha256sum $(q "$image")"

rss_kib=$(/usr/bin/time -v "$driver" "$image" "$bytes" "$digest" 2>&1 >/dev/null |
  sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): *//p')

echo "hyperfine results: $results"
python3 - "$results" "$rss_kib" <<'EOF'
import json
import sys

results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
rss_mib = int(sys.argv[2]) / 1024
driver, openssl, sha256sum = (results[n]["mean"] for n in ("kavex-bench-verify-dmg", "openssl", "sha256sum"))
to_openssl, to_sha256sum = driver / openssl, driver / sha256sum
checks = [
    (f"time / openssl   = {to_openssl:.3f}", to_openssl <= 1.10, "at most 1.10"),
    (f"time / sha256sum = {to_sha256sum:.3f}", to_sha256sum < 1.0, "below 1"),
    (f"peak RSS         = {rss_mib:.1f} MiB", rss_mib < 16, "below 16 MiB"),
]
print()
for name in ("kavex-bench-verify-dmg", "openssl", "sha256sum"):
    r = results[name]
    print(f"{name:24} mean {r['mean']:.3f} s  (min {r['min']:.3f}, max {r['max']:.3f}, {len(r['times'])} runs)")
for text, passed, target in checks:
    print(f"{text:32} target {target:13} {'PASS' if passed else 'MISS'}")
verdict = all(passed for _, passed, _ in checks)
print("verdict:", "all targets met" if verdict else "a target was missed")
sys.exit(0 if verdict else 1)
EOF
