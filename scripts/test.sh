#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds the installer and runs every test: the unit and
# process tests through CTest, then a short run of each fuzz target.
#   KAVEX_SANITIZE=ON scripts/test.sh   runs the same suite under ASan and UBSan.
set -euo pipefail
# shellcheck source=scripts/tree.sh
source "$(dirname "$0")/tree.sh"
arguments_at_most 0 "$@"
bash scripts/setup-debian.sh

sanitize=${KAVEX_SANITIZE:-OFF}
build=${KAVEX_BUILD_DIR:-build}
[ "$sanitize" = ON ] && build=${KAVEX_BUILD_DIR:-build-sanitize}
jobs=$(nproc)

preset=default
[ "$sanitize" = ON ] && preset=sanitize
configure "$preset" "$build"
build_targets
# The sixty-second stall of a download is long enough without a sanitizer's slowdown.
exclude=()
[ "$sanitize" = ON ] && exclude=(-E 'Download\.LongStallEndsTheTransfer')
if ! (cd "$build" && ctest --output-on-failure -j "$jobs" "${exclude[@]}") | tee "$build/ctest.log"; then
  echo "CTest failed: the package check and the fuzz runs were not run" >&2
  exit 1
fi
# gtest reports the tests of a suite whose set-up failed as skipped, which CTest lets
# pass; no test here is ever skipped on purpose.
if grep -q '\*\*\*Skipped' "$build/ctest.log"; then
  echo "tests were skipped: their suite could not be set up" >&2
  exit 1
fi

# The Debian package: built, checked with lintian, installed, run and removed (root).
if [ "${KAVEX_SKIP_PACKAGE:-0}" != 1 ] && [ "$(id -u)" -eq 0 ]; then
  bash tests/package/package_test.sh "$build"
fi

if [ "${KAVEX_SKIP_FUZZ:-0}" != 1 ]; then
  bash fuzz/run.sh --parallel "$jobs" "${KAVEX_FUZZ_RUNS:-20000}"
fi
