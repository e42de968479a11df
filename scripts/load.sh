#!/usr/bin/env bash
# Runs the whole suite (scripts/test.sh) three times in a row beside twice as many
# busy processes as there are CPUs, to show that no test depends on how fast the
# machine is: every wait is for a state, not for a time. Not part of CI: it loads
# every CPU for as long as the three rounds take (a few minutes).
#
#   scripts/load.sh [test.sh arguments]
#   TIER_LOAD_ROUNDS=3 TIER_LOAD_BUSY=<2 x nproc> TIER_LOAD_NICE=0   the defaults
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds="${TIER_LOAD_ROUNDS:-3}"
busy="${TIER_LOAD_BUSY:-$(( 2 * $(nproc) ))}"
nice="${TIER_LOAD_NICE:-0}"
# Built first, without the load, so that the rounds time the tests alone.
"$root/scripts/deps.sh"
build="${TIER_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTIER_WERROR=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" -j >/dev/null
loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_loops EXIT
for _ in $(seq "$busy"); do
  nice -n "$nice" sh -c 'while :; do :; done' &
  loops+=($!)
done
echo "load: $busy busy processes beside the suite ($(nproc) CPUs), $rounds rounds"
for round in $(seq "$rounds"); do
  start=$(date +%s)
  log="$build/Testing/load-round-$round.log"
  mkdir -p "$build/Testing"
  if TIER_BUILD_DIR="$build" "$root/scripts/test.sh" "$@" >"$log" 2>&1; then
    echo "load: round $round passed in $(( $(date +%s) - start )) s (load average $(cut -d' ' -f1 /proc/loadavg))"
  else
    echo "load: round $round FAILED after $(( $(date +%s) - start )) s; the end of its log ($log):"
    tail -60 "$log"
    exit 1
  fi
done
echo "load: the suite passed $rounds times in a row beside $busy busy processes"
