#!/usr/bin/env bash
# The stalling listeners (rel_stall.py) as a background peer, for the interrupt and download
# durability tests.
#
#   tools/peers/rel_stall.sh start <dir> [silent_port] [backlog_port] [trickle_port]
#                                  start them, wait until both are ready
#   tools/peers/rel_stall.sh stop <dir>
#                                  stop them by the pid recorded in <dir>
#
# Ports default to 18095 (silent: accepts and never writes), 18096 (backlog: a full accept
# queue, so a connect never completes) and 18097 (trickle: a slow HTTP body of known content);
# fixed, below the kernel's range for outgoing connections. Port files: <dir>/rel_silent.port,
# <dir>/rel_backlog.port and <dir>/rel_trickle.port; the pid in <dir>/rel_stall.pid, the output
# in <dir>/rel_stall.log.
set -euo pipefail
. "$(dirname "$0")/peer_lib.sh"

usage_text="start <dir> [silent_port] [backlog_port] [trickle_port] | stop <dir>"
[ $# -ge 2 ] || peer_usage "$usage_text"
dir=$2
port_files() { echo "$1/rel_silent.port" "$1/rel_backlog.port" "$1/rel_trickle.port"; }

# The server prints one name=port line per listener once it is ready; filling the backlog takes
# one connect timeout (0.3 s) after the listeners are up.
ready() {
  [ "$(grep -c '=' "$1/rel_stall.out" 2>/dev/null || true)" = 3 ] || return 1
  local name
  for name in silent backlog trickle; do
    sed -n "s/^$name=//p" "$1/rel_stall.out" >"$1/rel_$name.port"
  done
}

case "$1" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    # shellcheck disable=SC2046
    rm -f $(port_files "$dir")
    python_peer_start rel_stall rel_stall "$dir" ready --silent-port "${3:-18095}" \
      --backlog-port "${4:-18096}" --trickle-port "${5:-18097}"
    ;;
  stop)
    stop_pidfile "$dir/rel_stall.pid"
    # shellcheck disable=SC2046
    rm -f $(port_files "$dir")
    ;;
  *)
    peer_usage "$usage_text"
    ;;
esac
