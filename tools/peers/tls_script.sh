#!/usr/bin/env bash
# The scripted TLS server (tls_script.py) as a background peer for the R tests, answering HTTP by
# default (its http.test behaviour), so that a client connecting to 127.0.0.1 gets it.
#
#   tools/peers/tls_script.sh start <dir> [port]   start it, wait until it accepts
#   tools/peers/tls_script.sh stop <dir>           stop it by the pid recorded in <dir>
#
# The port defaults to 19310 (fixed, below the kernel's range for outgoing connections) and is
# written to <dir>/tls_script.port; the certificate is the "good" one of tools/peers/certs.sh in
# <dir>/certs (made here when incomplete). Pid in <dir>/tls_script.pid, output in
# <dir>/tls_script.log.
set -euo pipefail
. "$(dirname "$0")/peer_lib.sh"

usage_text="start <dir> [port] | stop <dir>"
[ $# -ge 2 ] || peer_usage "$usage_text"
dir=$2
ready() { first_port_ready "$1" tls_script; }

case "$1" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    rm -f "$dir/tls_script.port"
    bash "$(dirname "$0")/certs.sh" "$dir"
    python_peer_start tls_script tls_script "$dir" ready --port "${3:-19310}" --ignore-stdin \
      --default http.test --cert "$dir/certs/good.pem" --key "$dir/certs/good.key"
    ;;
  stop)
    stop_pidfile "$dir/tls_script.pid"
    rm -f "$dir/tls_script.port"
    ;;
  *)
    peer_usage "$usage_text"
    ;;
esac
