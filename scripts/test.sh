#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: the unit
# tests and the end-to-end tests in tmux.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="${TIER_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTIER_WERROR=ON -DTIER_TESTS=ON >/dev/null
cmake --build "$build" -j
ctest --test-dir "$build" --output-on-failure -j 2 "$@"
