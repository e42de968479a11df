#!/usr/bin/env bash
# Takes pictures of the three tools' screens for the README:
# docs/screens/tierrun.png, tiertab.png and cugtab.png.
#
# Each tool runs on a fresh sample board in its own 80 x 25 tmux pane; the
# pane is captured with its colours, turned into HTML by aha, laid on an exact
# cell grid (scripts/screenshots.py) and photographed by headless chromium.
# The board has a fixed seed and a fixed date, so a rerun draws the same
# screens. Run by a person, not by CI. As root it installs what is missing
# with apt-get; otherwise it names the packages and fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-shots
work=$root/scratch/screenshots
board=$work/board
out=$root/docs/screens
helper=$root/scripts/screenshots.py

# The sample board: its seed, its size and the day it is seen on. tierrun runs
# under faketime on the same day, because the days since a member's last
# access (on a 360-day calendar) decide grades.
seed=1
members=200
today=2024-04-01

font_family="Noto Sans Mono CJK JP"
socket=tier-shots-$$
# Where tmux -L puts that socket; tmux leaves the file behind when its server ends.
socket_path=${TMUX_TMPDIR:-/tmp}/tmux-$(id -u)/$socket
chrome_pid=
tmp=

die() {
  echo "screenshots: $*" >&2
  exit 1
}

cleanup() {
  # Runs on every way out: no tmux server and no browser process stays behind.
  if [ -n "$chrome_pid" ]; then
    kill -TERM -- "-$chrome_pid" 2>/dev/null || true
    wait "$chrome_pid" 2>/dev/null || true
  fi
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -f "$socket_path" || true
  if [ -n "$tmp" ]; then remove_dir "$tmp"; fi
}

