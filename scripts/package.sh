#!/usr/bin/env bash
# Builds a Release tree with Debian's build flags (dpkg-buildflags, every
# hardening feature on), makes the Debian package with cpack, checks it with
# lintian (any error or warning fails the script) and tries it out.
# As root the package is installed with dpkg, the three tools answer from
# /usr/bin (and tierrun runs on a sample board), man finds their pages, and the
# package is removed again, also when a step fails. Not as root, or when this
# machine already has a tierboard package or tools of that name in /usr/bin
# (they are left alone), the package is unpacked into a scratch root instead
# and the same checks run there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" package
build="${TIER_PKG_BUILD_DIR:-$root/build-deb}"
# The flags as a Debian package build would have them; CMake reads no
# CPPFLAGS, so they go with the compiler flags. Given on every configure, they
# replace whatever an earlier one left in the cache.
eval "$(cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# The package installs under /usr, so the tools look for their catalogues there.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build "$build" -j

version=$(sed -n 's/^project(tierboard VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
tools=(tierrun tiertab cugtab)
out="$build/deb"
rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out")
deb=$(echo "$out"/tierboard_"$version"-*_*.deb)
[ -f "$deb" ] || { echo "package.sh: no tierboard_${version}-*_*.deb in $out" >&2; exit 1; }
dpkg-deb -f "$deb" Package Version Architecture Maintainer Depends

# Debian's policy checks: the tags are shown (informational ones too), and an
# error or a warning fails the script. (With --show-overrides lintian counts
# the overridden tag as a failure, so the override is not shown.)
echo "lintian $deb:"
if ! lintian --fail-on error,warning --display-info "$deb"; then
  echo "package.sh: lintian reports an error or a warning on $deb" >&2
  exit 1
fi
echo "lintian: no error, no warning"

# dpkg, waiting (up to two minutes) while apt-get or another dpkg holds its lock.
dpkg_waiting() {
  local tries=0 err
  until err=$(dpkg "$@" 2>&1 >/dev/null); do
    case "$err" in
      *"locked by another process"*) ;;
      *) echo "$err" >&2; return 1 ;;
    esac
    tries=$((tries + 1))
    [ "$tries" -lt 60 ] || { echo "$err" >&2; return 1; }
    sleep 2
  done
}

scratch=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    dpkg_waiting -r tierboard || echo "package.sh: dpkg -r tierboard failed" >&2
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

# The tools in directory $1 answer --version with the project version, and the
# batch runs on a sample board.
check_tools() {
  local bin=$1 tool got
  for tool in "${tools[@]}"; do
    got=$("$bin/$tool" --version)
    [ "$got" = "$tool $version" ] || fail "$bin/$tool --version says '$got', not '$tool $version'"
    echo "$bin/$tool --version: $got"
  done
  rm -rf "$scratch/board"
  "$build/mkboard" "$scratch/board" --members 50 --seed 1 >/dev/null
  (cd "$scratch/board" && LC_ALL=C.UTF-8 "$bin/tierrun" >/dev/null) || fail "$bin/tierrun failed on a sample board"
  echo "$bin/tierrun ran on a sample board"
}

# man, searching the given manual tree (or the system's), finds each page there.
# Every match is asked for, not only the first: the system's search puts
# /usr/local/share/man before /usr/share/man, so the page of an earlier
# "cmake --install" into /usr/local would otherwise hide the package's own.
check_pages() {
  local tool pages want
  for tool in "${tools[@]}"; do
    want="${1:-/usr/share/man}/man1/$tool.1.gz"
    pages=$(man ${1:+-M "$1"} -aw "$tool") || fail "man finds no page for $tool"
    grep -qxF "$want" <<<"$pages" || fail "man -aw $tool gives $(echo $pages), not $want"
    echo "man -aw $tool: $want"
    if [ "$(head -n 1 <<<"$pages")" != "$want" ]; then
      echo "package.sh: man shows $(head -n 1 <<<"$pages") first (an earlier cmake --install?" \
        "README says how to remove one)"
    fi
  done
}

# The package carries the Japanese catalogue and pages, and the tools look for
# the catalogue where the package puts it.
check_japanese() {
  local listing tool
  listing=$(dpkg-deb -c "$deb")
  grep -q " \./usr/share/locale/ja/LC_MESSAGES/tierboard\.mo$" <<<"$listing" || fail "no Japanese catalogue in $deb"
  for tool in "${tools[@]}"; do
    grep -q " \./usr/share/man/ja/man1/$tool\.1\.gz$" <<<"$listing" || fail "no Japanese page for $tool in $deb"
    grep -qaF /usr/share/locale "$1/$tool" || fail "$1/$tool does not look for its catalogue in /usr/share/locale"
  done
  echo "package.sh: the Japanese catalogue and pages are in the package"
}

# Whether dpkg on this machine leaves the manual pages out (path-exclude, as
# slimmed-down images have it).
man_excluded() {
  cat /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/* 2>/dev/null | grep -q '^path-exclude[= ]*/usr/share/man/'
}

install_here=0
if [ "$(id -u)" = 0 ]; then
  install_here=1
  if dpkg-query -W -f='${Status}\n' tierboard 2>/dev/null | grep -q ' installed$'; then
    echo "package.sh: a tierboard package is installed already; it is left alone"
    install_here=0
  fi
  for tool in "${tools[@]}"; do
    if [ -e "/usr/bin/$tool" ] && [ "$install_here" = 1 ]; then
      echo "package.sh: /usr/bin/$tool exists already; it is left alone"
      install_here=0
    fi
  done
fi

if [ "$install_here" = 1 ]; then
  installed=1
  dpkg_waiting -i "$deb"
  check_tools /usr/bin
  check_japanese /usr/bin
  if [ -e /usr/share/man/man1/tierrun.1.gz ] || ! man_excluded; then
    check_pages ""
  else
    echo "package.sh: dpkg here leaves out /usr/share/man; the pages are checked in the package instead"
    listing=$(dpkg-deb -c "$deb")
    for tool in "${tools[@]}"; do
      grep -q " \./usr/share/man/man1/$tool\.1\.gz$" <<<"$listing" || fail "no page for $tool in $deb"
    done
  fi
  dpkg_waiting -r tierboard
  installed=0
  for tool in "${tools[@]}"; do
    [ ! -e "/usr/bin/$tool" ] || fail "/usr/bin/$tool is still there after dpkg -r"
  done
  echo "package.sh: $deb installed, tried and removed"
else
  dpkg-deb -x "$deb" "$scratch/root"
  check_tools "$scratch/root/usr/bin"
  check_japanese "$scratch/root/usr/bin"
  check_pages "$scratch/root/usr/share/man"
  echo "package.sh: $deb unpacked and tried in a scratch root"
fi
