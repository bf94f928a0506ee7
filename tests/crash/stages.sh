# The stages of an update, in order, as the update driver's trace shows them; sourced
# by the kill and power-cut campaigns so that both count a kill or a cut alike.
# shellcheck disable=SC2034  # used by the scripts that source this file
stages=(start manifest download "checks, mount" copy flush "swap, clean-up")

# The stage that a line of the trace begins ("12.5 s  Устанавливаем Kavex" or the bare
# text); an empty line is the start, before the first report.
stage_named() {
  local text=$1
  [[ $text =~ ^[0-9.e+-]+\ s\ \ (.*)$ ]] && text=${BASH_REMATCH[1]}
  case $text in
    "") echo "start" ;;
    "Проверяем последнюю версию") echo "manifest" ;;
    "Скачиваем Kavex"*) echo "download" ;;
    "Проверяем подпись и целостность") echo "checks, mount" ;;
    "Устанавливаем Kavex") echo "copy" ;;
    # The flush of the copy before the swap; the swap begins with its first rename.
    "file operation: syncFileSystem") echo "flush" ;;
    "file operation: "*) echo "swap, clean-up" ;;
    done) echo "after the end" ;;
    *) echo "$text" ;;
  esac
}

# Prints "  STAGE COUNT" for each stage in the associative array named $1 that is none
# of the above: a line the trace should not end with, such as the driver's error.
print_other_stages() {
  local -n counted=$1
  local stage known
  for stage in "${!counted[@]}"; do
    for known in "${stages[@]}" "after the end"; do
      [[ $stage == "$known" ]] && continue 2
    done
    printf '  %-15s %3d\n' "$stage" "${counted[$stage]}"
  done
}
