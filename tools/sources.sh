#!/bin/sh
# Prints the library's sources for one build, one per line, relative to src/: the list in
# src/sources.txt with its comments and blank lines removed and the one naming rule for platform
# and backend files applied. Every build reads the list through this script.
#
#   sh tools/sources.sh posix|win [--engine]
#
# posix: leaves out the Windows files (names ending in _win, _schannel or _cryptoapi).
# win:   leaves out the others' counterparts (names ending in _posix or _openssl).
# --engine: leaves out init.cpp and binding/, the code that needs R, for the builds without R.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
list="$here/../src/sources.txt"

case "${1:-}" in
  posix) drop='_(win|schannel|cryptoapi)\.cpp$' ;;
  win) drop='_(posix|openssl)\.cpp$' ;;
  *) echo "usage: sh tools/sources.sh posix|win [--engine]" >&2; exit 2 ;;
esac
engine_only=0
if [ "${2:-}" = "--engine" ]; then engine_only=1; fi

sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$list" | grep -Ev "$drop" |
  if [ "$engine_only" = 1 ]; then grep -Ev '^(init\.cpp|binding/)'; else cat; fi
