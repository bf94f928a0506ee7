#!/usr/bin/env bash
# Runs a test command with a process table, a mount table and a temporary directory
# of its own: TMPDIR is a new tmpfs at /var/tmp, seen only inside. However the
# command ends, killed by CTest's time-out included (the kernel then ends the child
# of unshare, and with it every process of the table: image daemons too), nothing
# of it is left: no process, no mount, no temporary item.
#   tests/isolated.sh COMMAND [ARGUMENT...]      (root)
set -euo pipefail
exec /usr/bin/unshare --pid --fork --kill-child --mount-proc --propagation private \
  /bin/sh -c 'mount -t tmpfs -o mode=1777 kavex-test-tmp /var/tmp && TMPDIR=/var/tmp exec "$@"' isolated "$@"
