#!/usr/bin/env bash
# The scripted misbehaving HTTP proxy (proxy_script.py) as a background peer.
#
#   tools/peers/proxy_script.sh start <dir> [port]   start it, wait until it answers
#   tools/peers/proxy_script.sh stop <dir>           stop it by the pid recorded in <dir>
#
# The port defaults to 18890 (fixed, below the kernel's range for outgoing connections); 0 lets
# the kernel choose. The port is written to <dir>/proxy_script.port, the pid to
# <dir>/proxy_script.pid, its output to <dir>/proxy_script.log. The behaviours are listed at the
# top of proxy_script.py.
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
  stop_pidfile "$dir/proxy_script.pid"
}

case "$cmd" in
  start)
    port=${3:-18890}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_server
    rm -f "$dir/proxy_script.port"
    "$python" "$here/proxy_script.py" --port "$port" --ignore-stdin \
      </dev/null >"$dir/proxy_script.out" 2>"$dir/proxy_script.log" &
    echo $! >"$dir/proxy_script.pid"
    for _ in $(seq 1 100); do
      if [ -s "$dir/proxy_script.out" ]; then
        chosen=$(head -n 1 "$dir/proxy_script.out")
        if [ -n "$chosen" ] && (exec 3<>"/dev/tcp/127.0.0.1/$chosen") 2>/dev/null; then
          echo "$chosen" >"$dir/proxy_script.port"
          exit 0
        fi
      fi
      kill -0 "$(cat "$dir/proxy_script.pid")" 2>/dev/null || break
      sleep 0.05
    done
    echo "proxy_script.sh: the scripted proxy did not start" >&2
    cat "$dir/proxy_script.log" >&2 || true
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
