#!/usr/bin/env bash
# Lists the headers that each source file uses without including them itself, as
# include-what-you-use (Debian's iwyu) finds them with the mappings in
# scripts/iwyu.imp. A newer C library or compiler pulls in less through other headers,
# so a missing direct include builds here and breaks there. Extra includes are not
# reported. Exits 1 when anything is missing.
#   scripts/iwyu.sh [BUILD_DIR]     (default build-iwyu; configured here when needed)
set -euo pipefail
# shellcheck source=scripts/tree.sh
source "$(dirname "$0")/tree.sh"
arguments_at_most 1 "$@"
command -v iwyu_tool >/dev/null || { echo "iwyu_tool not found: apt-get install iwyu" >&2; exit 2; }
configure iwyu "${1:-build-iwyu}"
# The generated build settings header must exist before the sources can be read.
cmake --build "$build" --target kavex_core >/dev/null

report=$(iwyu_tool -p "$build" -j "$(nproc)" -- -Xiwyu --no_fwd_decls -Xiwyu --cxx17ns \
  -Xiwyu --mapping_file="$top/scripts/iwyu.imp" -Xiwyu --no_comments 2>&1 || true)
missing=$(awk -v top="$top/" '
  / should add these lines:$/ { file = $1; sub(top, "", file); adding = 1; next }
  / should remove these lines:$/ || /^$/ { adding = 0; next }
  /: error: / { print; next }
  adding && /^#include/ && !/<QtCore>|<QtCore\/qtcoreexports.h>|<compare>|<cxxabi.h>|<QStringLiteral>/ {
    print file ": " $0
  }' <<<"$report")
if [ -n "$missing" ]; then
  printf '%s\n' "$missing"
  exit 1
fi
echo "every file includes what it uses"
