#!/usr/bin/env bash
# Measures delta updates on consecutive releases of real software: the patch against
# the whole image, the publisher's time to make it, the whole update by patch against
# the whole image over loopback and over a 50 Mbit/s link, and the installer's memory
# while it applies a patch, also to a bundle of 1 GiB.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bench/delta.sh [TRAIN...]

Trains of consecutive releases from the npm registry (default: all, and synthetic);
a "minor" release changes x.Y (the first of x.Y, which npm may not have as x.Y.0), a
"patch" release only x.y.Z:
  next        next and @next/swc-linux-x64-gnu: about 9,000 JavaScript files and a
              native module of about 100 MB, the nearest to a browser's release train
              16.4.6 -> 16.5.0 (minor), 16.5.0 -> 16.5.1 (patch)
  esbuild     esbuild and @esbuild/linux-x64: a Go executable of about 10 MB and its
              JavaScript wrapper
              0.27.7 -> 0.28.0 (minor), 0.28.0 -> 0.28.1, 0.28.1 -> 0.28.2 (patch)
  typescript  typescript: JavaScript alone, about 23 MB
              5.8.3 -> 5.9.2 (minor; npm has no 5.9.0), 5.9.2 -> 5.9.3 (patch)
  sharp       sharp, @img/sharp-linux-x64 and @img/sharp-libvips-linux-x64: native
              libraries, one of them renamed with its version
              0.34.4 (libvips 1.2.3) -> 0.34.5 (libvips 1.2.4) (patch)
  synthetic   a bundle of about 1 GiB: a file of 700 MiB of random bytes with eight
              changed regions of 1 MiB, one of 120 MiB with two, one of 200 MiB that
              stays the same; 1.0.0 -> 1.0.1

Each release is a bundle made by tools/make-test-app.sh, its Info.plist giving the
package's version and a build that grows with it, the native packages (a name with
linux-x64) under Contents/Frameworks, the others under Contents/Resources, sealed with
the demo code-signing key. The packages' version documents and tarballs come from
https://registry.npmjs.org, each tarball checked against the SHA-512 its document
gives (integrity), and stay cached in WORK/delta/cache.

For each pair of releases:
  - kavex-release publish of the new bundle without and with --delta-from the base
    bundle, each timed once: the difference is the publisher's time to make the patch
    (with applying it to the base and checking the result's seal, as publish does);
  - whole updates of the installed base (a copy of its bundle) with kavex-bench-update,
    in a network namespace of its own (unshare -n) holding the local nginx update host
    (tests/host/update_host.sh): from the site with the delta manifest, whose access
    log must show the patch fetched and no image, and from the site without, whose
    log must show the image; one of each to warm the caches, then RUNS of each in
    turns, over the loopback as it is and over a link of 50 Mbit/s (the loopback's MTU
    at 1500 and a tbf qdisc);
  - one more delta update on the loopback, measuring the installer's peak anonymous
    memory (sampled every millisecond) and peak RSS (VmHWM, which also counts the
    pages of the files it maps: the base file a patch is decoded against, the new
    file written), and the largest peak of the tools it runs.
The synthetic pair is published the same way and updated once, with its memory.

Prints per pair the image, the patch and their ratio, the patch's files (taken whole
from the base, patched, new) and its making time; the median of each kind of update
on each link and their ratio; the memory. Targets:
  - the minor releases' patches together at most 0.20 of their images;
  - over the 50 Mbit/s link, the delta updates of all pairs together at most 0.35 of
    the time of the whole-image updates (sums of the medians);
  - the installer's peak anonymous memory during the synthetic delta update at most
    128 MiB.
Exits 1 when a target is missed, after printing everything. Takes about half an hour
on two cores; needs root (FUSE, network namespaces). Stops nginx, removes the
namespace and unmounts on every exit, and removes all but the cache and the results.

Environment:
  KAVEX_BENCH_BUILD_DIR  build folder (configured as a Release build when missing);
                         default build-bench
  KAVEX_BENCH_WORK       folder for the cache, the bundles, the sites and the results
                         (WORK/delta.tsv); default bench/work
  KAVEX_BENCH_RUNS       timed updates of each kind per pair and link; default 3
  KAVEX_BENCH_ISOLATE    1: each update in process and mount namespaces of its own
                         (unshare), for a machine where others run Kavex's tests as
                         the same user, whose Kavex the installer would wait for
