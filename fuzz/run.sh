#!/usr/bin/env bash
# Builds the libFuzzer targets, makes seed corpora from sample boards and runs
# every target for a while.
#
#   fuzz/run.sh [SECONDS] [TARGET...]   each target SECONDS long (default 5, for CI)
#   fuzz/run.sh --long [TARGET...]      each target 10 minutes, for a person
#
# Targets: those of fuzz/targets.txt, the one list that CMakeLists.txt builds
# (all by default). The corpus of each target grows in fuzz/corpus/TARGET
# (not kept in git); a crash leaves its input in fuzz/corpus/artifacts and
# makes the script fail. Environment: TIER_FUZZ_BUILD (build directory, default
# build-fuzz), TIER_FUZZ_SEED_BUILD (the plain build that makes mkboard,
# default build-fuzzseed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

mapfile -t all_targets < <(grep -E '^[a-z0-9_]+$' "$root/fuzz/targets.txt")
seconds=5
if [[ $# -gt 0 && $1 == --long ]]; then
  seconds=600
  shift
elif [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || { echo "fuzz/run.sh: unknown target $t" >&2; exit 2; }
done

build=${TIER_FUZZ_BUILD:-$root/build-fuzz}
seed_build=${TIER_FUZZ_SEED_BUILD:-$root/build-fuzzseed}
corpus=$root/fuzz/corpus
seeds=$corpus/seeds
artifacts=$corpus/artifacts
logs=$build/logs

# --- build ------------------------------------------------------------------
TIER_NEED_CLANG=1 "$root/scripts/deps.sh" build
echo "== building the fuzz targets in $build"
CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIER_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}" >/dev/null
cmake -S "$root" -B "$seed_build" -DBUILD_TESTING=OFF >/dev/null
cmake --build "$seed_build" -j "$(nproc)" --target mkboard >/dev/null

# --- seed corpora -------------------------------------------------------------
# Remade on every run from sample boards; the growing corpora stay.
echo "== making seed corpora in $seeds"
rm -rf "$seeds"
mkdir -p "$seeds" "$artifacts" "$logs"
for t in "${all_targets[@]}"; do mkdir -p "$seeds/$t" "$corpus/$t"; done
boards=$(mktemp -d)
trap 'rm -rf "$boards"' EXIT

# put FILE BYTES...: a seed written with printf escapes.
put() {
  local file=$1
  shift
  printf "$@" >"$file"
}

for s in 1 2 3; do
  b=$boards/b$s
  "$seed_build/mkboard" "$b" --members 12 --seed "$s" --today 2024-06-15 >/dev/null
  flags=$b/OTHERS/FLAGS.TXT table=$b/OTHERS/TIERRUN.DAT users=$b/OTHERS/USER.DAT

  # Name lists: as written, cut short, without the end byte, with extra lines.
  cp "$flags" "$seeds/namelist/board$s"
  head -c 100 "$flags" >"$seeds/namelist/cut$s"
  head -c -1 "$flags" >"$seeds/namelist/noeof$s"
  { head -c -1 "$flags"; printf '016>extra\r\n017>"a,b"\r\n  018>x  \r019\r\n'; } >"$seeds/namelist/long$s"

  cp "$table" "$seeds/gradetable/board$s"
  head -c 500 "$table" >"$seeds/gradetable/short$s"

  # Member seeds: today (2024-06-15 as year - 80, month - 1, day - 1), the
  # profile bits, the grade table and a few records, the last one cut.
  for n in 1 4; do
    { printf '\054\005\016\125'; cat "$table"; head -c $((98 * n)) "$users"; } >"$seeds/member/b${s}_$n"
  done
  { printf '\054\005\016\252'; cat "$table"; head -c 250 "$users"; } >"$seeds/member/b${s}_cut"

  # The line input, typed: a start column, then the name list lines as keys.
  { printf '\006'; tr -d '\r\n\032' <"$flags" | head -c 200; printf '\010\035\035X\004\005,"q"'; } \
    >"$seeds/lineinput/board$s"
done

# Texts typed as numbers.
i=0
for text in "" "   " "ABC" " -5" "12 34" "1.5" "40000" "1E3" "1D2" "1e-3" "&H10" "&O17" "&h7FFF" "&777" \
            "12ABC" "1,000" "1.2.3" "- 5" "+.5" "1 E 3" "99999999999999999999999999999999999999" \
            "999999999999999999999999999999999999999" "1E38" "1E39" "3.4E38" "0.000001" "-0"; do
  printf '%s' "$text" >"$seeds/number/t$i"
  i=$((i + 1))
done

# Formats, raw mode (first byte odd): format length and bytes, value count,
# then per value a type byte (odd: text with its length) or a number
# (kind byte 0: a whole number, two bytes low first).
report='(#####)  &      &  &              &  #####Acc /#####Post  &      &'
{ printf '\001'; printf "\\$(printf '%03o' ${#report})"; printf '%s' "$report"; printf '\004'
  printf '\000\000\001\000'; printf '\001\002ID'; printf '\001\006HANDLE'; printf '\000\000\014\000'; } \
  >"$seeds/format/report"
put "$seeds/format/plain" '\001\011###.## ##\002\000\001\047\000\000\000\377\377'
put "$seeds/format/text" '\001\004&  &\001\001\006ABCDEF'
put "$seeds/format/mixed" '\001\006\202\250&&#.\002\001\002\202\240\000\001\050\000'
# Structured mode (first byte even): the bytes choose fields and values.
put "$seeds/format/struct1" '\000\005\003abc\207\001\007\125\001\002\006\011\002x\003\003\001\000\000\002\000'
put "$seeds/format/struct2" '\000\014\002\001\000\020\047\010\005\201\002\131\006\000\202\240\005\140\000\000\001\002\003\004'

# Key streams: encoding byte (0 UTF-8, 1 CP932, 2 EUC-JP), four split bytes, then the keys.
put "$seeds/keys/cursor" '\000\001\002\003\004\033[A\033[B\033[C\033[Dabc\r\033OA\033[1;5C\033[3~\033[H\033[F'
put "$seeds/keys/utf8" '\000\011\042\063\104\343\201\202\343\201\204x\357\275\261\033\033\033\r\n'
put "$seeds/keys/sjis" '\001\005\006\007\010\202\240\202\242\261\033[2~\033'
put "$seeds/keys/euc" '\002\010\007\006\005\244\242\216\261\217\260\241\033[?1;2c\003'
put "$seeds/keys/cut" '\000\001\001\001\001\343\201\033[\343'

# DOS paths into the scratch tree of the paths target.
i=0
for p in 'OTHERS\USER.DAT' 'others\FLAGS.TXT' 'Others\Tierrun.dat' 'PROFILE\PCS00001.PRF' 'profile\pcs00002.prf' \
         'NEW\FILE.TXT' 'OTHERS\\USER.DAT\' '\OTHERS'; do
  printf '%s' "$p" >"$seeds/paths/p$i"
  i=$((i + 1))
done
put "$seeds/paths/sjis" 'PROFILE\\\203\145\203\130\203\147.prf'
put "$seeds/paths/utf8" 'profile\\\203\136\203\215\203\105.PRF'

# --- runs -------------------------------------------------------------------
declare -A max_len=([namelist]=6000 [member]=2600 [gradetable]=600 [number]=300 [format]=400 [keys]=600
                    [lineinput]=600 [paths]=300)
for t in "${targets[@]}"; do
  [[ -n ${max_len[$t]:-} ]] || { echo "fuzz/run.sh: no max_len for target $t" >&2; exit 2; }
done
failed=0
results=()
tmp_root=$build/tmp
for t in "${targets[@]}"; do
  echo "== $t: $seconds s"
  log=$logs/$t.log
  rm -rf "$tmp_root" && mkdir -p "$tmp_root"
  set +e
  TMPDIR=$tmp_root "$build/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -rss_limit_mb=2048 -max_len="${max_len[$t]}" -artifact_prefix="$artifacts/$t-" \
    "$corpus/$t" "$seeds/$t" >"$log" 2>&1
  rc=$?
  set -e
  rm -rf "$tmp_root"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  size=$(find "$corpus/$t" -type f | wc -l)
  if [[ $rc -eq 0 ]]; then
    result=ok
  else
    result="FAILED (exit $rc)"
    failed=1
    echo "-- $t failed; the end of its log ($log):"
    tail -n 40 "$log"
    ls -t "$artifacts/$t-"* 2>/dev/null | head -1 | sed 's/^/-- input: /'
  fi
  echo "   ${execs:-?} executions, corpus $size"
  results+=("$t|$seconds|${execs:-?}|$size|$result")
done

echo
printf '%-12s %8s %12s %8s  %s\n' target seconds executions corpus result
for r in "${results[@]}"; do
  IFS='|' read -r t s e c res <<<"$r"
  printf '%-12s %8s %12s %8s  %s\n' "$t" "$s" "$e" "$c" "$res"
done
exit $failed
