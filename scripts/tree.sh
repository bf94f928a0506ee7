# shellcheck shell=bash
# Sourced first by the scripts that build: sets `top` to the top of the tree and
# changes to it, and gives the two steps of a build through a preset.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top" || exit 2

# arguments_at_most MAX "$@": -h or --help prints the script's help and exits 0; more
# than MAX arguments, or one that starts with "-", print it to standard error and
# exit 2.
arguments_at_most() {
  local max=$1
  shift
  case "${1:-}" in
    -h | --help) script_help; exit 0 ;;
  esac
  local argument
  for argument in "$@"; do
    [[ $argument != -* ]] || { script_help >&2; exit 2; }
  done
  (($# <= max)) || { script_help >&2; exit 2; }
}

# script_help: the script's own `usage` where it has one, else its opening comment
# without the "# ".
script_help() {
  if declare -F usage >/dev/null; then
    usage
  else
    sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
  fi
}

# configure PRESET FOLDER: configures PRESET into FOLDER, printing only what goes
# wrong, and sets `build` to FOLDER's absolute path.
configure() {
  cmake --preset "$1" -B "$2" >/dev/null
  build=$(cd "$2" && pwd)
}

# build_targets [TARGET...]: builds the targets in `build` (everything without one),
# with KAVEX_JOBS jobs (default: one per processor).
build_targets() {
  if [ $# -eq 0 ]; then
    cmake --build "$build" -j "${KAVEX_JOBS:-$(nproc)}"
  else
    cmake --build "$build" -j "${KAVEX_JOBS:-$(nproc)}" --target "$@"
  fi
}
