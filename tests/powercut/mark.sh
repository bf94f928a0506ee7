#!/bin/bash
# mark.sh LINE: marks the power-cut guest's write log when LINE of the update's trace
# begins a new stage (tests/powercut/guest.sh, blocks mode). The update driver runs it
# and waits (--announce), so a stage's mark precedes every write the stage submits.
top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/crash/stages.sh
source "$top/tests/crash/stages.sh"
stage=$(stage_named "$1")
marked=/run/kavex-marked-stage
[[ $stage == "$(cat "$marked" 2>/dev/null || echo start)" ]] && exit 0
# A mark is one word.
dmsetup message kavex-log 0 mark "${stage// /_}" && echo "$stage" >"$marked"
