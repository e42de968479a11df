#!/usr/bin/env bash
# Checks that every C++ file of the tree is as .clang-format has it (CI runs
# this); scripts/check-format.sh --fix formats them in place.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null || "$root/scripts/deps.sh" format
mapfile -t files < <(git ls-files '*.cc' '*.h' 2>/dev/null || find board grading console app tierrun tiertab cugtab tools bench fuzz -name '*.cc' -o -name '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
  echo "clang-format: ${#files[@]} files as .clang-format has them"
fi
