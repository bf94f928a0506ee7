#!/usr/bin/env bash
# A test killed as CTest kills one at its time-out (SIGKILL to the command it
# started), or stopped by TERM or INT, leaves nothing when it runs through
# kavex-test-isolate: the stopped test had made a temporary folder, mounted an image
# (a squashfuse daemon) and started a child. Nor does one killed in the first
# milliseconds of its start. The control runs the same test in a namespace that does
# not die with its starter, and must be seen to leave it all behind: the check sees
# what it looks for.
#   tests/isolation_test.sh BUILD      (root)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kavex-isolation.XXXXXX")
namespace_pid=
cleanup() {
  [[ -n $namespace_pid ]] && kill -KILL "$namespace_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

bash "$build/testbin/make-test-app.sh" --output "$work/Kavex.app" --version 2.1.0 --build 210 >/dev/null
"$build/bin/kavex-release" image --app "$work/Kavex.app" --output "$work/Kavex.dmg" >/dev/null

# What a test does before its time-out: all of it in its temporary directory.
test_body='
  folder=$(mktemp -d "$TMPDIR/kavex-test-XXXXXX")
  mkdir "$folder/volume"
  "$1" attach "$2" -readonly -nobrowse -noautoopen -mountpoint "$folder/volume"
  sleep 600 &
  echo "$folder" >"$3.folder"
  echo "$$" >"$3"
  wait
'

# Processes of the machine whose PID namespace or mount namespace ($2) is $1 (as
# readlink shows it): one find, not a readlink a process, so that a loaded machine
# still counts them within the check's time.
members() {
  local pattern=${1//[/\\[}
  pattern=${pattern//]/\\]}
  find /proc/[0-9]*/ns -maxdepth 1 -name "$2" -lname "$pattern" 2>/dev/null | cut -d/ -f3
  return 0
}

failures=0
# Starts the test under `starter`, waits until it has made its items, sends the
# starter `signal`, and says what is left after five seconds.
run() {
  local name=$1 signal=$2 ready=$work/ready-$1
  shift 2
  "$@" /bin/bash -c "$test_body" test "$build/libexec/kavex-installer/hdiutil" "$work/Kavex.dmg" "$ready" &
  local starter=$!
  for _ in $(seq 500); do [[ -s $ready ]] && break; sleep 0.01; done
  [[ -s $ready ]] || { echo "$name: the test never got ready"; failures=$((failures + 1)); return; }
  # The namespace's first process, as the machine numbers it.
  namespace_pid=$(pgrep -P "$starter" | head -n 1)
  local pid_ns mount_ns
  pid_ns=$(readlink "/proc/$namespace_pid/ns/pid")
  mount_ns=$(readlink "/proc/$namespace_pid/ns/mnt")
  local before processes mounts
  processes=$(members "$pid_ns" pid | wc -l)
  mounts=$(grep -c -e ' fuse' -e ' tmpfs kavex-test-tmp' "/proc/$namespace_pid/mountinfo" || true)
  before="$processes processes (a squashfuse daemon among them: $(members "$pid_ns" pid |
    xargs -r -I{} cat /proc/{}/comm 2>/dev/null | grep -c squashfuse || true)), $mounts mounts of its own"

  kill "-$signal" "$starter"
  wait "$starter" 2>/dev/null || true
  local left
  for _ in $(seq 50); do
    left=$( (members "$pid_ns" pid; members "$mount_ns" mnt) | sort -u | wc -l)
    ((left == 0)) && break
    sleep 0.1
  done
  echo "$name: before $signal: $before; after it: $left processes in its process or mount table"
  if [[ $name == control ]]; then
    ((left > 0)) || { echo "CONTROL FAILED: the check saw nothing left by a namespace that outlived its starter"; failures=$((failures + 1)); }
    kill -KILL "$namespace_pid" 2>/dev/null || true
  else
    ((processes >= 3 && mounts >= 1)) || { echo "the test did not make what it claims"; failures=$((failures + 1)); }
    ((left == 0)) || { echo "LEFT: processes or mounts of a killed test"; failures=$((failures + 1)); }
    [[ ! -e $(cat "$ready.folder") ]] || { echo "LEFT: its temporary folder"; failures=$((failures + 1)); }
  fi
  namespace_pid=
}

isolate=$build/testbin/kavex-test-isolate
for signal in KILL TERM INT; do run "isolated-$signal" "$signal" "$isolate"; done
# A namespace whose first process does not die with its starter: it outlives the
# killed starter.
run control KILL /usr/bin/unshare --pid --fork --mount-proc --propagation private \
  /bin/sh -c 'mount -t tmpfs -o mode=1777 kavex-test-tmp /var/tmp && TMPDIR=/var/tmp exec "$@"' control

# Killed in its first milliseconds, before or while the namespace is made.
marker="kavex-isolation-$$"
for ((attempt = 0; attempt < 200; attempt++)); do
  "$isolate" /bin/bash -c "exec -a $marker sleep 600" &
  starter=$!
  read -rt "0.00$((RANDOM % 10))" <> <(:) || true
  kill -KILL "$starter" 2>/dev/null || true
  wait "$starter" 2>/dev/null || true
done
sleep 1
survivors=$(pgrep -c -f "^$marker" || true)
echo "killed at its start 200 times: $survivors left running"
((survivors == 0)) || { echo "LEFT: tests killed at their start"; pkill -KILL -f "^$marker"; failures=$((failures + 1)); }

((failures == 0)) || exit 1
echo "a killed test leaves nothing"
