# shellcheck shell=bash
# Sourced by the benchmarks, from the top of the tree: the tools they need and an
# optimised build of what they measure.

# bench_needs SCRIPT TOOL...: exits 2 naming the first TOOL that is missing.
bench_needs() {
  local script=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$script needs $tool (scripts/setup-debian.sh installs it)" >&2; exit 2; }
  done
}

# bench_build FOLDER TARGET...: configures FOLDER as a Release build when it is not
# configured yet, warns when it is not optimised or has sanitizers (the figures then
# mean little), and builds the TARGETs.
bench_build() {
  local build=$1 build_type
  shift
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVEX_BUILD_TESTS=OFF >/dev/null
  fi
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  case "$build_type" in
    Release|RelWithDebInfo) ;;
    *) echo "warning: $build is a '$build_type' build; the figures mean little unless it is optimised" >&2 ;;
  esac
  if grep -qE '^KAVEX_(SANITIZE|FUZZ):BOOL=ON' "$build/CMakeCache.txt"; then
    echo "warning: $build is built with sanitizers; the figures mean little" >&2
  fi
  cmake --build "$build" -j 2 --target "$@" >/dev/null
}
