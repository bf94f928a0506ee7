#!/usr/bin/env bash
# Measures how long "kavex-installer --check-processes" takes against a bare
# "/bin/ps -ww -U <uid> -o pid=,exe=", in one hyperfine run: the cost of starting the
# installer itself, whose window (and its toolkit) is a module that the command-line
# modes never load.
set -euo pipefail

usage() {
  cat <<'USAGE'
Usage: bench/check_processes.sh

Prints min, median and max of each command and the ratio of the medians, also
against ps with the command-line column that the check reads beside exe. No target:
before the toolkit was linked the ratio measured 1.70-1.86; a dynamically linked C++
program that runs ps costs about 1.46.

Environment:
  KAVEX_BENCH_BUILD_DIR  build folder (configured as a Release build when missing);
                         default build-bench
  KAVEX_BENCH_WORK       folder for the results; default bench/work
  KAVEX_BENCH_RUNS       timed runs per command; default 200
USAGE
}
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
arguments_at_most 0 "$@"
bench_runs 200
bench_needs check_processes.sh hyperfine python3
build=${KAVEX_BENCH_BUILD_DIR:-build-bench}
bench_build "$build" kavex-installer
installer=$(cd "$build/bin" && pwd)/kavex-installer
bench_work
results=$work_root/check_processes.json

hyperfine -N --warmup 20 --runs "$runs" --style basic --export-json "$results" \
  --command-name "kavex-installer --check-processes" "$installer --check-processes" \
  --command-name "ps" "/bin/ps -ww -U $(id -u) -o pid=,exe=" \
  --command-name "ps with args" "/bin/ps -ww -U $(id -u) -o pid=,exe=,args="
python3 - "$results" <<'PY'
import json, statistics, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
print()
for name, r in results.items():
    times = [t * 1000 for t in r["times"]]
    print(f"{name:34} min {min(times):6.2f} ms  median {statistics.median(times):6.2f} ms  max {max(times):6.2f} ms")
ratio = statistics.median(results["kavex-installer --check-processes"]["times"]) / statistics.median(results["ps"]["times"])
print(f"ratio of the medians: {ratio:.2f}")
listing = statistics.median(results["kavex-installer --check-processes"]["times"]) / statistics.median(results["ps with args"]["times"])
print(f"against the listing it runs (pid=,exe=,args=): {listing:.2f}")
PY
