#!/usr/bin/env bash
# The Windows build: cross-compiles the platform layer and its tests with mingw-w64 into build/win
# and runs the test binary under wine, headless, in a throw-away wine prefix, with an openssl
# s_server on loopback for the TLS tests; builds the R package's morvel.dll on the way
# (tools/win_package.sh). Installs the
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
# The TLS tests' peers and certificates.
command -v openssl >/dev/null 2>&1 || missing+=(openssl)
[ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1 || missing+=(nginx-light)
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

# The R package's Windows build (configure.win's list) compiled against the static dependencies
# and linked into morvel.dll with nothing left unresolved (tools/win_package.sh).
bash tools/win_package.sh "$dir"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/morvel-wine.XXXXXX")
peer=$(mktemp -d "${TMPDIR:-/tmp}/morvel-tlspeer.XXXXXX")
peer_pid=
script_pid=
nginx_started=
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  # Only the processes this script started: the TLS peers by their pids, nginx by the pid in its
  # folder, the wineserver of this prefix.
  if [ -n "$peer_pid" ]; then kill "$peer_pid" >/dev/null 2>&1 || true; fi
  if [ -n "$script_pid" ]; then kill "$script_pid" >/dev/null 2>&1 || true; fi
  if [ -n "$nginx_started" ]; then bash tools/peers/nginx.sh stop "$peer" >/dev/null 2>&1 || true; fi
  WINEPREFIX="$prefix" timeout 20 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix" "$peer"
}
trap cleanup EXIT

# port_from <file> <sed script> [<log>]: waits up to 10 s for a peer to write its port into file
# (the sed script prints it); prints the port, or the log (the file itself by default) and fails.
port_from() {
  local port=
  for _ in $(seq 100); do
    port=$(sed -n "$2" "$1" 2>/dev/null)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "${3:-$1}" >&2; return 1; }
  printf '%s' "$port"
}

# The test certificates (tools/peers/certs.sh); the verification tests read them through wine's
# Z: drive, which maps the Unix root.
echo "== test certificates"
bash tools/peers/certs.sh "$peer" >"$peer/certs.log" 2>&1 || { cat "$peer/certs.log"; exit 1; }
export MORVEL_TLS_CERT_DIR="Z:$peer/certs"

# The TLS peer of the Schannel tests: openssl s_server on loopback with the test CA's good leaf
# (sent alone, as the chain the tests expect), serving the files of its folder (-WWW) over TLS 1.2
# with ALPN h2 and http/1.1 offered. The tests find it through MORVEL_TLS_PEER_PORT and skip when
# it is not set.
echo "== TLS peer (openssl s_server)"
# 5000 numbered lines of 8 bytes; the tests rebuild the same text to compare.
awk 'BEGIN { for (i = 0; i < 5000; i++) printf "%07d\n", i }' >"$peer/lines.txt"
(cd "$peer" && exec openssl s_server -accept 127.0.0.1:0 -cert certs/good.pem -key certs/good.key \
  -no-CAfile -no-CApath -no-CAstore -tls1_2 -alpn h2,http/1.1 -WWW >server.log 2>&1) &
peer_pid=$!
# (An assignment alone, so that a peer that never answers fails the script.)
MORVEL_TLS_PEER_PORT=$(port_from "$peer/server.log" 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p')
export MORVEL_TLS_PEER_PORT

# The TLS server that misbehaves on purpose (tools/peers/tls_script.py), for the session's
# buffering rules; the tests find it through MORVEL_TLS_SCRIPT_PORT.
echo "== scripted TLS peer"
/usr/bin/python3 tools/peers/tls_script.py --cert "$peer/certs/good.pem" --key "$peer/certs/good.key" \
  --ignore-stdin >"$peer/tls_script.port" 2>"$peer/tls_script.log" &
script_pid=$!
MORVEL_TLS_SCRIPT_PORT=$(port_from "$peer/tls_script.port" '1s/^\([0-9][0-9]*\)$/\1/p' \
  "$peer/tls_script.log")
export MORVEL_TLS_SCRIPT_PORT

# nginx with one TLS port per test certificate, on ports of its own (plain 18380, TLS from
# 18743) so that it never meets the other test peers. Each port is passed as
# MORVEL_NGINX_TLS_<NAME>, the name upper-cased with "-" as "_" (MORVEL_NGINX_TLS_GOOD, ...).
echo "== nginx TLS peers"
nginx_started=1
bash tools/peers/nginx.sh start "$peer" 18380 18743 >"$peer/nginx-start.log" 2>&1 \
  || { cat "$peer/nginx-start.log"; exit 1; }
while IFS='=' read -r name port; do
  [ -n "$name" ] || continue
  name=$(printf '%s' "$name" | tr 'a-z-' 'A-Z_')
  export "MORVEL_NGINX_TLS_$name=$port"
done <"$peer/nginx-tls.ports"
# The test CA's revocation list, where the revoked and unrevoked leaves say it is.
cp "$peer/certs/ca.crl" "$peer/nginx-root/ca.crl"
export MORVEL_TLS_CRL_SERVED=1

echo "== wine prefix"
timeout 120 wineboot -i >"$dir.wineboot.log" 2>&1 || { cat "$dir.wineboot.log"; exit 1; }

# morvel.dll beside an R.dll of stubs (tools/win_package.sh made both): it must load, with every
# import found (wine would bind a missing one to a stub that only fails when called, and say so
# on its module channel), and have R_init_morvel.
echo "== morvel.dll loads under wine"
load_log=$(cd "$dir/package/load" && WINEDEBUG=warn+module timeout 60 "$wine64" load_morvel.exe 2>&1) ||
  { echo "$load_log"; exit 1; }
if grep 'No implementation for' <<<"$load_log"; then exit 1; fi
grep '^morvel.dll' <<<"$load_log"

echo "== tests under wine"
if timeout 300 "$wine64" "$dir/morvel_win_tests.exe" --gtest_color=no "$@" >"$dir.test.log" 2>&1; then
  grep -E '^\[==========\]|^\[  PASSED  \]|^\[  SKIPPED \]' "$dir.test.log"
else
  cat "$dir.test.log"
  exit 1
fi
