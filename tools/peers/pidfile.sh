# Sourced by the peer scripts: stops a peer by the pid its start recorded.
#
#   stop_pidfile <pidfile>   SIGTERM, up to 5 s for it to go, then SIGKILL; removes the file.
#                            Nothing happens when the file is missing or the process is gone.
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