EOF
}

# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
all_trains=(next esbuild typescript sharp synthetic)
arguments_at_most ${#all_trains[@]} "$@"
trains=()
for choice in "$@"; do
  [[ " ${all_trains[*]} " == *" $choice "* ]] || { usage >&2; exit 2; }
  trains+=("$choice")
done
[ ${#trains[@]} -gt 0 ] || trains=("${all_trains[@]}")
bench_runs 3

bench_needs delta.sh python3 curl openssl tar base64 dd unshare nsenter ip tc /usr/bin/squashfuse /usr/bin/fusermount3 \
  /usr/sbin/nginx
bench_fuse "delta.sh mounts images"
[ "$(id -u)" -eq 0 ] || { echo "delta.sh makes a network namespace and needs root" >&2; exit 2; }

build=${KAVEX_BENCH_BUILD_DIR:-build-bench}
bench_build "$build" kavex-bench-update kavex-bench-peak kavex-release codesign hdiutil ditto kavex-test-app
build=$(cd "$build" && pwd)
driver=$build/bench/kavex-bench-update
release_tool=$build/bin/kavex-release
make_app=$build/testbin/make-test-app.sh
bench_test_host delta.sh "$build"
bench_isolation

# RELEASE PACKAGE@VERSION...: the releases of the corpus, each named TRAIN-VERSION with
# the npm packages its bundle holds.
releases=(
  "next-16.4.6 next@16.4.6 @next/swc-linux-x64-gnu@16.4.6"
  "next-16.5.0 next@16.5.0 @next/swc-linux-x64-gnu@16.5.0"
  "next-16.5.1 next@16.5.1 @next/swc-linux-x64-gnu@16.5.1"
  "esbuild-0.27.7 esbuild@0.27.7 @esbuild/linux-x64@0.27.7"
  "esbuild-0.28.0 esbuild@0.28.0 @esbuild/linux-x64@0.28.0"
  "esbuild-0.28.1 esbuild@0.28.1 @esbuild/linux-x64@0.28.1"
  "esbuild-0.28.2 esbuild@0.28.2 @esbuild/linux-x64@0.28.2"
  "typescript-5.8.3 typescript@5.8.3"
  "typescript-5.9.2 typescript@5.9.2"
  "typescript-5.9.3 typescript@5.9.3"
  "sharp-0.34.4 sharp@0.34.4 @img/sharp-linux-x64@0.34.4 @img/sharp-libvips-linux-x64@1.2.3"
  "sharp-0.34.5 sharp@0.34.5 @img/sharp-linux-x64@0.34.5 @img/sharp-libvips-linux-x64@1.2.4"
)
# BASE NEW: the pairs, each train's in the order of its releases.
pairs=(
  "next-16.4.6 next-16.5.0"
  "next-16.5.0 next-16.5.1"
  "esbuild-0.27.7 esbuild-0.28.0"
  "esbuild-0.28.0 esbuild-0.28.1"
  "esbuild-0.28.1 esbuild-0.28.2"
  "typescript-5.8.3 typescript-5.9.2"
  "typescript-5.9.2 typescript-5.9.3"
  "sharp-0.34.4 sharp-0.34.5"
  "synthetic-1.0.0 synthetic-1.0.1"
)
rate=50mbit
rate_shown="50 Mbit/s"

bench_work
delta_root=$work_root/delta
cache=$delta_root/cache
bundles=$delta_root/bundles
results=$work_root/delta.tsv
holder=""
cleanup() {
  bench_update_cleanup
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
  rm -rf "$bundles" "$delta_root/pair"
}
trap cleanup EXIT
mkdir -p "$cache"
rm -rf "$bundles"
: >"$results"
# Extracted packages are published, which wants them readable by everyone.
umask 022

# seconds_since START: the seconds from START (an EPOCHREALTIME) to now.
seconds_since() {
  awk -v from="$1" -v to="$EPOCHREALTIME" 'BEGIN { printf "%.3f", to - from }'
}

# fetch_package NAME VERSION: sets `tarball` to NAME@VERSION's tarball in the cache,
# downloaded after its version document when missing, and checked against the
# document's integrity.
fetch_package() {
  local name=$1 version=$2 stem document integrity address
  stem=$cache/${name//\//_}-$version
  document=$stem.json
  tarball=$stem.tgz
  if [ ! -s "$document" ]; then
    curl -s -f -o "$document.part" "https://registry.npmjs.org/${name//\//%2f}/$version" ||
      { echo "npm has no $name@$version" >&2; exit 1; }
    mv "$document.part" "$document"
  fi
  read -r address integrity < <(python3 -c '
import json, sys
dist = json.load(open(sys.argv[1]))["dist"]
print(dist["tarball"], dist["integrity"])' "$document")
  if [ ! -s "$tarball" ]; then
    echo "  fetching $name@$version"
    curl -s -f -o "$tarball.part" "$address" || { echo "cannot fetch $address" >&2; exit 1; }
    mv "$tarball.part" "$tarball"
  fi
  if [ "sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w 0)" != "$integrity" ]; then
    rm -f "$tarball"
    echo "$name@$version: the tarball does not match its integrity; fetch it again" >&2
    exit 1
  fi
}

# build_of VERSION: a build number that grows with VERSION (three numbers below 1000).
build_of() {
  local major minor patch
  IFS=. read -r major minor patch <<<"$1"
  echo $((major * 1000000 + minor * 1000 + patch + 1))
}

# make_release RELEASE: the sealed bundle of RELEASE in $bundles/RELEASE, once.
make_release() {
  local release=$1 line packages=() package name app destination version
  app=$bundles/$release/Kavex.app
  [ -d "$app" ] && return
  for line in "${releases[@]}"; do
    if [ "${line%% *}" = "$release" ]; then read -r -a packages <<<"${line#* }"; fi
  done
  [ ${#packages[@]} -gt 0 ] || { echo "no release $release in the corpus" >&2; exit 1; }
  version=${release##*-}
  mkdir -p "$bundles/$release"
  "$make_app" --output "$app" --version "$version" --build "$(build_of "$version")" >/dev/null
  for package in "${packages[@]}"; do
    name=${package%@*}
    fetch_package "$name" "${package##*@}"
    destination=$app/Contents/Resources/$name
    [[ $name == *linux-x64* ]] && destination=$app/Contents/Frameworks/$name
    mkdir -p "$destination"
    tar -xzf "$tarball" -C "$destination" --strip-components=1 --no-same-owner --no-same-permissions
  done
  "$release_tool" seal --key demo/keys/codesign-demo-only.pem "$app"
}

# change_regions FILE MIB...: overwrites 1 MiB of FILE with random bytes at each MIB.
change_regions() {
  local file=$1 offset
  shift
  for offset in "$@"; do
    dd if=/dev/urandom of="$file" bs=1M seek="$offset" count=1 conv=notrunc status=none
  done
}

# make_synthetic: the bundles of the synthetic pair, about 1 GiB each.
make_synthetic() {
  local base=$bundles/synthetic-1.0.0/Kavex.app new=$bundles/synthetic-1.0.1/Kavex.app
  mkdir -p "$bundles/synthetic-1.0.0" "$bundles/synthetic-1.0.1"
  "$make_app" --output "$base" --version 1.0.0 --build "$(build_of 1.0.0)" >/dev/null
  head -c 700M /dev/urandom >"$base/Contents/Resources/large.bin"
  head -c 120M /dev/urandom >"$base/Contents/Resources/data.bin"
  head -c 200M /dev/urandom >"$base/Contents/Frameworks/library.bin"
  "$make_app" --output "$new" --version 1.0.1 --build "$(build_of 1.0.1)" >/dev/null
  cp "$base/Contents/Resources/large.bin" "$base/Contents/Resources/data.bin" "$new/Contents/Resources/"
  cp "$base/Contents/Frameworks/library.bin" "$new/Contents/Frameworks/"
  change_regions "$new/Contents/Resources/large.bin" 3 90 181 272 363 454 545 636
  change_regions "$new/Contents/Resources/data.bin" 10 100
  "$release_tool" seal --key demo/keys/codesign-demo-only.pem "$base"
  "$release_tool" seal --key demo/keys/codesign-demo-only.pem "$new"
}

# in_net COMMAND...: runs COMMAND in the benchmark's network namespace; exits when that
# namespace is not one of its own, so that no qdisc ever lands on the machine's loopback.
in_net() {
  local own
  own=$(readlink "/proc/$holder/ns/net" 2>/dev/null) || own=""
  if [ -z "$own" ] || [ "$own" = "$(readlink /proc/self/ns/net)" ]; then
    echo "delta.sh: the benchmark's network namespace is missing" >&2
    exit 1
  fi
  nsenter --net="/proc/$holder/ns/net" "$@"
}

# set_link LINK: the namespace's loopback as it is (loopback) or a link of `rate`.
set_link() {
  in_net tc qdisc del dev lo root 2>/dev/null || true
  if [ "$1" = loopback ]; then
    in_net ip link set lo mtu 65536
  else
    in_net ip link set lo mtu 1500
    in_net tc qdisc add dev lo root tbf rate "$rate" burst 64kb latency 400ms
  fi
}

# fetched SUFFIX: how many files ending in SUFFIX the update host served in full since
# its access log was emptied.
fetched() {
  grep -cE "\"GET /downloads/[^ ]*\\.$1 HTTP/[0-9.]+\" 200 " "$host_folder/access.log" || true
}

# update_once SITE PATH [MEMORY]: one whole update of the installed base from SITE, which
# must fetch PATH (kvxpatch or dmg) and not the other, and end in `new_version`; sets
# `seconds`. With MEMORY, the driver writes its memory there.
update_once() {
  local site=$1 path=$2 other=dmg start shown
  [ "$path" = dmg ] && other=kvxpatch
  eval "$reset"
  bash tests/host/update_host.sh serve "$host_folder" "$site"
  : >"$host_folder/access.log"
  start=$EPOCHREALTIME
  shown=$(eval "in_net env ${3:+KAVEX_BENCH_MEMORY=$(q "$3") }$installer") ||
    { echo "the update from $site failed" >&2; exit 1; }
  seconds=$(seconds_since "$start")
  [ "$shown" = "$new_version ($new_build)" ] || { echo "the update from $site gave $shown" >&2; exit 1; }
  if [ "$(fetched "$path")" -lt 1 ] || [ "$(fetched "$other")" -ne 0 ]; then
    echo "the update from $site did not take the .$path alone; the host's log:" >&2
    cat "$host_folder/access.log" >&2
    exit 1
  fi
}

# publish_pair BASE NEW NAME KIND: publishes NEW without and with the delta from BASE,
# in `work`/site-full and `work`/site-delta, and records the sizes and times; sets
# `delta_path`, what the update from site-delta fetches.
publish_pair() {
  local base=$1 new=$2 name=$3 kind=$4 start plain delta image patch files bundle_bytes bundle_files
  echo "$name: publishing without and with the delta"
  start=$EPOCHREALTIME
  "$release_tool" publish --app "$bundles/$new/Kavex.app" --key demo/keys/manifest-demo-only.pem \
    --output "$work/site-full" >"$work/publish-full.txt"
  plain=$(seconds_since "$start")
  start=$EPOCHREALTIME
  "$release_tool" publish --app "$bundles/$new/Kavex.app" --key demo/keys/manifest-demo-only.pem \
    --output "$work/site-delta" --delta-from "$bundles/$base/Kavex.app" >"$work/publish-delta.txt"
  delta=$(seconds_since "$start")
  image=$(stat -c %s "$work/site-full/downloads/Kavex-$new_version.dmg")
  patch=$work/site-delta/downloads/Kavex-$new_version.from-$base_build.kvxpatch
  delta_path=kvxpatch
  if [ -f "$patch" ]; then
    patch=$(stat -c %s "$patch")
  else
    patch=0
    delta_path=dmg
    sed -n 's/^ *no delta: *//p' "$work/publish-delta.txt"
  fi
  files=$(sed -n 's/^ *files: \([0-9]*\) the same, \([0-9]*\) patched, \([0-9]*\) new.*/\1 \2 \3/p' \
    "$work/publish-delta.txt")
  bundle_bytes=$(find "$bundles/$new/Kavex.app" -type f -printf '%s\n' | awk '{ t += $1 } END { printf "%.0f", t }')
  bundle_files=$(find "$bundles/$new/Kavex.app" -type f | wc -l)
  printf 'pair\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$kind" "$bundle_bytes" "$bundle_files" "$image" \
    "$patch" "$plain" "$delta" "${files:-0 0 0}" >>"$results"
}

# memory_run NAME: one delta update measured for memory, recorded.
memory_run() {
  update_once "$work/site-delta" "$delta_path" "$work/memory.json"
  python3 - "$1" "$seconds" "$work/memory.json" >>"$results" <<'PY'
import json
import sys

name, seconds, memory = sys.argv[1], sys.argv[2], json.load(open(sys.argv[3]))
tool = max(memory["tools"], key=lambda run: run["kib"], default={"name": "-", "kib": 0})
print("memory", name, seconds, memory["installer anonymous"], memory["installer"], tool["name"], tool["kib"], sep="\t")
PY
}

# The namespace lives as long as this process of ours; nginx and every update run in it.
unshare --net sleep infinity &
holder=$!
for _ in $(seq 100); do
  [ "$(readlink "/proc/$holder/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.05
done
in_net ip link set lo up
in_net bash tests/host/update_host.sh start "$host_folder" "$port"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

for pair in "${pairs[@]}"; do
  read -r base new <<<"$pair"
  train=${new%-*}
  [[ " ${trains[*]} " == *" $train "* ]] || continue
  base_version=${base##*-}
  new_version=${new##*-}
  base_build=$(build_of "$base_version")
  new_build=$(build_of "$new_version")
  name="$train $base_version -> $new_version"
  kind="patch"
  [ "${new_version%.*}" != "${base_version%.*}" ] && kind=minor
  [ "$train" = synthetic ] && kind=synthetic

  echo "$name: making the bundles"
  if [ "$train" = synthetic ]; then
    make_synthetic
  else
    make_release "$base"
    make_release "$new"
  fi
  bench_update_work "$delta_root/pair"
  cp -a "$bundles/$base/Kavex.app" "$work/installed/"
  installer="env TMPDIR=$(q "$work/tmp") $isolated$(q "$driver") update $(q "$work/home")"
  publish_pair "$base" "$new" "$name" "$kind"

  if [ "$kind" != synthetic ]; then
    echo "$name: updating, one warm-up and $runs timed runs of each, on each link"
    set_link loopback
    update_once "$work/site-delta" "$delta_path"
    update_once "$work/site-full" dmg
    for link in loopback "$rate"; do
      set_link "$link"
      for _ in $(seq "$runs"); do
        update_once "$work/site-delta" "$delta_path"
        printf 'update\t%s\t%s\tdelta\t%s\n' "$name" "$link" "$seconds" >>"$results"
        update_once "$work/site-full" dmg
        printf 'update\t%s\t%s\tfull\t%s\n' "$name" "$link" "$seconds" >>"$results"
      done
    done
    set_link loopback
  fi
  echo "$name: measuring the installer's memory during the delta update"
  memory_run "$name"
  rm -rf "$work" "${bundles:?}/$base"
  # The new release stays while a later pair starts from it.
  later=""
  for other in "${pairs[@]}"; do [ "${other%% *}" = "$new" ] && later=1; done
  [ -n "$later" ] || rm -rf "${bundles:?}/$new"
done

python3 - "$results" "$runs" "$rate" "$rate_shown" <<'PY'
import statistics
import sys
from collections import defaultdict

results, runs, rate, shown_rate = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
MIB = 1 << 20
pairs, memory = [], {}
times = defaultdict(list)
for line in open(results):
    fields = line.rstrip("\n").split("\t")
    if fields[0] == "pair":
        name, kind, size, files, image, patch, plain, delta, made = fields[1:]
        same, patched, added = made.split()
        pairs.append({"name": name, "kind": kind, "bytes": int(size), "files": int(files), "image": int(image),
                      "patch": int(patch), "making": float(delta) - float(plain),
                      "made": f"{same}/{patched}/{added}"})
    elif fields[0] == "update":
        name, link, path, seconds = fields[1:]
        times[name, link, path].append(float(seconds))
    elif fields[0] == "memory":
        name, seconds, anonymous, rss, tool, tool_kib = fields[1:]
        memory[name] = {"seconds": float(seconds), "anonymous": int(anonymous), "rss": int(rss),
                        "tool": tool, "tool_kib": int(tool_kib)}
median = statistics.median
corpus = [pair for pair in pairs if pair["kind"] != "synthetic"]


def downloaded(pair):
    """What an installer of the base downloads: the patch, or the image without one."""
    return pair["patch"] or pair["image"]


print()
print("Sizes (MiB); patch made: publish --delta-from less a plain publish, in seconds")
print(f"{'pair':30} {'kind':9} {'bundle':>8} {'files':>6} {'image':>8} {'patch':>8} {'ratio':>7} "
      f"{'same/patched/new':>18} {'made s':>7}")
for pair in pairs:
    patch = f"{pair['patch'] / MIB:8.2f}" if pair["patch"] else f"{'none':>8}"
    print(f"{pair['name']:30} {pair['kind']:9} {pair['bytes'] / MIB:8.1f} {pair['files']:6d} "
          f"{pair['image'] / MIB:8.2f} {patch} {downloaded(pair) / pair['image']:7.1%} "
          f"{pair['made']:>18} {pair['making']:7.1f}")

if corpus:
    print()
    print(f"Whole update of the installed base, median of {runs} runs (s): by patch (delta), by image (full);")
    print(f"loopback as it is, and {shown_rate} (MTU 1500, tbf rate {rate} burst 64kb latency 400ms)")
    print(f"{'pair':30} {'loopback: delta':>15} {'full':>7} {'d/f':>6}   "
          f"{shown_rate + ': delta':>17} {'full':>7} {'d/f':>6}")
    for pair in corpus:
        row = f"{pair['name']:30}"
        for link in ("loopback", rate):
            delta, full = median(times[pair["name"], link, "delta"]), median(times[pair["name"], link, "full"])
            row += f" {delta:{15 if link == 'loopback' else 17}.2f} {full:7.2f} {delta / full:6.2f}  "
        print(row.rstrip())

print()
print("The installer during one delta update on the loopback (MiB): peak anonymous memory")
print("(sampled), peak RSS (with the pages of mapped files), the largest peak of its tools")
print(f"{'pair':30} {'update s':>8} {'anonymous':>10} {'RSS':>8}   largest tool")
for pair in pairs:
    run = memory[pair["name"]]
    print(f"{pair['name']:30} {run['seconds']:8.2f} {run['anonymous'] / 1024:10.1f} {run['rss'] / 1024:8.1f}   "
          f"{run['tool_kib'] / 1024:.1f} ({run['tool']})")

print()
verdict = True


def check(label, value, target, shown, unit=""):
    global verdict
    if value is None:
        print(f"{label:58} = not measured in this run")
        return
    passed = value <= target
    verdict &= passed
    print(f"{label:58} = {shown(value)}{unit}  target at most {shown(target)}{unit}  {'PASS' if passed else 'MISS'}")


def ratio(value):
    return f"{value:.3f}"


minor = [pair for pair in corpus if pair["kind"] == "minor"]
patch_releases = [pair for pair in corpus if pair["kind"] == "patch"]
check("patch / image, minor releases (sum over sum)",
      sum(map(downloaded, minor)) / sum(pair["image"] for pair in minor) if minor else None, 0.20, ratio)
for pair in minor:
    print(f"    {pair['name']:54} = {downloaded(pair) / pair['image']:.3f}")
if patch_releases:
    print(f"{'patch / image, patch releases (sum over sum; no target)':58} = "
          f"{sum(map(downloaded, patch_releases)) / sum(pair['image'] for pair in patch_releases):.3f}")
    for pair in patch_releases:
        print(f"    {pair['name']:54} = {downloaded(pair) / pair['image']:.3f}")
slow = [(median(times[pair["name"], rate, "delta"]), median(times[pair["name"], rate, "full"])) for pair in corpus]
check(f"update time delta / full over {shown_rate}, all pairs (sums)",
      sum(delta for delta, _ in slow) / sum(full for _, full in slow) if slow else None, 0.35, ratio)
synthetic = [memory[pair["name"]] for pair in pairs if pair["kind"] == "synthetic"]
check("peak anonymous memory, delta update of the 1 GiB bundle",
      synthetic[0]["anonymous"] / 1024 if synthetic else None, 128, lambda value: f"{value:.1f}", " MiB")
if synthetic:
    print(f"{'peak RSS, the same update (no target)':58} = {synthetic[0]['rss'] / 1024:.1f} MiB")
print("verdict:", "all targets met" if verdict else "a target was missed")
sys.exit(0 if verdict else 1)
PY
