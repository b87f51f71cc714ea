#!/usr/bin/env bash
# The scripted misbehaving HTTP server (script_server.py) as a background peer.
#
#   tools/peers/script_server.sh start <dir> [port]   start it, wait until it answers
#   tools/peers/script_server.sh stop <dir>           stop it by the pid recorded in <dir>
#
# The port defaults to 18090 (fixed, below the kernel's range for outgoing connections); 0 lets
# the kernel choose. The port is written to <dir>/script.port, the pid to <dir>/script.pid, the
# server's output to <dir>/script.log. The behaviours are listed at the top of script_server.py.
set -euo pipefail
. "$(dirname "$0")/pidfile.sh"

usage() {
  echo "usage: $0 start <dir> [port] | stop <dir>" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
here=$(cd "$(dirname "$0")" && pwd)
python=${MORVEL_PYTHON:-/usr/bin/python3}

stop_server() {
  stop_pidfile "$dir/script.pid"
}

case "$cmd" in
  start)
    port=${3:-18090}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_server
    rm -f "$dir/script.port"
    "$python" "$here/script_server.py" --port "$port" --ignore-stdin \
      </dev/null >"$dir/script.out" 2>"$dir/script.log" &
    echo $! >"$dir/script.pid"
    for _ in $(seq 1 100); do
      if [ -s "$dir/script.out" ]; then
        chosen=$(head -n 1 "$dir/script.out")
        if [ -n "$chosen" ] && (exec 3<>"/dev/tcp/127.0.0.1/$chosen") 2>/dev/null; then
          echo "$chosen" >"$dir/script.port"
          exit 0
        fi
      fi
      kill -0 "$(cat "$dir/script.pid")" 2>/dev/null || break
      sleep 0.05
    done
    echo "script_server.sh: the script server did not start" >&2
    cat "$dir/script.log" >&2 || true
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
