# shellcheck shell=bash
# Sourced by the window's tests that run the real installer: a work folder of the
# test's own, a home holding Kavex 2.0.0, and 2.1.0 published on the local update
# host. Sets `work`, `home` and `pids` (the processes the test starts, all ended when
# the script exits, with the work folder removed).

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# test_home NAME BUILD HOST_FOLDER
test_home() {
  local name=$1 build=$2 host_folder=$3
  local keys
  keys=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../demo/keys" && pwd)
  work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
  home=$work/home
  pids=()
  trap test_home_cleanup EXIT
  # The system's proxy settings would send the installer's requests elsewhere.
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
  mkdir -p "$work/release" "$home/Applications" "$work/tmp"
  mkdir -m 0700 "$work/runtime"
  export XDG_RUNTIME_DIR=$work/runtime
  "$build/testbin/make-test-app.sh" --output "$home/Applications/Kavex.app" --version 2.0.0 --build 200 >/dev/null
  "$build/testbin/make-test-app.sh" --output "$work/release/Kavex.app" --version 2.1.0 --build 210 >/dev/null
  "$build/bin/kavex-release" publish --app "$work/release/Kavex.app" --key "$keys/manifest-demo-only.pem" \
    --output "$work/site"
  bash "$(dirname "${BASH_SOURCE[0]}")/../host/update_host.sh" serve "$host_folder" "$work/site"
}

test_home_cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pkill -9 -f "$home/Applications/Kavex.app/Contents/MacOS/Veilstride" 2>/dev/null || true
  rm -rf "$work"
}
