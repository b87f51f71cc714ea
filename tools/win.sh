#!/usr/bin/env bash
# The Windows build: cross-compiles the platform layer and its tests with mingw-w64 into build/win
# and runs the test binary under wine, headless, in a throw-away wine prefix, with an openssl
# s_server on loopback for the TLS tests. Installs the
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
# The TLS tests' peer and certificates.
command -v openssl >/dev/null 2>&1 || missing+=(openssl)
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
peer=$(mktemp -d "${TMPDIR:-/tmp}/morvel-tlspeer.XXXXXX")
peer_pid=
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  # Only the processes this script started: the TLS peer by its pid, the wineserver of this
  # prefix.
  if [ -n "$peer_pid" ]; then kill "$peer_pid" >/dev/null 2>&1 || true; fi
  WINEPREFIX="$prefix" timeout 20 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix" "$peer"
}
trap cleanup EXIT

# The TLS peer of the Schannel tests: openssl s_server on loopback with a certificate made here,
# serving the files of its folder (-WWW) over TLS 1.2 with ALPN h2 and http/1.1 offered. The
# tests find it through MORVEL_TLS_PEER_PORT and skip when it is not set.
echo "== TLS peer (openssl s_server)"
openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$peer/key.pem" -out "$peer/cert.pem" >"$peer/req.log" 2>&1 || { cat "$peer/req.log"; exit 1; }
# 5000 numbered lines of 8 bytes; the tests rebuild the same text to compare.
awk 'BEGIN { for (i = 0; i < 5000; i++) printf "%07d\n", i }' >"$peer/lines.txt"
(cd "$peer" && exec openssl s_server -accept 127.0.0.1:0 -cert cert.pem -key key.pem \
  -no-CAfile -no-CApath -no-CAstore -tls1_2 -alpn h2,http/1.1 -WWW >server.log 2>&1) &
peer_pid=$!
peer_port=
for _ in $(seq 100); do
  peer_port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$peer/server.log")
  [ -n "$peer_port" ] && break
  sleep 0.1
done
[ -n "$peer_port" ] || { cat "$peer/server.log"; exit 1; }
export MORVEL_TLS_PEER_PORT="$peer_port"

echo "== wine prefix"
timeout 120 wineboot -i >"$dir.wineboot.log" 2>&1 || { cat "$dir.wineboot.log"; exit 1; }

echo "== tests under wine"
if timeout 300 "$wine64" "$dir/morvel_win_tests.exe" --gtest_color=no "$@" >"$dir.test.log" 2>&1; then
  grep -E '^\[==========\]|^\[  PASSED  \]|^\[  SKIPPED \]' "$dir.test.log"
else
  cat "$dir.test.log"
  exit 1
fi
