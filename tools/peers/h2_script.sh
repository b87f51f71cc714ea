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
. "$(dirname "$0")/pidfile.sh"

usage() {
  echo "usage: $0 start <dir> [h2_port] [h1_port] | stop <dir>" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
python=${MORVEL_PYTHON:-/usr/bin/python3}

stop_server() {
  rm -f "$dir/h2_script.port" "$dir/h2_script_h1.port"
  stop_pidfile "$dir/h2_script.pid"
}

case "$cmd" in
  start)
    h2_port=${3:-18470}
    h1_port=${4:-18471}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_server
    if ! "$python" -c 'import h2' 2>/dev/null; then
      echo "h2_script.sh: $python has no h2 module (install python3-h2)" >&2
      exit 1
    fi
    "$python" "$here/h2_script.py" --port "$h2_port" --h1-port "$h1_port" --ignore-stdin \
      </dev/null >"$dir/h2_script.out" 2>"$dir/h2_script.log" &
    echo $! >"$dir/h2_script.pid"
    for _ in $(seq 1 100); do
      if [ -s "$dir/h2_script.out" ]; then
        read -r got_h2 got_h1 <"$dir/h2_script.out" || true
        if [ -n "${got_h1:-}" ] && (exec 3<>"/dev/tcp/127.0.0.1/$got_h2") 2>/dev/null &&
          (exec 3<>"/dev/tcp/127.0.0.1/$got_h1") 2>/dev/null; then
          echo "$got_h2" >"$dir/h2_script.port"
          echo "$got_h1" >"$dir/h2_script_h1.port"
          exit 0
        fi
      fi
      kill -0 "$(cat "$dir/h2_script.pid")" 2>/dev/null || break
      sleep 0.05
    done
    echo "h2_script.sh: the HTTP/2 script server did not start" >&2
    cat "$dir/h2_script.log" >&2 || true
    stop_server
    exit 1
    ;;
  stop)
    stop_server
    ;;
  *)
    usage
    ;;
esac
