#!/usr/bin/env bash
# Two microsocks instances on loopback as real SOCKS5 proxies for the R tests.
#
#   tools/peers/socks.sh start <dir> [port]   start both as children, wait until both ports answer
#   tools/peers/socks.sh stop <dir>           stop both by the pids recorded in <dir>
#
#   port (default 18900)      no authentication
#   port + 1 (default 18901)  username/password authentication: user "socksuser", password
#                             "Socks-Pass_7"
# The ports are written to <dir>/socks.port and <dir>/socks-auth.port. Both listen on 127.0.0.1
# only; they connect on wherever a client asks, which the tests keep to loopback.
set -euo pipefail
. "$(dirname "$0")/peer_lib.sh"

[ $# -ge 2 ] || peer_usage "start <dir> [port] | stop <dir>"
cmd=$1
dir=$2
microsocks_bin=${MICROSOCKS_BIN:-/usr/bin/microsocks}
instances=(socks socks-auth)

stop_all() {
  local name
  for name in "${instances[@]}"; do
    stop_pidfile "$dir/$name.child.pid"
    rm -f "$dir/$name.port"
  done
}

case "$cmd" in
  start)
    port=${3:-18900}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_all
    for p in "$port" $((port + 1)); do
      if port_answers "$p"; then
        echo "socks.sh: port $p is already in use" >&2
        exit 1
      fi
    done
    "$microsocks_bin" -i 127.0.0.1 -p "$port" </dev/null >"$dir/socks.log" 2>&1 &
    echo $! >"$dir/socks.child.pid"
    "$microsocks_bin" -i 127.0.0.1 -p $((port + 1)) -u socksuser -P Socks-Pass_7 \
      </dev/null >"$dir/socks-auth.log" 2>&1 &
    echo $! >"$dir/socks-auth.child.pid"
    for _ in $(seq 1 100); do
      if port_answers "$port" && port_answers $((port + 1)); then
        echo "$port" >"$dir/socks.port"
        echo $((port + 1)) >"$dir/socks-auth.port"
        exit 0
      fi
      sleep 0.05
    done
    echo "socks.sh: microsocks did not start" >&2
    stop_all
    exit 1
    ;;
  stop)
    stop_all
    ;;
  *)
    peer_usage "start <dir> [port] | stop <dir>"
    ;;
esac
