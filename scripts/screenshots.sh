#!/usr/bin/env bash
# Draws every state of the installer window into docs/screenshots/ for the README,
# on the offscreen platform with a scripted workflow. "Ready to update" with both
# targets needs a /Applications/Kavex.app: the states are drawn in a root file system
# of their own (an overlay of /, as root), never touching the machine's.
set -euo pipefail
# shellcheck source=scripts/tree.sh
source "$(dirname "$0")/tree.sh"
arguments_at_most 0 "$@"
bash scripts/setup-debian.sh
configure default "${KAVEX_BUILD_DIR:-build}"
build_targets kavex-window-screenshots
mkdir -p docs/screenshots
"$build/testbin/kavex-window-screenshots" docs/screenshots 2> >(grep -v -e 'does not support raise' -e XDG_RUNTIME_DIR >&2)
ls -l docs/screenshots
