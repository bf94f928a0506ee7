#!/usr/bin/env bash
# The catalogue of the installer's own words (the context of a platform error:
# "cannot read <file>", "cannot move <a> to <b>").
#   scripts/catalogue.sh update   remakes po/kavex-installer.pot from the sources and
#                                 merges it into each po/<language>.po
#   scripts/catalogue.sh check    fails when the template is not what the sources
#                                 give, when a catalogue leaves a text untranslated or
#                                 keeps one the sources no longer have, or when a
#                                 platform error is built from words not marked with
#                                 translated()
# The sources are every file of the installer's libraries that marks a text.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-check}
folders=(platform base text trust install safety download workflow app)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t sources < <(grep -rlE '\btranslated\("' --include='*.cc' --include='*.h' "${folders[@]}" | sort)
xgettext --language=C++ --from-code=UTF-8 --keyword= --keyword=translated --add-location=file --sort-output \
  --omit-header --output="$work/template.pot" "${sources[@]}"
# Only the date changes from one run to the next.
sed -i '/^"POT-Creation-Date: /d' "$work/template.pot"

if [ "$mode" = update ]; then
  cp "$work/template.pot" po/kavex-installer.pot
  for catalogue in po/*.po; do
    msgmerge --quiet --update --backup=none --no-fuzzy-matching --add-location=file --sort-output "$catalogue" po/kavex-installer.pot
  done
  exit 0
fi

status=0
if ! diff -u po/kavex-installer.pot "$work/template.pot"; then
  echo "po/kavex-installer.pot is not what the sources give: run scripts/catalogue.sh update" >&2
  status=1
fi
for catalogue in po/*.po; do
  msgfmt --check --output-file=/dev/null "$catalogue" || status=1
  msgmerge --quiet --no-fuzzy-matching --output-file="$work/merged.po" "$catalogue" "$work/template.pot"
  # Every text of the sources translated, none left fuzzy, none kept that the sources
  # no longer have.
  for kind in untranslated only-fuzzy only-obsolete; do
    # A failing msgattrib is a failure, never "nothing found".
    if ! listed=$(msgattrib --"$kind" --no-wrap "$work/merged.po"); then
      echo "$catalogue: msgattrib --$kind failed" >&2
      status=1
    elif grep -q '^#\?~\? \?msgid "[^"]' <<<"$listed"; then
      echo "$catalogue: $kind texts:" >&2
      grep '^#\?~\? \?msgid "[^"]' <<<"$listed" >&2
      status=1
    fi
  done
done
# A platform error built from a literal that translated() does not mark would reach a
# Russian user in English. Each call that builds one is read whole, comments left out;
# a literal of nothing but spaces and punctuation joins words and needs no marking.
if ! perl -0777 -ne '
    s{(^|[ \t])//[^\n]*}{$1}gm;
    while (/\b(?:throwSystemError|statusOf|openForReading|readAtMost|readEach|digestFile|PropertyListError|std::system_error)\s*\(/g) {
      my $from = pos($_);
      my ($call) = substr($_, $from) =~ /^([^;{]*)/;
      while ($call =~ /((?:"(?:[^"\\]|\\.)*"\s*)+)/g) {
        my ($literal, $at) = ($1, $-[1]);
        next if $literal =~ /^"[\s:;,.()]*"\s*$/;
        next if substr($call, 0, $at) =~ /\btranslated\(\s*$/;
        my $line = substr($_, 0, $from + $at) =~ tr/\n//;
        print "$ARGV:", $line + 1, ": a platform error built from words that translated() does not mark\n";
        $bad = 1;
      }
    }
    END { exit($bad ? 1 : 0) }' $(find "${folders[@]}" \( -name '*.cc' -o -name '*.h' \) | sort); then
  status=1
fi
exit $status
