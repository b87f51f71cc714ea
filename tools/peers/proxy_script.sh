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
. "$(dirname "$0")/peer_lib.sh"

single_port_peer proxy_script proxy_script 18890 "$@"
