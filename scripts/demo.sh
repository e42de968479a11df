#!/usr/bin/env bash
# Builds the tools, writes a fresh sample board into scratch/board, keeps a
# copy of it as generated in scratch/board-before and runs the grade applier
# on scratch/board. The copy is never written, so the dry run of the same
# batch can be repeated on it at any time:
#   cd scratch/board-before && ../../build/tierrun --dry-run | less
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" build
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$root/build" -j >/dev/null
board="$root/scratch/board"
before="$root/scratch/board-before"
rm -rf "$board" "$before"
mkdir -p "$root/scratch"
"$root/build/mkboard" "$board" --members "${MEMBERS:-200}" --seed "${SEED:-1}"
cp -a "$board" "$before"
echo "sample board in $board:"
(cd "$board" && ls -l OTHERS && echo "PROFILE/: $(ls PROFILE | wc -l) profile files")
cd "$board"
status=0
"$root/build/tierrun" || status=$?
echo "tierrun exit status $status"
echo "the board as it was before this run: $before"
echo "the tools are in $root/build (not on PATH): tierrun, tiertab, cugtab"
exit "$status"
