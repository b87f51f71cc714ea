#!/usr/bin/env bash
# The Windows build: cross-compiles the whole library below the R binding with mingw-w64 into
# build/win (nghttp2, zlib and uriparser from tools/win_deps.sh), with the platform tests
# (tests/win) and the native engine suite (tests/native), and runs both under wine, headless, in
# a throw-away wine prefix, against loopback peers: openssl s_server, tools/peers/tls_script.py,
# nginx and tinyproxy; links the R package's morvel.dll on the way (tools/win_package.sh) and
# loads it under wine. Installs the toolchain and wine with apt-get when they are missing. Exits
# non-zero on any failure, and when a test skips for anything but a limit of wine.
#   bash tools/win.sh            build and run every test
#   bash tools/win.sh --gtest_filter='TcpWin.*'   arguments go to both test binaries
# The peers' fixed ports (nginx 18380 plain and TLS from 18743, tinyproxy 18392 and 18393) can be
# moved with MORVEL_WIN_NGINX_PORT, MORVEL_WIN_NGINX_TLS_BASE and MORVEL_WIN_PROXY_PORT, for two
# runs side by side.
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
[ -x /usr/bin/tinyproxy ] || missing+=(tinyproxy)
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -x /usr/lib/wine/wine64 ]; then wine64=/usr/lib/wine/wine64; else wine64=$(command -v wine64); fi

dir=build/win
mkdir -p "$dir"
nginx_port=${MORVEL_WIN_NGINX_PORT:-18380}
nginx_tls_base=${MORVEL_WIN_NGINX_TLS_BASE:-18743}
proxy_port=${MORVEL_WIN_PROXY_PORT:-18392}
# nghttp2, zlib and uriparser for mingw-w64, from the cache (built there the first time).
echo "== third-party libraries for Windows"
deps=$(bash tools/win_deps.sh | tail -n 1)
echo "using $deps"
echo "== cross build (mingw-w64) into $dir"
cmake -S win -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVEL_WIN_DEPS="$deps" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; exit 1; }

# The R package's Windows build (configure.win's list) compiled against the static dependencies
# and linked into morvel.dll with nothing left unresolved (tools/win_package.sh).
bash tools/win_package.sh "$dir"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/morvel-wine.XXXXXX")
peer=$(mktemp -d "${TMPDIR:-/tmp}/morvel-tlspeer.XXXXXX")
peer_pid=
script_pid=
nginx_started=
tinyproxy_started=
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  # Only the processes this script started: the TLS peers by their pids, nginx by the pid in its
  # folder, the wineserver of this prefix.
  if [ -n "$peer_pid" ]; then kill "$peer_pid" >/dev/null 2>&1 || true; fi
  if [ -n "$script_pid" ]; then kill "$script_pid" >/dev/null 2>&1 || true; fi
  if [ -n "$tinyproxy_started" ]; then bash tools/peers/tinyproxy.sh stop "$peer" >/dev/null 2>&1 || true; fi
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
MORVEL_CRL_URL="http://127.0.0.1:$nginx_port/ca.crl" bash tools/peers/certs.sh "$peer" >"$peer/certs.log" 2>&1 || { cat "$peer/certs.log"; exit 1; }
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
bash tools/peers/nginx.sh start "$peer" "$nginx_port" "$nginx_tls_base" >"$peer/nginx-start.log" 2>&1 \
  || { cat "$peer/nginx-start.log"; exit 1; }
while IFS='=' read -r name port; do
  [ -n "$name" ] || continue
  name=$(printf '%s' "$name" | tr 'a-z-' 'A-Z_')
  export "MORVEL_NGINX_TLS_$name=$port"
done <"$peer/nginx-tls.ports"
# The test CA's revocation list, where the revoked and unrevoked leaves say it is.
cp "$peer/certs/ca.crl" "$peer/nginx-root/ca.crl"
export MORVEL_TLS_CRL_SERVED=1
export MORVEL_NGINX_PLAIN=$nginx_port
# The native suite's nginx tests read the port map and the CA from the peers' folder, which wine
# sees through its Z: drive.
export MORVEL_PEERS_DIR="Z:$peer"

