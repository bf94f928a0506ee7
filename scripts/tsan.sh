#!/usr/bin/env bash
# The window and the workflow under ThreadSanitizer: builds them in build-tsan/ and runs
# the window tests (the worker thread, the reports posted to the main thread, the join
# when the window goes), the workflow tests against the local update host, and the real
# installer's window end to end under Xvfb (the real workflow on the worker thread).
# Prints each distinct report TSan made, and exits 1 when there was one or a test
# failed. Needs root (FUSE, namespaces) and scripts/setup-debian.sh's packages.
#   scripts/tsan.sh            (KAVEX_TSAN_BUILD_DIR: build folder, default build-tsan)
set -euo pipefail
# shellcheck source=scripts/tree.sh
source "$(dirname "$0")/tree.sh"
arguments_at_most 0 "$@"
configure thread "${KAVEX_TSAN_BUILD_DIR:-build-tsan}"
build_targets kavex_window_tests kavex_network_tests kavex-installer kavex-window \
  kavex-release codesign hdiutil ditto kavex-test-app kavex-test-probe

reports=$(cd "$build" && pwd)/tsan
rm -rf "$reports"
mkdir -p "$reports"
# Every process of the run, the tools included, writes its reports to a file of its own.
export TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 history_size=4 suppressions=$top/scripts/tsan.supp"
# GCC 12's ThreadSanitizer cannot map its shadow memory beside the wide address-space
# randomisation of current kernels; without randomisation it can.
status=0
(cd "$build" && setarch "$(uname -m)" -R ctest --output-on-failure -R '^(Window\.|Workflow\.|window_end_to_end$)') ||
  status=$?

shopt -s nullglob
files=("$reports"/report.*)
if [ ${#files[@]} -eq 0 ]; then
  echo "ThreadSanitizer reported nothing"
else
  echo "ThreadSanitizer made ${#files[@]} report file(s) in $reports; the distinct warnings:"
  grep -h '^WARNING: ThreadSanitizer' "${files[@]}" | sort | uniq -c
  status=1
fi
exit "$status"
