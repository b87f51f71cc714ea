#!/usr/bin/env bash
# The Windows build: cross-compiles the platform layer and its tests with mingw-w64 into build/win
# and runs the test binary under wine, headless, in a throw-away wine prefix. Installs the
# toolchain and wine with apt-get when they are missing. Exits non-zero on any failure.
#   bash tools/win.sh            build and run every test
#   bash tools/win.sh --gtest_filter='TcpWin.*'   arguments go to the test binary
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || missing+=(mingw-w64)
[ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null 2>&1 || missing+=(wine64)
command -v wine >/dev/null 2>&1 || missing+=(wine)
# wine's Schannel loads GnuTLS at run time; it is only a recommended package of wine.
dpkg -s libgnutls30 >/dev/null 2>&1 || missing+=(libgnutls30)
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -x /usr/lib/wine/wine64 ]; then wine64=/usr/lib/wine/wine64; else wine64=$(command -v wine64); fi

dir=build/win
mkdir -p "$dir"
echo "== cross build (mingw-w64) into $dir"
cmake -S win -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; exit 1; }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/morvel-wine.XXXXXX")
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  # Only the wineserver of this prefix, which the runs below started.
  WINEPREFIX="$prefix" timeout 20 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT

echo "== wine prefix"
timeout 120 wineboot -i >"$dir.wineboot.log" 2>&1 || { cat "$dir.wineboot.log"; exit 1; }

echo "== tests under wine"
if timeout 300 "$wine64" "$dir/morvel_win_tests.exe" --gtest_color=no "$@" >"$dir.test.log" 2>&1; then
  grep -E '^\[==========\]|^\[  PASSED  \]|^\[  SKIPPED \]' "$dir.test.log"
else
  cat "$dir.test.log"
  exit 1
fi