# tinyproxy as the real HTTP proxy, on ports of its own (18392 without credentials, 18393 with),
# tunnelling CONNECT to the nginx TLS ports of the map above.
echo "== tinyproxy"
tinyproxy_started=1
bash tools/peers/tinyproxy.sh start "$peer" "$proxy_port" >"$peer/tinyproxy-start.log" 2>&1 \
  || { cat "$peer/tinyproxy-start.log"; exit 1; }
MORVEL_TINYPROXY=$(cat "$peer/tinyproxy.port")
MORVEL_TINYPROXY_AUTH=$(cat "$peer/tinyproxy-auth.port")
export MORVEL_TINYPROXY MORVEL_TINYPROXY_AUTH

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

# run_suite <name> <exe> [gtest arguments...]: runs one test binary under wine into $dir.<name>.log
# (or, when <exe> is not a file, the command <exe> [arguments...] that runs it); prints gtest's
# summary, or the whole log and fails. A test may skip only for a limit of wine,
# which its message names ("wine: ..."); any other skip fails the run, as in tools/test.sh.
run_suite() {
  local name=$1 exe=$2 log="$dir.$1.log" run; shift 2
  if [ -f "$exe" ]; then run=("$wine64" "$exe" --gtest_color=no); else run=("$exe"); fi
  if ! timeout 600 "${run[@]}" "$@" >"$log" 2>&1; then
    cat "$log"
    echo "the $name tests failed under wine"
    return 1
  fi
  grep -E '^\[==========\]|^\[  PASSED  \]|^\[  SKIPPED \] [0-9]' "$log"
  # gtest prints a skip's message on the lines before its "[  SKIPPED ] Name (N ms)".
  local unexpected
  unexpected=$(awk '
    { sub(/\r$/, "") }
    /^\[ RUN      \]/ { msg = ""; next }
    /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
      name = $4
      print "skipped: " name " " msg > "/dev/stderr"
      if (msg !~ /^wine: /) print name
      next
    }
    !/^\[/ && !/: Skipped$/ && NF > 0 { msg = (msg == "" ? $0 : msg " " $0) }
  ' "$log")
  if [ -n "$unexpected" ]; then
    echo "these $name tests skipped for a reason other than a limit of wine: $unexpected"
    return 1
  fi
}

echo "== platform tests under wine"
run_suite platform "$dir/morvel_win_tests.exe" "$@"
echo "== native engine suite under wine"
# (ResolverSilent runs below, in namespaces of its own; a filter given to this script replaces
# this one.)
run_suite engine "$dir/morvel_win_engine_tests.exe" --gtest_filter='-ResolverSilent.*' "$@"

# Name resolution against a name server that never answers (ResolverSilent): wine asks the
# host's resolver, so the tests run in private mount and network namespaces (unshare -mn), where
# /etc/resolv.conf names 127.0.0.1 and the test's own silent server holds port 53. Wine makes
# its sockets in the wineserver, so the prefix's wineserver is stopped first and the run inside
# starts one of its own there. Needs root and unshare(1), as on Linux (tools/test.sh).
if [ $# -eq 0 ]; then
  echo "== resolver against a silent name server, under wine in namespaces of its own"
  if [ "$(id -u)" = 0 ] && unshare -mn true >/dev/null 2>&1; then
    printf 'nameserver 127.0.0.1\noptions timeout:10 attempts:2\n' >"$peer/resolv.conf"
    timeout 20 wineserver -k >/dev/null 2>&1 || true
    # shellcheck disable=SC2016
    run_suite silent-dns unshare -mn sh -c \
      'ip link set lo up && mount --bind "$0" /etc/resolv.conf && MORVEL_SILENT_DNS=1 exec "$@"' \
      "$peer/resolv.conf" "$wine64" "$dir/morvel_win_engine_tests.exe" --gtest_color=no \
      --gtest_filter='ResolverSilent.*'
    grep -q '^\[  PASSED  \] [1-9]' "$dir.silent-dns.log" || {
      echo "no ResolverSilent test ran under wine"
      exit 1
    }
  else
    echo "skipped: ResolverSilent.* (needs root and unshare(1))"
  fi
fi
