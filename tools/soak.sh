#!/usr/bin/env bash
# Memory over time (tools/soak.R): 20000 mixed keep-alive requests from R through one pool, with
# the resident memory sampled every 1000; fails when it grows by more than 10 MiB after the
# warm-up of 2000 requests. A separate command, not part of tools/test.sh (it takes a minute or
# so and measures rather than checks behaviour).
#
#   tools/soak.sh [requests] [sample_every] [warmup] [tolerance_mib]
#
# Uses the morvel installed in R's library (tools/install.sh; R_LIBS is honoured). Peers: with
# MORVEL_PEERS_DIR and MORVEL_NGINX_PORT set (e.g. peers the developer already runs), those are
# used. Otherwise nginx is started here (tools/peers/nginx.sh, into a temporary directory) on its
# fixed ports 18080 and 18443-18455, and stopped at the end, so do not run this while
# tools/test.sh runs: both would claim those ports (or move this one's with
# MORVEL_SOAK_NGINX_PORT and MORVEL_SOAK_TLS_BASE, which takes 13 ports from there). Nothing may
# listen on 127.0.0.1 at MORVEL_SOAK_REFUSED_PORT (default 18099), the port whose refused
# connections are part of the mix.
set -euo pipefail
cd "$(dirname "$0")/.."

refused_port=${MORVEL_SOAK_REFUSED_PORT:-18099}
if (exec 3<>"/dev/tcp/127.0.0.1/$refused_port") 2>/dev/null; then
  echo "soak.sh: something listens on 127.0.0.1:$refused_port; set MORVEL_SOAK_REFUSED_PORT to a free port" >&2
  exit 2
fi
export MORVEL_SOAK_REFUSED_PORT=$refused_port

if [ -n "${MORVEL_PEERS_DIR:-}" ] && [ -n "${MORVEL_NGINX_PORT:-}" ]; then
  echo "soak.sh: using the running peers in $MORVEL_PEERS_DIR"
else
  peers_dir=$(mktemp -d "${TMPDIR:-/tmp}/morvel-soak.XXXXXX")
  stop_peers() {
    bash tools/peers/nginx.sh stop "$peers_dir" || true
    rm -rf "$peers_dir"
  }
  trap stop_peers EXIT
  trap 'exit 130' INT TERM
  bash tools/peers/nginx.sh start "$peers_dir" "${MORVEL_SOAK_NGINX_PORT:-18080}" \
    "${MORVEL_SOAK_TLS_BASE:-18443}"
  export MORVEL_PEERS_DIR=$peers_dir
  export MORVEL_NGINX_PORT=$(cat "$peers_dir/nginx.port")
fi

# The requests go to loopback only; a proxy named by the machine's environment must not carry them.
env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY \
  Rscript tools/soak.R "$@"
