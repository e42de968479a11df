#!/usr/bin/env bash
# Makes the message template (po/tierboard.pot, or the file named) from the
# sources of the three tools and what they share: every text given to tr(),
# tr_cp932(), tr_plural() or marked N_(). The tests make a fresh one the same
# way to check that po/*.po translate every message.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/po/tierboard.pot}
version=$(sed -n 's/^project(tierboard VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
cd "$root"
mapfile -t sources < <(ls board/*.cc grading/*.cc console/*.cc app/*.cc tierrun/*.cc tiertab/*.cc cugtab/*.cc | grep -v '_test\.cc$' | LC_ALL=C sort)
xgettext --language=C++ --from-code=UTF-8 --no-wrap --sort-by-file \
  --keyword= --keyword=tr --keyword=tr_cp932 --keyword=tr_plural:1,2 --keyword=N_ \
  --flag=tr:1:c-format --flag=tr_cp932:1:c-format --flag=tr_plural:1:c-format --flag=tr_plural:2:c-format \
  --package-name=tierboard --package-version="$version" --msgid-bugs-address=tierboard@example.org \
  --copyright-holder="tierboard maintainers" --add-comments=TRANSLATORS: \
  -o "$out" "${sources[@]}"
