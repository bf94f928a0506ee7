#!/usr/bin/env bash
# Crash consistency of the replacement at fixed points: for each file operation of
# the swap, on the exchange path and on the path of file systems that cannot
# exchange, runs a real replacement (real hdiutil mount, codesign and ditto) that
# kills itself with SIGKILL just before or just after that operation, then checks
# that the target holds a complete application whose seal verifies. The fall-back
# path stopped between its two moves is the negative control: it must show an empty
# target, which proves that this harness sees the fault it looks for. A row whose
# child was not killed at its point fails, whatever the folder holds.
#
# SIGKILL keeps the page cache, so this measures process kills, not power loss.
# Needs root (FUSE) and a build: KAVEX_BUILD_DIR (default build). CTest runs it as
# crash_points.
#   tests/crash/run.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$top" && cd "${KAVEX_BUILD_DIR:-build}" && pwd)
cmake --build "$build" --target kavex-crash-child kavex-release codesign ditto hdiutil kavex-test-app >/dev/null

child=$build/testbin/kavex-crash-child
make_app=$build/testbin/make-test-app.sh
hdiutil=$build/libexec/kavex-installer/hdiutil
codesign=$build/libexec/kavex-installer/codesign
work=$(mktemp -d "${TMPDIR:-/tmp}/kavex-crash.XXXXXX")
cleanup() {
  "$hdiutil" detach "$work/volume" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/release" "$work/installed"
"$make_app" --output "$work/release/Kavex.app" --version 2.1.0 --build 210 >/dev/null
"$build/bin/kavex-release" image --app "$work/release/Kavex.app" --output "$work/Kavex.dmg"
mkdir -m 0700 "$work/volume"
"$hdiutil" attach "$work/Kavex.dmg" -readonly -nobrowse -noautoopen -mountpoint "$work/volume"
"$make_app" --output "$work/installed/Kavex.app" --version 2.0.0 --build 200 >/dev/null

# What a run left: the version at the target and whether its seal holds, then the
# other items of the folder.
describe() {
  local folder=$1 outcome
  if [[ -e $folder/Kavex.app ]]; then
    local version
    version=$(cut -d' ' -f2 "$folder/Kavex.app/Contents/Resources/version.txt")
    if "$codesign" --verify --deep --strict "$folder/Kavex.app"; then
      outcome="$version at the target, seal holds"
    else
      outcome="$version at the target, SEAL BROKEN"
    fi
  else
    outcome="NO APPLICATION at the target"
  fi
  local item
  for item in "$folder"/.Kavex.install-* "$folder"/.Kavex.previous-*; do
    [[ -e $item ]] || continue
    local name=${item##*/}
    outcome+="; ${name%%-*}-… holds $(cut -d' ' -f2 "$item/Contents/Resources/version.txt")"
  done
  printf '%s' "$outcome"
}

failures=0
row() {  # path point when [expected-empty]
  local path=$1 point=$2 when=$3 control=${4:-}
  local home=$work/home
  rm -rf "$home"
  mkdir -p "$home/Applications"
  if [[ $path != first ]]; then cp -a "$work/installed/Kavex.app" "$home/Applications/"; fi
  local mode=exchange
  [[ $path == fallback ]] && mode=fallback
  # A session of its own, so that the whole group can be killed, tools included.
  set +e
  setsid "$child" "$work/volume/Kavex.app" "$home/Applications/Kavex.app" "$home" 2.1.0 210 \
    "$mode" "$point" "$when" 2>"$work/stderr" &
  local pid=$!
  wait "$pid" 2>/dev/null
  local status=$?
  set -e
  kill -KILL -- "-$pid" 2>/dev/null || true
  local ended="ran to its end (status $status)"
  ((status == 128 + 9)) && ended="killed"
  # Killed by its own hand at the point, not by anything else, and not a point that a
  # renamed operation never reaches.
  local stopped=no
  ((status == 128 + 9)) && grep -qxF "stopping at $point $when" "$work/stderr" && stopped=yes
  local outcome
  outcome=$(describe "$home/Applications")
  local verdict=ok
  if [[ $stopped != yes ]]; then
    verdict="NOT STOPPED AT ITS POINT"
  elif [[ -n $control ]]; then
    [[ $outcome == "NO APPLICATION"* ]] || verdict="CONTROL FAILED"
    verdict+=" (negative control)"
  elif [[ $path == first && $outcome == "NO APPLICATION"* && $point:$when == @(move:1:before|syncFileSystem:1:*) ]]; then
    verdict="ok (first installation: nothing was installed before)"
  elif [[ $outcome != *"at the target, seal holds"* ]]; then
    verdict=FAULT
  fi
  [[ $verdict == ok* ]] || failures=$((failures + 1))
  printf '| %-17s | %-8s | %-6s | %-6s | %s | %s |\n' "$point" "$path" "$when" "$ended" "$outcome" "$verdict"
  rm -rf "$home"
}

printf '| %-17s | %-8s | %-6s | %-6s | %s | %s |\n' point path when run "what the folder holds" verdict
printf '|---|---|---|---|---|---|\n'
for when in before after; do
  for point in syncFileSystem:1 exchange:1 move:1 syncFolder:1; do row exchange "$point" "$when"; done
done
for when in before after; do
  for point in syncFileSystem:1 exchange:1 move:1 move:2 syncFolder:1; do
    if [[ $point:$when == move:1:after || $point:$when == move:2:before ]]; then
      row fallback "$point" "$when" control
    else
      row fallback "$point" "$when"
    fi
  done
done
for when in before after; do
  for point in syncFileSystem:1 move:1 syncFolder:1; do row first "$point" "$when"; done
done
echo
if ((failures > 0)); then
  echo "$failures row(s) failed"
  exit 1
fi
echo "every row as expected"
