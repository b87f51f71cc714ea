# Sourced by the peer scripts: starting and stopping a peer by the pid its start recorded.
#
#   stop_pidfile <pidfile>   SIGTERM, up to 5 s for it to go, then SIGKILL; removes the file.
#                            Nothing happens when the file is missing or the process is gone.
#   python_peer_start <script> <prefix> <dir> <ready> [args...]
#                            runs tools/peers/<script>.py with the args in the background, stdout
#                            in <dir>/<prefix>.out, stderr in <dir>/<prefix>.log, pid in
#                            <dir>/<prefix>.pid, and waits up to 5 s for `<ready> <dir>` to
#                            succeed (it checks the server answers and writes the port files).
#                            A peer of the same prefix still running is stopped first. On failure
#                            it prints the log, stops the process and returns 1.
#   first_port_ready <dir> <prefix>
#                            a <ready> for a server that prints its port on its first line: true
#                            once that port accepts a connection, and then <dir>/<prefix>.port
#                            holds it and <dir>/<prefix>.ipv6 says whether [::1] answers too.
#   record_ipv6 <dir> <prefix> <port>
#                            writes <dir>/<prefix>.ipv6: "yes" when [::1]:<port> accepts a
#                            connection, else "no". The tests read it to know whether an IPv6
#                            connect to the peer must succeed (helper-peers.R, peer_ipv6()).
#   peer_usage <text>        prints "usage: <script> <text>" and exits 2.
#   single_port_peer <script> <prefix> <default_port> <start|stop> <dir> [port]
#                            the whole command line of a peer that serves one port and prints it
#                            on its first line: start runs tools/peers/<script>.py --port <port>
#                            --ignore-stdin and writes <dir>/<prefix>.port and
#                            <dir>/<prefix>.ipv6; stop stops it.
stop_pidfile() {
  local pidfile=$1 pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  rm -f "$pidfile"
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

python_peer_start() {
  local script=$1 prefix=$2 dir=$3 ready=$4
  shift 4
  local here python
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  python=${MORVEL_PYTHON:-/usr/bin/python3}
  stop_pidfile "$dir/$prefix.pid"
  "$python" "$here/$script.py" "$@" </dev/null >"$dir/$prefix.out" 2>"$dir/$prefix.log" &
  echo $! >"$dir/$prefix.pid"
  for _ in $(seq 1 100); do
    "$ready" "$dir" && return 0
    kill -0 "$(cat "$dir/$prefix.pid")" 2>/dev/null || break
    sleep 0.05
  done
  echo "$script: the peer did not start" >&2
  cat "$dir/$prefix.log" >&2 || true
  stop_pidfile "$dir/$prefix.pid"
  return 1
}

# True when something accepts connections on 127.0.0.1:<port> (or on <address>:<port>).
port_answers() {
  [ -n "$1" ] && (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null
}

# Asked of the listener itself rather than of the machine: a peer may lack [::1] even where the
# machine has it, and the tests must then not demand an IPv6 connect.
record_ipv6() {
  local dir=$1 prefix=$2 port=$3 answer=no
  if port_answers "$port" ::1; then
    answer=yes
  fi
  echo "$answer" >"$dir/$prefix.ipv6"
}

first_port_ready() {
  local dir=$1 prefix=$2 chosen
  [ -s "$dir/$prefix.out" ] || return 1
  chosen=$(head -n 1 "$dir/$prefix.out")
  port_answers "$chosen" || return 1
  record_ipv6 "$dir" "$prefix" "$chosen"
  echo "$chosen" >"$dir/$prefix.port"
}

peer_usage() {
  echo "usage: $0 $1" >&2
  exit 2
}

single_port_peer() {
  local script=$1 prefix=$2 default_port=$3
  shift 3
  local usage_text="start <dir> [port] | stop <dir>"
  [ $# -ge 2 ] || peer_usage "$usage_text"
  local dir=$2
  case "$1" in
    start)
      mkdir -p "$dir"
      dir=$(cd "$dir" && pwd)
      rm -f "$dir/$prefix.port" "$dir/$prefix.ipv6"
      # shellcheck disable=SC2317  # called through python_peer_start
      ready() { first_port_ready "$1" "$prefix"; }
      python_peer_start "$script" "$prefix" "$dir" ready --port "${3:-$default_port}" --ignore-stdin
      ;;
    stop)
      stop_pidfile "$dir/$prefix.pid"
      ;;
    *)
      peer_usage "$usage_text"
      ;;
  esac
}
