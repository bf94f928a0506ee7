#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one from its seed corpus.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: fuzz/run.sh [options] [RUNS]
       fuzz/run.sh [options] --minutes N

Builds the fuzz targets with clang in build-fuzz/ and runs each one, starting from its
seeds in fuzz/corpus/<target>/ copied to the scratch corpus fuzz/corpus-work/<target>/.

  RUNS            executions per target (default 20000), each target stopped after
                  KAVEX_FUZZ_SECONDS seconds (default 30) even if RUNS are not done
  --minutes N     a longer campaign: run each target for N minutes, with no run limit
  --target NAME   run only this target; may be given more than once
  --keep-corpus   go on from the scratch corpus of an earlier run instead of the seeds
  --parallel N    run N targets at a time (default 1; 2 keeps both cores of a 2-core
                  machine busy)
  --merge         afterwards, add to fuzz/corpus/<target>/ the inputs of the scratch corpus
                  that reach code the seeds do not (libFuzzer's -merge=1, edges only)
  -h, --help      show this text

Prints the executions done, executions per second and the crashes of each target,
and exits with status 1
when any target crashed. A crashing input is kept in fuzz/corpus-work/artifacts/<target>/
and can be replayed with: build-fuzz/fuzz/<target> <file>

Environment: KAVEX_FUZZ_BUILD_DIR (build folder, default build-fuzz),
KAVEX_FUZZ_SECONDS (the time cap of a RUNS run).
EOF
}

# shellcheck source=scripts/tree.sh
source "$(dirname "$0")/../scripts/tree.sh"

all_targets=(fuzz_manifest fuzz_base64url fuzz_url fuzz_plist fuzz_seal fuzz_mount_table fuzz_process_listing
  fuzz_readable_text fuzz_patch fuzz_difference)
runs=20000
seconds=${KAVEX_FUZZ_SECONDS:-30}
keep=0
merge=0
parallel=1
targets=()

while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --minutes)
      if [ $# -lt 2 ] || ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; then
        echo "--minutes needs a whole number of minutes" >&2; exit 2
      fi
      runs=-1
      seconds=$(($2 * 60))
      shift 2 ;;
    --target)
      if [ $# -lt 2 ] || ! [[ " ${all_targets[*]} " == *" $2 "* ]]; then
        echo "--target needs one of: ${all_targets[*]}" >&2; exit 2
      fi
      targets+=("$2")
      shift 2 ;;
    --keep-corpus) keep=1; shift ;;
    --merge) merge=1; shift ;;
    --parallel)
      if [ $# -lt 2 ] || ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; then
        echo "--parallel needs a whole number of targets" >&2; exit 2
      fi
      parallel=$2
      shift 2 ;;
    [1-9]*)
      [[ "$1" =~ ^[1-9][0-9]*$ ]] || { usage >&2; exit 2; }
      runs=$1
      shift ;;
    *) usage >&2; exit 2 ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "KAVEX_FUZZ_SECONDS must be a whole number of seconds" >&2; exit 2; }

declare -A options=(
  [fuzz_manifest]="-max_len=70000 -dict=fuzz/dictionaries/manifest.dict"
  [fuzz_base64url]="-max_len=4096"
  [fuzz_url]="-max_len=4096 -dict=fuzz/dictionaries/url.dict"
  # Long enough for nesting far past the parser's container bound.
  [fuzz_plist]="-max_len=1100000 -dict=fuzz/dictionaries/plist.dict"
  [fuzz_seal]="-max_len=70000"
  [fuzz_mount_table]="-max_len=65536"
  [fuzz_process_listing]="-max_len=65536"
  [fuzz_readable_text]="-max_len=70000"
  [fuzz_patch]="-max_len=65536"
  [fuzz_difference]="-max_len=65536"
)

configure fuzz "${KAVEX_FUZZ_BUILD_DIR:-build-fuzz}"
build_targets "${targets[@]}"

work=fuzz/corpus-work
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Runs one target; its summary line goes to $work/logs/<target>.summary.
run_target() {
  local target=$1 corpus=$work/$1 artifacts=$work/artifacts/$1 log=$work/logs/$1.log
  if [ "$keep" = 0 ]; then rm -rf "$corpus" "$artifacts"; fi
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp -R fuzz/corpus/"$target"/. "$corpus"/

  echo "== $target: $([ "$runs" = -1 ] && echo "$((seconds / 60)) min" || echo "$runs runs, at most $seconds s")"
  local status=0 started ended
  started=$(date +%s)
  # shellcheck disable=SC2086  # the options are separate words on purpose
  "$build/fuzz/$target" ${options[$target]} -runs="$runs" -max_total_time="$seconds" -timeout=25 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?
  ended=$(date +%s)

  local executions crashes rate line
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  crashes=$(find "$artifacts" -type f | wc -l)
  if [ "$status" != 0 ] && [ "$crashes" = 0 ]; then crashes=1; fi
  rate=$(( ${executions:-0} / (ended - started > 0 ? ended - started : 1) ))
  line=$(printf '%-22s %10s executions  %7s per second  %s crashes' "$target" "${executions:-?}" "$rate" "$crashes")
  echo "$line" >"$work/logs/$target.summary"
  echo "$line"
  if [ "$crashes" != 0 ]; then
    grep -m 1 -A 30 -E '^==[0-9]+==ERROR|runtime error|broken promise|deadly signal' "$log" || tail -n 30 "$log"
    find "$artifacts" -type f -exec echo "input kept: {}" \;
    echo "full log: $log"
    return 1
  fi
}

failed=0
running=0
for target in "${targets[@]}"; do
  if [ "$parallel" = 1 ]; then
    run_target "$target" || failed=1
    continue
  fi
  run_target "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

if [ "$merge" = 1 ] && [ "$failed" = 0 ]; then
  for target in "${targets[@]}"; do
    before=$(find fuzz/corpus/"$target" -type f | wc -l)
    # shellcheck disable=SC2086
    "$build/fuzz/$target" ${options[$target]} -merge=1 -use_counters=0 fuzz/corpus/"$target" "$work/$target" \
      >"$work/logs/$target.merge.log" 2>&1
    echo "$target: $(($(find fuzz/corpus/"$target" -type f | wc -l) - before)) inputs added to fuzz/corpus/$target"
  done
fi

summary=()
for target in "${targets[@]}"; do summary+=("$(cat "$work/logs/$target.summary")"); done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
