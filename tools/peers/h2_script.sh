#!/usr/bin/env bash
# The scripted HTTP/2 server (h2_script.py, with python3-h2) as a background peer.
#
#   tools/peers/h2_script.sh start <dir> [h2_port] [h1_port]   start it, wait until both answer
#   tools/peers/h2_script.sh stop <dir>                        stop it by the pid in <dir>
#
# Ports default to 18470 (cleartext HTTP/2 by prior knowledge) and 18471 (its small keep-alive
# HTTP/1.1 server for idle connections the server gives up); fixed and below the kernel's range
# for outgoing connections; 0 lets the kernel choose. The ports are written to
# <dir>/h2_script.port and <dir>/h2_script_h1.port, the pid to <dir>/h2_script.pid, the server's
# output to <dir>/h2_script.log. The behaviours are listed at the top of h2_script.py.
set -euo pipefail
. "$(dirname "$0")/peer_lib.sh"

usage_text="start <dir> [h2_port] [h1_port] | stop <dir>"
[ $# -ge 2 ] || peer_usage "$usage_text"
dir=$2
python=${MORVEL_PYTHON:-/usr/bin/python3}

# The server prints its two ports on one line.
ready() {
  local got_h2 got_h1
  [ -s "$1/h2_script.out" ] || return 1
  read -r got_h2 got_h1 <"$1/h2_script.out" || true
  port_answers "${got_h2:-}" && port_answers "${got_h1:-}" || return 1
  echo "$got_h2" >"$1/h2_script.port"
  echo "$got_h1" >"$1/h2_script_h1.port"
}

case "$1" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    rm -f "$dir/h2_script.port" "$dir/h2_script_h1.port"
    if ! "$python" -c 'import h2' 2>/dev/null; then
      echo "h2_script.sh: $python has no h2 module (install python3-h2)" >&2
      exit 1
    fi
    python_peer_start h2_script h2_script "$dir" ready --port "${3:-18470}" --h1-port "${4:-18471}" \
      --ignore-stdin
    ;;
  stop)
    rm -f "$dir/h2_script.port" "$dir/h2_script_h1.port"
    stop_pidfile "$dir/h2_script.pid"
    ;;
  *)
    peer_usage "$usage_text"
    ;;
esac