# Removes a directory into which a dying browser helper may still write for a moment.
remove_dir() {
  local i
  for ((i = 0; i < 50; i++)); do
    rm -rf "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "screenshots: could not remove $1" >&2
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- what it needs ----------------------------------------------------------

# The browser: $CHROMIUM when set, else chromium on PATH.
if [ -n "${CHROMIUM:-}" ] && ! command -v "$CHROMIUM" >/dev/null; then
  die "CHROMIUM=$CHROMIUM is not a program"
fi
find_chromium() {
  if [ -n "${CHROMIUM:-}" ]; then
    command -v "$CHROMIUM"
  else
    command -v chromium || command -v chromium-browser || true
  fi
}

missing() {
  need=()
  command -v tmux >/dev/null || need+=(tmux)
  command -v aha >/dev/null || need+=(aha)
  command -v python3 >/dev/null || need+=(python3)
  command -v faketime >/dev/null || need+=(faketime)
  command -v fc-list >/dev/null || need+=(fontconfig)
  [ -n "$(find_chromium)" ] || need+=(chromium)
  # Its monospace face has half-width cells of exactly 0.5 em and full-width
  # ones (kana, kanji, and the circles and arrows the tools draw) of 1 em.
  fc-list "$font_family" 2>/dev/null | grep -q . || need+=(fonts-noto-cjk)
}

missing
if [ ${#need[@]} -gt 0 ]; then
  "$root/scripts/deps.sh" install "${need[@]}" || die "cannot go on without: ${need[*]}"
  missing
  [ ${#need[@]} -eq 0 ] || die "still missing after apt-get install: ${need[*]}"
fi
"$root/scripts/deps.sh" build
chromium=$(find_chromium)

export LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC
unset TMUX

mkdir -p "$root/scratch"
tmp=$(mktemp -d "$root/scratch/screenshots-tmp.XXXXXX")

# Runs a command with its output in a log; on failure shows the log's end and stops.
logged() {
  local what=$1
  shift
  local log=$tmp/log.$RANDOM
  if ! "$@" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    die "$what failed: $*"
  fi
}

# ---- build and board --------------------------------------------------------

echo "building in $build" >&2
logged "cmake" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
logged "build" cmake --build "$build" -j --target tierrun tiertab cugtab mkboard

rm -rf "$work"
mkdir -p "$work" "$out"
logged "mkboard" "$build/mkboard" "$board" --members "$members" --seed "$seed" --today "$today"

# ---- the terminal -----------------------------------------------------------

cat >"$tmp/tmux.conf" <<'EOF'
set -g status off
set -g escape-time 0
set -g history-limit 200
set -g default-shell /bin/sh
EOF

# A word for the pane's sh, in single quotes.
quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

tm() { tmux -L "$socket" -f "$tmp/tmux.conf" "$@"; }

# start NAME COMMAND...: runs the command in session NAME, an 80 x 25 pane in
# the board's directory. Its exit status goes to $tmp/NAME.status and a sleep
# keeps the pane, and so the screen, after it ends.
start() {
  local name=$1
  shift
  local cmd="" a
  for a in "$@"; do cmd+=" $(quote "$a")"; done
  tm new-session -d -s "$name" -x 80 -y 25 -c "$board" \
    -e LANG=C.UTF-8 -e LC_ALL=C.UTF-8 -e TZ=UTC -e TERM=tmux-256color \
    "$cmd; echo \$? > $(quote "$tmp/$name.status"); exec sleep 100000"
  local size
  size=$(tm display-message -p -t "$name" '#{pane_width}x#{pane_height}')
  [ "$size" = 80x25 ] || die "$name: the pane is $size, not 80x25"
}

screen_text() { tm capture-pane -p -t "$1"; }
# The colour codes of one row of the pane.
row_codes() { tm capture-pane -e -p -t "$1" -S "$2" -E "$2"; }

# wait_until NAME WHAT TEST...: polls until the test passes, 10 s at most.
wait_until() {
  local name=$1 what=$2
  shift 2
  local i
  for ((i = 0; i < 200; i++)); do
    if "$@"; then return 0; fi
    if [ -s "$tmp/$name.status" ] && [ "$what" != "the end" ]; then
      screen_text "$name" >&2 || true
      die "$name ended (status $(cat "$tmp/$name.status")) before $what"
    fi
    sleep 0.05
  done
  screen_text "$name" >&2 || true
  die "$name: no $what within 10 s (the screen is above)"
}

shows() { screen_text "$1" | grep -qF -- "$2"; }
green_on() { row_codes "$1" "$2" | grep -q $'\e\\[32m'; }
green_moved() { green_on "$1" "$3" && ! green_on "$1" "$2"; }
ended() { [ -s "$tmp/$1.status" ]; }

# editor NAME TITLE HOME_ROW TARGET_ROW KEYS...: starts the editor, waits for
# the green cursor on its first cell (drawn after the whole screen), moves it
# with the keys to a cell on TARGET_ROW, captures the pane and leaves with
# CTRL+C, which saves nothing.
editor() {
  local name=$1 title=$2 home=$3 target=$4
  shift 4
  start "$name" "$build/$name"
  wait_until "$name" "title \"$title\"" shows "$name" "$title"
  wait_until "$name" "cursor on row $home" green_on "$name" "$home"
  local k
  for k in "$@"; do tm send-keys -t "$name" "$k"; done
  wait_until "$name" "cursor on row $target" green_moved "$name" "$home" "$target"
  tm capture-pane -e -p -t "$name" >"$tmp/$name.ansi"
  tm send-keys -t "$name" C-c
  wait_until "$name" "the end" ended "$name"
  local status
  status=$(cat "$tmp/$name.status")
  [ "$status" = 130 ] || die "$name: CTRL+C ended it with status $status, not 130"
  tm kill-session -t "$name"
}

# tiertab: the cursor on the absence threshold of grade 3.
editor tiertab "会員レベル設定データ編集" 5 8 Right Right Right Right Down Down Down
# cugtab: the cursor on the flag of row 3, column 5 (off the fixed diagonal).
editor cugtab "ＣＵＧフラグ設定データ編集" 2 5 Right Right Right Right Right Down Down Down

# tierrun: the last 25 lines of its report. The report ends with a line end, so
# they are the rows up to the last one written, reaching back into the history.
start tierrun faketime "$today 12:00:00" "$build/tierrun"
wait_until tierrun "the end" ended tierrun
status=$(cat "$tmp/tierrun.status")
[ "$status" = 0 ] || { screen_text tierrun >&2; die "tierrun ended with status $status"; }
last=$(screen_text tierrun | awk 'NF { n = NR - 1 } END { print n + 0 }')
shows tierrun "PCS$(printf '%05d' "$members")" || die "tierrun: the last member is not on the screen"
tm capture-pane -e -p -t tierrun -S $((last - 24)) -E "$last" >"$tmp/tierrun.ansi"
tm kill-session -t tierrun
if ! grep -q $'\e\\[33m' "$tmp/tierrun.ansi" || ! grep -q $'\e\\[31m' "$tmp/tierrun.ansi"; then
  die "tierrun: the last 25 lines have no promotion (yellow) or no demotion (red); try another seed"
fi

# ---- pictures ---------------------------------------------------------------

# browser OUTPUT ARGS...: one headless chromium run with a new empty profile,
# its stdout into OUTPUT. timeout gives it a process group of its own, which is
# ended afterwards so that no helper process of the browser lingers.
browser() {
  local output=$1
  shift
  local profile
  profile=$(mktemp -d "$tmp/profile.XXXXXX")
  local flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync "--user-data-dir=$profile" --hide-scrollbars)
  if [ "$(id -u)" = 0 ]; then flags+=(--no-sandbox); fi
  local status=0
  timeout -k 5 120 "$chromium" "${flags[@]}" "$@" >"$output" 2>"$tmp/chromium.log" </dev/null &
  chrome_pid=$!
  wait "$chrome_pid" || status=$?
  kill -TERM -- "-$chrome_pid" 2>/dev/null || true
  chrome_pid=
  remove_dir "$profile"
  if [ "$status" != 0 ]; then
    tail -n 20 "$tmp/chromium.log" >&2
    die "chromium failed (status $status): $*"
  fi
}

png_size() {
  python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print("%d,%d" % struct.unpack(">II", d[16:24]))' "$1"
}

for name in tierrun tiertab cugtab; do
  aha --black --stylesheet --no-header <"$tmp/$name.ansi" >"$tmp/$name.frag" || die "aha failed on $name"
  html=$work/$name.html
  size=$(python3 "$helper" page "$tmp/$name.frag" "$html" "$name")
  # The page measures its own grid; the dumped DOM carries the verdict.
  browser "$tmp/$name.dom" --dump-dom "file://$html"
  python3 "$helper" verify "$tmp/$name.dom" >/dev/null || die "$name: the picture's columns do not line up"
  png=$out/$name.png
  rm -f "$png"
  browser /dev/null "--screenshot=$png" "--window-size=$size" "file://$html"
  [ -s "$png" ] || die "$name: chromium wrote no picture"
  [ "$(png_size "$png")" = "$size" ] || die "$name: the picture is $(png_size "$png"), not $size"
done

for name in tierrun tiertab cugtab; do
  echo "$out/$name.png"
done
