#!/usr/bin/env bash
# Runs the end-to-end suites with the tools' clock a few seconds before midnight:
# each suite starts with tierrun, tiertab and cugtab (they alone: tmux, the shells
# and the tests keep the real clock) TIER_MIDNIGHT_LEAD seconds (default 5) before
# their next midnight, so that its first runs cross midnight and the rest run on a
# day the tests' own clock is not on. Each result must be compared with the day the
# run used. Not part of CI; takes about as long as the suites themselves.
#
#   scripts/midnight.sh                 every e2e suite
#   scripts/midnight.sh test_tierrun    the suites named
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${TIER_BUILD_DIR:-$root/build}"
lead="${TIER_MIDNIGHT_LEAD:-5}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTIER_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j 4 >/dev/null
scratch=$(mktemp -d /tmp/tier-midnight-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"  # the tests that drop to nobody load the library too
cd "$root/e2e"
lib=$(python3 toolclock.py build "$scratch")
if [ $# -gt 0 ]; then
  suites=("$@")
else
  mapfile -t suites < <(ls test_*.py | sed 's/\.py$//')
fi
failed=()
for suite in "${suites[@]}"; do
  offset=$(python3 toolclock.py offset "$lead")
  start=$(date +%s)
  if LD_PRELOAD="$lib" TIER_TOOL_CLOCK_OFFSET="$offset" TIER_BUILD="$build" \
      python3 -m unittest "$suite" >"$scratch/$suite.log" 2>&1; then
    echo "midnight: $suite passed ($(( $(date +%s) - start )) s, the tools' clock started ${lead} s before midnight)"
  else
    echo "midnight: $suite FAILED ($(( $(date +%s) - start )) s); its output:"
    tail -60 "$scratch/$suite.log"
    failed+=("$suite")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "midnight: failed: ${failed[*]}"
  exit 1
fi
echo "midnight: ${#suites[@]} suites passed"
