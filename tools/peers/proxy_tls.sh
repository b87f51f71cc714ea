#!/usr/bin/env bash
# The scripted HTTP proxy (proxy_script.py) behind TLS: an https:// proxy for the R tests.
#
#   tools/peers/proxy_tls.sh start <dir> [port]   start it, wait until it answers
#   tools/peers/proxy_tls.sh stop <dir>           stop it by the pid recorded in <dir>
#
# The port defaults to 18891. It presents <dir>/certs/good.pem (made by certs.sh when missing:
# trust <dir>/certs/ca.pem, name "localhost" or 127.0.0.1). The port is written to
# <dir>/proxy_tls.port; the behaviours are those listed at the top of proxy_script.py.
set -euo pipefail
. "$(dirname "$0")/peer_lib.sh"

[ $# -ge 2 ] || peer_usage "start <dir> [port] | stop <dir>"
dir=$2
case "$1" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    bash "$(dirname "$0")/certs.sh" "$dir"
    rm -f "$dir/proxy_tls.port" "$dir/proxy_tls.ipv6"
    # shellcheck disable=SC2317  # called through python_peer_start
    ready() { first_port_ready "$1" proxy_tls; }
    python_peer_start proxy_script proxy_tls "$dir" ready --port "${3:-18891}" --ignore-stdin \
      --tls-cert "$dir/certs/good.pem" --tls-key "$dir/certs/good.key"
    ;;
  stop)
    stop_pidfile "$dir/proxy_tls.pid"
    ;;
  *)
    peer_usage "start <dir> [port] | stop <dir>"
    ;;
esac
