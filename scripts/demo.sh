#!/usr/bin/env bash
# Builds the tools, writes a fresh sample board into a scratch directory and
# runs the grade applier on it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" build
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DTIER_TESTS=OFF >/dev/null
cmake --build "$root/build" -j >/dev/null
board="$root/scratch/board"
rm -rf "$board"
mkdir -p "$root/scratch"
"$root/build/mkboard" "$board" --members "${MEMBERS:-200}" --seed "${SEED:-1}"
echo "sample board in $board:"
(cd "$board" && ls -l OTHERS && echo "PROFILE/: $(ls PROFILE | wc -l) profile files")
cd "$board"
status=0
"$root/build/tierrun" || status=$?
echo "tierrun exit status $status"
exit "$status"
