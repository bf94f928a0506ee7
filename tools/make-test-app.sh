#!/usr/bin/env bash
# Makes a small sealed application bundle for tests and the demo: an Info.plist, a
# stand-in main executable that sleeps until signalled, a framework laid out with
# relative symbolic links, a resource, and the seal made by kavex-release.
set -euo pipefail

program=make-test-app.sh
usage() {
  cat >&2 <<'USAGE'
usage: make-test-app.sh --output DIR/Kavex.app --version V --build N [--identifier ID]
                        [--key PEM] [--binary PATH] [--release-tool PATH] [--binary-plist]
USAGE
  exit 2
}
die() {
  echo "$program: $*" >&2
  exit 1
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The build copies this script into its testbin folder, beside kavex-test-app and
# below bin/kavex-release, and fills in the source folder for the demo key.
source_dir='@CMAKE_SOURCE_DIR@'
[[ $source_dir == /* ]] || source_dir=$(cd "$here/.." && pwd)

output= version= build= identifier=local.veilstride.mac binary_plist=
key=$source_dir/demo/keys/codesign-demo-only.pem
binary=$here/kavex-test-app
release_tool=$here/../bin/kavex-release
while (($#)); do
  case $1 in
    --binary-plist) binary_plist=1; shift; continue ;;
    --output | --version | --build | --identifier | --key | --binary | --release-tool)
      (($# >= 2)) || { echo "$program: $1 needs a value" >&2; usage; } ;;
    *) echo "$program: unknown argument $1" >&2; usage ;;
  esac
  case $1 in
    --output) output=$2 ;;
    --version) version=$2 ;;
    --build) build=$2 ;;
    --identifier) identifier=$2 ;;
    --key) key=$2 ;;
    --binary) binary=$2 ;;
    --release-tool) release_tool=$2 ;;
  esac
  shift 2
done
[[ -n $output && -n $version && -n $build ]] || { echo "$program: --output, --version and --build are required" >&2; usage; }
if [[ -e $output || -L $output ]]; then die "$output already exists"; fi
[[ -f $binary ]] || die "no test executable at $binary (give --binary PATH)"
[[ -x $release_tool ]] || die "no kavex-release at $release_tool (give --release-tool PATH)"
[[ -f $key ]] || die "no signing key at $key (give --key PEM)"

xml_escape() {
  local text=${1//&/&amp;}
  text=${text//</&lt;}
  printf '%s' "${text//>/&gt;}"
}

umask 022
mkdir -- "$output"
trap 'rm -rf -- "$output"' EXIT

contents=$output/Contents
framework="$contents/Frameworks/Veilstride Framework.framework"
mkdir -p -- "$contents/MacOS" "$contents/Resources" "$framework/Versions/A/Resources"

if [[ -n $binary_plist ]]; then
  python3 - "$contents/Info.plist" "$identifier" "$version" "$build" <<'PYTHON'
import plistlib, sys
path, identifier, version, build = sys.argv[1:]
with open(path, "wb") as out:
    plistlib.dump({"CFBundleExecutable": "Veilstride", "CFBundleIdentifier": identifier,
                   "CFBundleShortVersionString": version, "CFBundleVersion": build},
                  out, fmt=plistlib.FMT_BINARY)
PYTHON
else
  cat >"$contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>Veilstride</string>
	<key>CFBundleIdentifier</key>
	<string>$(xml_escape "$identifier")</string>
	<key>CFBundleShortVersionString</key>
	<string>$(xml_escape "$version")</string>
	<key>CFBundleVersion</key>
	<string>$(xml_escape "$build")</string>
</dict>
</plist>
PLIST
fi
printf 'APPL????' >"$contents/PkgInfo"
cp -- "$binary" "$contents/MacOS/Veilstride"
chmod 0755 "$contents/MacOS/Veilstride"
printf 'Veilstride %s (%s)\n' "$version" "$build" >"$contents/Resources/version.txt"
ln -s ../Info.plist "$contents/Resources/Info.plist"

printf 'framework code of Veilstride %s\n' "$version" >"$framework/Versions/A/Veilstride Framework"
chmod 0755 "$framework/Versions/A/Veilstride Framework"
printf 'framework resources\n' >"$framework/Versions/A/Resources/strings.txt"
ln -s A "$framework/Versions/Current"
ln -s "Versions/Current/Veilstride Framework" "$framework/Veilstride Framework"
ln -s Versions/Current/Resources "$framework/Resources"

"$release_tool" seal --key "$key" "$output"
trap - EXIT
