#!/usr/bin/env bash
# The package's manual pages and desktop entry read without a warning, as groff, man
# (the way lintian reads a manual page) and desktop-file-validate read them.
#   bash tests/package/sources_test.sh PACKAGING-FOLDER
set -u
packaging=${1:?usage: sources_test.sh PACKAGING-FOLDER}
failures=0
check() {  # NAME COMMAND...: passes when COMMAND exits 0 and prints nothing
  local name=$1 output status
  shift
  output=$("$@" 2>&1 >/dev/null)
  status=$?
  if ((status != 0)) || [[ -n $output ]]; then
    echo "FAILED: $name (exit $status)"
    printf '%s\n' "$output"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}
for page in "$packaging"/man/*.1; do
  check "groff -man -ww -z $(basename "$page")" groff -man -ww -z "$page"
  check "man --warnings $(basename "$page")" \
    env LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page"
done
# desktop-file-validate prints its findings on standard output.
output=$(desktop-file-validate "$packaging/kavex-installer.desktop" 2>&1)
if (($? != 0)) || [[ -n $output ]]; then
  echo "FAILED: desktop-file-validate kavex-installer.desktop"
  printf '%s\n' "$output"
  failures=$((failures + 1))
else
  echo "ok: desktop-file-validate kavex-installer.desktop"
fi
((failures == 0))
