#!/usr/bin/env bash
# Builds the Debian package of the installer in a build folder of its own, with the
# Debian build flags (hardening included), and prints the path of the .deb as the
# last line of its output.
#
#   bash scripts/package.sh [--build-dir DIR] -DKAVEX_RELEASE=ON -DKAVEX_UPDATE_HOST=HOST \
#        -DKAVEX_MANIFEST_PUBLIC_KEY=KEY -DKAVEX_CODESIGN_PUBLIC_KEY=KEY \
#        -DKAVEX_PACKAGE_MAINTAINER='NAME <ADDRESS>' [-DKAVEX_PACKAGE_HOMEPAGE=URL]
#        the package a publisher ships (default folder: build-package)
#   bash scripts/package.sh --demo [--build-dir DIR]
#        the demo package, which trusts the demo keys and the local test host
#        (default folder: build-package-demo); what the tests install
#
# A build folder keeps the settings it was first configured with: give a release
# package a folder of its own, never one that was configured for the demo.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

usage() {
  echo "usage: scripts/package.sh [--demo] [--build-dir DIR] [-DNAME=VALUE...]" >&2
  exit 2
}
demo=0 build= settings=()
while (($#)); do
  case $1 in
    --demo) demo=1 ;;
    --build-dir) (($# > 1)) || usage; build=$2; shift ;;
    -D?*) settings+=("$1") ;;
    *) usage ;;
  esac
  shift
done
if [[ -z $build ]]; then
  build=build-package
  ((demo)) && build=build-package-demo
fi

bash scripts/setup-debian.sh >&2

# The flags Debian builds its own packages with: optimisation, the stack protector,
# _FORTIFY_SOURCE, full RELRO and immediate binding. The source folder's name is
# mapped away, so that the binaries do not carry it.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake --preset package -B "$build" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_STRIP="$top/packaging/strip.sh" \
  "${settings[@]}" >&2
build=$(cd "$build" && pwd)

# The folder's settings as configured (given now or kept from before).
# shellcheck source=/dev/null
source "$build/generated/kavex/build_settings.sh"
if ((demo)) && [[ $KAVEX_RELEASE == 1 ]]; then
  echo "package: $build is configured as a release; the demo package needs a folder of its own" >&2
  exit 1
fi
if ((!demo)) && [[ $KAVEX_RELEASE != 1 ]]; then
  echo "package: $build is not a release configuration: give -DKAVEX_RELEASE=ON with the update host" \
       "and the publisher's keys (see the README), or --demo for the demo package" >&2
  exit 1
fi
maintainer=$(sed -n 's/^KAVEX_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
if [[ -z $maintainer ]]; then
  echo "package: a release package names its maintainer: give -DKAVEX_PACKAGE_MAINTAINER='NAME <ADDRESS>'" >&2
  exit 1
fi

cmake --build "$build" -j "${KAVEX_JOBS:-$(nproc)}" >&2
rm -f "$build"/package/*.deb
(cd "$build" && cpack -G DEB) >&2
debs=("$build"/package/*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "package: cpack did not leave one package in $build/package" >&2
  exit 1
fi
echo "${debs[0]}"
