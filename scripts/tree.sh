# shellcheck shell=bash
# Sourced first by the scripts that build: sets `top` to the top of the tree and
# changes to it, and gives the two steps of a build through a preset.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top" || exit 2

# configure PRESET FOLDER: configures PRESET into FOLDER, printing only what goes
# wrong, and sets `build` to FOLDER's absolute path.
configure() {
  cmake --preset "$1" -B "$2" >/dev/null
  build=$(cd "$2" && pwd)
}

# build_targets [TARGET...]: builds the targets in `build` (everything without one),
# on every processor.
build_targets() {
  if [ $# -eq 0 ]; then
    cmake --build "$build" -j "$(nproc)"
  else
    cmake --build "$build" -j "$(nproc)" --target "$@"
  fi
}
