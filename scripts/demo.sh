#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds the installer, publishes a signed demo release
# into a local update-host folder with the publisher tool (a SquashFS image and a signed
# manifest), mounts the image read-only and copies the application out of it as the
# installer does, and runs the installer's command-line modes against it: the process check, a verification that passes, and
# verifications that refuse a tampered image, a tampered application and a forged
# manifest. Uses the demo keys; changes nothing outside its own scratch folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/setup-debian.sh

build=${KAVEX_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target kavex-installer kavex-release codesign hdiutil ditto kavex-test-app

installer=$top/$build/bin/kavex-installer
release=$top/$build/bin/kavex-release
hdiutil=$top/$build/libexec/kavex-installer/hdiutil
ditto=$top/$build/libexec/kavex-installer/ditto
make_app=$top/$build/testbin/make-test-app.sh
demo=$(mktemp -d "${TMPDIR:-/tmp}/kavex-demo.XXXXXX")
trap '"$hdiutil" detach "$demo/volume" 2>/dev/null; rm -rf "$demo"' EXIT
host=$demo/update-host
mkdir -p "$host/updates" "$host/downloads"

step() { printf '\n== %s\n' "$*"; }
show() {  # runs the installer, showing its output and exit status
  printf '$ kavex-installer %s\n' "$*"
  set +e
  "$installer" "$@"
  local status=$?
  set -e
  printf '(exit %d)\n' "$status"
}

step "The publisher builds release 2.1.0 (build 210), seals it, and publishes image and manifest"
mkdir -p "$demo/release"
"$make_app" --output "$demo/release/Kavex.app" --version 2.1.0 --build 210 >/dev/null
"$release" image --app "$demo/release/Kavex.app" --output "$host/downloads/Kavex-2.1.0.dmg"
"$release" manifest --key demo/keys/manifest-demo-only.pem --version 2.1.0 --build 210 \
  --url https://updates.kavex.test/downloads/Kavex-2.1.0.dmg \
  --image "$host/downloads/Kavex-2.1.0.dmg" --notes "Демонстрационный выпуск" \
  --output "$host/updates/stable-macos-arm64.json"
find "$host" -type f -printf '%P  %s bytes\n'

step "The image mounts read-only; ditto copies the application out of it, as the installer does"
mkdir -m 0700 "$demo/volume"
"$hdiutil" attach "$host/downloads/Kavex-2.1.0.dmg" -readonly -nobrowse -noautoopen -mountpoint "$demo/volume"
grep " $demo/volume " /proc/self/mounts
"$ditto" "$demo/volume/Kavex.app" "$demo/Kavex.app"
"$hdiutil" detach "$demo/volume"
find "$demo/Kavex.app" -maxdepth 2 -printf '%M %u Kavex.app/%P\n' | sort -k3

step "The user's copy of Kavex 2.1.0 (build 210), checked against the signed release"
show --verify-only "$host/updates/stable-macos-arm64.json" "$host/downloads/Kavex-2.1.0.dmg" "$demo/Kavex.app"

step "Is Kavex running? Not yet; then with Kavex started; then after it quit"
show --check-processes
"$demo/Kavex.app/Contents/MacOS/Veilstride" --seconds 30 &
kavex=$!
sleep 0.5
show --check-processes
kill "$kavex"
wait "$kavex" 2>/dev/null || true
show --check-processes

step "Refusals: a tampered image, a changed application, a forged manifest, a wrong command line"
cp "$host/downloads/Kavex-2.1.0.dmg" "$demo/tampered.dmg"
printf 'X' | dd of="$demo/tampered.dmg" bs=1 seek=100 conv=notrunc status=none
show --verify-only "$host/updates/stable-macos-arm64.json" "$demo/tampered.dmg" "$demo/Kavex.app"
echo "extra" >"$demo/Kavex.app/Contents/Resources/extra.txt"
show --verify-only "$host/updates/stable-macos-arm64.json" "$host/downloads/Kavex-2.1.0.dmg" "$demo/Kavex.app"
"$release" keygen --private-key "$demo/forger.pem" --public-key "$demo/forger.pub" >/dev/null
"$release" manifest --key "$demo/forger.pem" --version 2.1.0 --build 210 \
  --url https://updates.kavex.test/downloads/Kavex-2.1.0.dmg \
  --image "$host/downloads/Kavex-2.1.0.dmg" --output "$demo/forged.json"
show --verify-only "$demo/forged.json" "$host/downloads/Kavex-2.1.0.dmg" "$demo/release/Kavex.app"
show --verify-only "$demo/forged.json"

step "The publisher tool refuses what the installer would refuse, naming the field"
set +e
"$release" manifest --key demo/keys/manifest-demo-only.pem --version 2.1 --build 210 \
  --url https://updates.kavex.test/downloads/Kavex-2.1.0.dmg \
  --image "$host/downloads/Kavex-2.1.0.dmg" --output "$demo/never.json"
echo "(exit $?)"
set -e
