#!/usr/bin/env bash
# nghttpd (Debian's nghttp2-server) on loopback: a second HTTP/2 server, independent of nginx.
#
#   tools/peers/nghttpd.sh start <dir> [tls_port] [cleartext_port]
#                                   generate the document root in <dir>, start two nghttpd
#                                   children (TLS with ALPN h2, and cleartext HTTP/2 by prior
#                                   knowledge), wait until both ports answer
#   tools/peers/nghttpd.sh stop <dir>
#                                   stop both by the pids recorded in <dir>
#
# Ports default to 18460 (TLS) and 18461 (cleartext): fixed and below 32768, so they never collide
# with the kernel's range for outgoing connections. Both listen on 127.0.0.1 only. The TLS server
# uses the "good" certificate of tools/peers/certs.sh (made here when <dir>/certs is incomplete);
# trust <dir>/certs/ca.pem. Port files: <dir>/nghttpd-tls.port and <dir>/nghttpd-h2c.port; pids in
# <dir>/nghttpd-tls.pid and <dir>/nghttpd-h2c.pid; logs in <dir>/nghttpd-*.log.
#
# What it serves, from <dir>/nghttpd-root:
#   /hello.txt          "hello from nghttpd\n"
#   /big.bin            4 MiB of random bytes (its MD5 in /big.bin.md5)
#   /huge.bin           100 MiB of zero bytes (a sparse file, made with truncate)
#   anything missing    404
# Every response that has a body ends with the trailer field "x-trailer-check: done". A POST or
# PUT is answered with the uploaded bytes as the body (nghttpd's --echo-upload), so a request body
# can be compared byte for byte.
set -euo pipefail
. "$(dirname "$0")/peer_lib.sh"

usage() {
  echo "usage: $0 start <dir> [tls_port] [cleartext_port] | stop <dir>" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
nghttpd_bin=${NGHTTPD_BIN:-/usr/sbin/nghttpd}
here=$(cd "$(dirname "$0")" && pwd)

port_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

stop_one() {
  rm -f "$dir/nghttpd-$1.port"
  stop_pidfile "$dir/nghttpd-$1.pid"
}

make_root() {
  local root=$1
  mkdir -p "$root"
  printf 'hello from nghttpd\n' >"$root/hello.txt"
  if [ ! -s "$root/big.bin" ] || [ "$(stat -c %s "$root/big.bin")" -ne 4194304 ]; then
    head -c 4194304 /dev/urandom >"$root/big.bin"
  fi
  md5sum "$root/big.bin" | cut -d' ' -f1 >"$root/big.bin.md5"
  rm -f "$root/huge.bin"
  truncate -s 104857600 "$root/huge.bin"
}

# start_one <name> <port> [--no-tls | <key> <certificate>]
start_one() {
  local name=$1 port=$2 opts=() files=()
  shift 2
  if [ "${1:-}" = --no-tls ]; then
    opts=(--no-tls)
  else
    files=("$@")
  fi
  "$nghttpd_bin" -a 127.0.0.1 -d "$dir/nghttpd-root" --echo-upload \
    --trailer 'x-trailer-check: done' "${opts[@]}" "$port" "${files[@]}" \
    </dev/null >"$dir/nghttpd-$name.log" 2>&1 &
  echo $! >"$dir/nghttpd-$name.pid"
}

# wait_one <name> <port>: the port file appears only once the server answers.
wait_one() {
  local name=$1 port=$2
  for _ in $(seq 1 100); do
    if port_answers "$port"; then
      echo "$port" >"$dir/nghttpd-$name.port"
      return 0
    fi
    kill -0 "$(cat "$dir/nghttpd-$name.pid")" 2>/dev/null || break
    sleep 0.05
  done
  echo "nghttpd.sh: nghttpd ($name) did not start on port $port" >&2
  cat "$dir/nghttpd-$name.log" >&2 2>/dev/null || true
  return 1
}

case "$cmd" in
  start)
    tls_port=${3:-18460}
    h2c_port=${4:-18461}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_one tls
    stop_one h2c
    for p in "$tls_port" "$h2c_port"; do
      if port_answers "$p"; then
        echo "nghttpd.sh: port $p is already in use" >&2
        exit 1
      fi
    done
    bash "$here/certs.sh" "$dir"
    make_root "$dir/nghttpd-root"
    start_one tls "$tls_port" "$dir/certs/good.key" "$dir/certs/good.pem"
    start_one h2c "$h2c_port" --no-tls
    if ! wait_one tls "$tls_port" || ! wait_one h2c "$h2c_port"; then
      stop_one tls
      stop_one h2c
      exit 1
    fi
    ;;
  stop)
    stop_one tls
    stop_one h2c
    ;;
  *)
    usage
    ;;
esac
