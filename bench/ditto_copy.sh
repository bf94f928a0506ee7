#!/usr/bin/env bash
# Measures the project's ditto against cp -a copying an application bundle out of a
# mounted installer image, as the installer does, with a warm cache.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bench/ditto_copy.sh

Makes a sealed bundle of 2,000 files and 50 MiB (varied sizes, a few folders and
relative links), builds its installer image with kavex-release image, mounts it with
the project's hdiutil, checks that a copy made by ditto passes codesign, then times in
one hyperfine run (warm cache, the copy removed before each run)
  ditto MOUNT/Kavex.app COPY,  cp -a MOUNT/Kavex.app COPY
and prints min, median and max of each and the ratio ditto / cp -a of the medians.
Target: at most 1.00. Exits with status 1 when it is missed. Unmounts and removes
what it made on every exit. Needs root: /dev/fuse is root's only on these machines.

Environment:
  KAVEX_BUILD_DIR   build folder holding the tools; default build
  KAVEX_BENCH_WORK  folder for the bundle, image, mount and results; default bench/work
  KAVEX_BENCH_RUNS  timed runs per command; default 20
EOF
}

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
arguments_at_most 0 "$@"
bench_runs 20

bench_needs ditto_copy.sh hyperfine python3 /usr/bin/squashfuse /usr/bin/fusermount3 /usr/bin/mksquashfs
bench_fuse "ditto_copy.sh mounts an image with squashfuse"

build=${KAVEX_BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] || { echo "no configured build folder at $build (set KAVEX_BUILD_DIR)" >&2; exit 2; }
bench_build "$build" ditto hdiutil codesign kavex-release
build=$(cd "$build" && pwd)
ditto=$build/libexec/kavex-installer/ditto
hdiutil=$build/libexec/kavex-installer/hdiutil
codesign=$build/libexec/kavex-installer/codesign
release=$build/bin/kavex-release

bench_work
work=$work_root/ditto_copy
results=$work.json
mount=$work/mount
copy=$work/copy
rm -rf "$work"
mkdir -p "$work/bundle" "$mount"
cleanup() {
  if grep -qF " $mount " /proc/self/mountinfo; then
    "$hdiutil" detach "$mount" || /usr/bin/fusermount3 -uz "$mount"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

bundle=$work/bundle/Kavex.app
echo "making a bundle of 2000 files and 50 MiB at $bundle"
python3 - "$bundle" <<'EOF'
import os
import random
import sys

bundle = sys.argv[1]
random.seed(20240611)
# Mostly small resources, some mid-sized files, a few large binaries.
sizes = [random.choice([random.randint(200, 16 << 10)] * 8 + [random.randint(64 << 10, 512 << 10)])
         for _ in range(1989)] + [random.randint(1 << 20, 4 << 20) for _ in range(10)]
total = 50 << 20
scale = total / sum(sizes)
sizes = [max(1, int(size * scale)) for size in sizes]
sizes[-1] += total - sum(sizes)
folders = ["Contents/MacOS", "Contents/Frameworks/Engine.framework/Versions/A"] + [
    f"Contents/Resources/{group}/{part}" for group in ("images", "locales", "scripts", "models")
    for part in range(5)]
for folder in folders:
    os.makedirs(os.path.join(bundle, folder))
with open(os.path.join(bundle, "Contents/Info.plist"), "w") as plist:
    plist.write("<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Veilstride</string></dict></plist>\n")
for index, size in enumerate(sizes):
    folder = folders[index % len(folders)] if index >= 10 else folders[index % 2]
    path = os.path.join(bundle, folder, f"item-{index:04d}")
    with open(path, "wb") as out:
        out.write(random.randbytes(size))
    if index < 10:
        os.chmod(path, 0o755)
framework = os.path.join(bundle, "Contents/Frameworks/Engine.framework")
os.symlink("A", os.path.join(framework, "Versions/Current"))
os.symlink("Versions/Current/item-0001", os.path.join(framework, "Engine"))
os.symlink("../Info.plist", os.path.join(bundle, "Contents/Resources/Info.plist"))
EOF
"$release" seal --key "$top/demo/keys/codesign-demo-only.pem" "$bundle"
"$release" image --app "$bundle" --output "$work/Kavex.dmg"
"$hdiutil" attach "$work/Kavex.dmg" -readonly -nobrowse -noautoopen -mountpoint "$mount"
echo "image $(stat -c %s "$work/Kavex.dmg") bytes, mounted at $mount"

"$ditto" "$mount/Kavex.app" "$copy"
"$codesign" --verify --deep --strict "$copy" || { echo "the copy made by ditto does not pass codesign" >&2; exit 1; }
rm -rf "$copy"

hyperfine -N --warmup 3 --runs "$runs" --style basic --export-json "$results" \
  --prepare "rm -rf $(q "$copy")" \
  --command-name ditto "$(q "$ditto") $(q "$mount/Kavex.app") $(q "$copy")" \
  --command-name "cp -a" "cp -a $(q "$mount/Kavex.app") $(q "$copy")"

echo "hyperfine results: $results"
python3 - "$results" <<'EOF'
import json
import statistics
import sys

results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
print()
medians = {}
for name in ("ditto", "cp -a"):
    times = sorted(results[name]["times"])
    medians[name] = statistics.median(times)
    print(f"{name:6} min {times[0] * 1000:7.1f} ms  median {medians[name] * 1000:7.1f} ms  "
          f"max {times[-1] * 1000:7.1f} ms  ({len(times)} runs)")
ratio = medians["ditto"] / medians["cp -a"]
passed = ratio <= 1.0
print(f"ditto / cp -a (median) = {ratio:.3f}  target at most 1.00  {'PASS' if passed else 'MISS'}")
sys.exit(0 if passed else 1)
EOF
