#!/usr/bin/env bash
# Runs the reliability suites in one go: fault injection, crash trials, signals
# and hang-ups, bad input and hostile data (end-to-end, against a Release
# build), then the fuzz targets.
#
#   scripts/reliability.sh          the short form, as CI runs it (a few minutes)
#   scripts/reliability.sh --long   every fault point, ten times the kill trials,
#                                   every cut for the editors, 10 minutes per fuzz target
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
long=0
[ "${1:-}" = --long ] && long=1
TIER_NEED_CLANG=1 "$root/scripts/deps.sh"
build="${TIER_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j
(cd "$root/e2e" && TIER_BUILD="$build" TIER_LONG=$long \
  python3 -m unittest -v test_faults test_crash test_powercut test_signals test_badinput test_security test_shared)
if [ $long = 1 ]; then
  "$root/fuzz/run.sh" --long
else
  "$root/fuzz/run.sh" 5
fi
