#!/usr/bin/env bash
# Makes sure the build and test tools are present ("deps.sh build": only what the
# build of the programs needs; "deps.sh package": the build and the Debian
# package step, lintian included; "deps.sh format": only clang-format, for
# scripts/check-format.sh; "deps.sh install NAME...": the packages another
# script found missing, such as scripts/screenshots.sh's). As root it installs
# what is missing with apt-get;
# otherwise it names the packages to install and fails. It is the one script
# that installs packages.
set -euo pipefail

if [ "${1:-}" = install ]; then
  shift
  exec "$(dirname "$0")/apt-install.sh" "$@"
fi

if [ "${1:-}" = format ]; then
  command -v clang-format >/dev/null && exit 0
  exec "$(dirname "$0")/apt-install.sh" clang-format
fi

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)  # tierrun reads the history's compressed rotations
# msgfmt builds the message catalogues (without it the tools speak English only).
command -v msgfmt >/dev/null || need+=(gettext)
if [ "${1:-}" != build ] && [ "${1:-}" != package ]; then
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  command -v python3 >/dev/null || need+=(python3)
  command -v tmux >/dev/null || need+=(tmux)
  command -v strace >/dev/null || need+=(strace)
  # setpriv runs the tools as another user in the shared-board tests.
  command -v setpriv >/dev/null || need+=(util-linux)
fi
if [ "${1:-}" != build ]; then
  # The Debian package (cpack asks dpkg-shlibdeps and file) and the manual pages:
  # for the package step and for the tests of the installed tree and the package.
  command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
  command -v file >/dev/null || need+=(file)
  command -v groff >/dev/null || need+=(groff-base)
  command -v man >/dev/null || need+=(man-db)
  command -v mandoc >/dev/null || need+=(mandoc)
  # The package's policy check, which package.sh runs on the .deb.
  command -v lintian >/dev/null || need+=(lintian)
fi
if [ "${TIER_NEED_CLANG:-0}" = 1 ]; then
  command -v clang++ >/dev/null || need+=(clang)
  compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || need+=(libclang-rt-dev)
fi
locale -a 2>/dev/null | grep -qi '^c\.utf-\?8$' || need+=(locales)
# The Japanese tests make their ja_JP locales (UTF-8, Shift-JIS, EUC-JP) with localedef
# from the locale sources and the charmaps, all in the package locales.
if [ "${1:-}" != build ]; then
  command -v localedef >/dev/null || need+=(locales)
  for f in locales/ja_JP charmaps/SHIFT_JIS.gz charmaps/EUC-JP.gz charmaps/UTF-8.gz; do
    [ -f "/usr/share/i18n/$f" ] || need+=(locales)
  done
fi

exec "$(dirname "$0")/apt-install.sh" "${need[@]}"
