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
. "$(dirname "$0")/peer_lib.sh"

single_port_peer script_server script 18090 "$@"
