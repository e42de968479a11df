#!/usr/bin/env bash
# Installs the Debian packages given as arguments: with apt-get as root,
# otherwise it names them and fails. Nothing to do without arguments.
set -euo pipefail
[ $# -gt 0 ] || exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  echo "installing: $*" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq "$@" >/dev/null
else
  echo "missing: please install $* (e.g. sudo apt-get install $*)" >&2
  exit 1
fi
