#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: the unit
# tests and the end-to-end tests in tmux.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="${TIER_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTIER_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j
# A configure without GoogleTest leaves the unit tests out; here they must be in.
ctest --test-dir "$build" -N -L unit | grep -q '^Total Tests: [1-9]' ||
  { echo "test.sh: no unit tests in $build (is GoogleTest installed?)" >&2; exit 1; }
# The results go to a JUnit file too, from which the end says which tests skipped and why.
results="$build/Testing/results.xml"
status=0
ctest --test-dir "$build" --output-on-failure --output-junit "$results" --test-output-size-passed 4000000 \
  --test-output-size-failed 4000000 -j 2 "$@" || status=$?
[ -f "$results" ] && python3 "$root/scripts/skips.py" "$results"
exit $status
