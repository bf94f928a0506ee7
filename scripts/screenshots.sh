#!/usr/bin/env bash
# Draws every state of the installer window into docs/screenshots/ for the README,
# on the offscreen platform with a scripted workflow. "Ready to update" with both
# targets needs a /Applications/Kavex.app: the states are drawn in a root file system
# of their own (an overlay of /, as root), never touching the machine's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup-debian.sh
build=${KAVEX_BUILD_DIR:-build}
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kavex-window-screenshots
mkdir -p docs/screenshots
"$build/testbin/kavex-window-screenshots" docs/screenshots 2> >(grep -v -e 'does not support raise' -e XDG_RUNTIME_DIR >&2)
ls -l docs/screenshots
