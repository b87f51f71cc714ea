#!/usr/bin/env bash
# Benchmark of morvel against the R curl package and a C load tool, all on loopback.
#
#   bash bench/run.sh [--quick] [--only <regex>] [--rounds <n>] [--keep]
#
#   --quick        2 rounds with short measurements: a smoke test of the whole harness
#   --only <re>    only the rows whose name matches the extended regular expression <re>
#   --rounds <n>   rounds of every row (default 5; 2 with --quick)
#   --keep         keep the work directory (nginx config, logs, raw results) after the run
#
# Installs what it needs when missing (Debian packages; morvel from this checkout when the
# installed copy is missing or older than the sources), starts a private nginx on ports 19080,
# 19081 and 19443, runs bench/driver.R and stops nginx by its pid on the way out. The table is
# printed and also written to bench/out/last.txt. bench/README.md explains the rows.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)

quick=0
only=""
rounds=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --only) only=${2:?--only needs a pattern}; shift ;;
    --rounds) rounds=${2:?--rounds needs a number}; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$rounds" ]; then
  rounds=$([ "$quick" = 1 ] && echo 2 || echo 5)
fi

# Fixed ports well away from the test peers (18xxx) and below the kernel's range for outgoing
# connections, so a client's own port never collides with a listener.
PORT_H1=19080      # HTTP/1.1, cleartext
PORT_H2C=19081     # HTTP/2 by prior knowledge, cleartext
PORT_TLS=19443     # TLS; ALPN offers h2 and http/1.1
PORT_TLS_RESUME=19444  # the same with session resumption (a session cache and tickets)
# nginx's echo module (Debian's libnginx-mod-http-echo), for the delayed responses.
echo_module=/usr/lib/nginx/modules/ngx_http_echo_module.so

# ---- what the run needs ----

apt_updated=0
apt_install() {
  if [ "$apt_updated" = 0 ]; then
    apt-get update -qq >/dev/null
    apt_updated=1
  fi
  echo "run.sh: installing $*" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

ensure_packages() {
  local missing=() pair cmd pkg
  # command:package; the package is installed only when its command is missing.
  for pair in wrk:wrk h2load:nghttp2-client nginx:nginx-light openssl:openssl curl:curl; do
    cmd=${pair%%:*}
    pkg=${pair#*:}
    if ! command -v "$cmd" >/dev/null 2>&1 && ! [ -x "/usr/sbin/$cmd" ]; then
      missing+=("$pkg")
    fi
  done
  if ! Rscript -e 'quit(status = !requireNamespace("curl", quietly = TRUE))' >/dev/null 2>&1; then
    missing+=(r-cran-curl)
  fi
  # The delayed responses of the parallel rows come from nginx's echo module.
  if ! [ -f "$echo_module" ]; then
    missing+=(libnginx-mod-http-echo)
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    apt_install "${missing[@]}"
  fi
}

# The installed morvel is stale when any package source is newer than its installed metadata.
ensure_morvel() {
  local lib meta
  lib=$(Rscript -e 'cat(system.file(package = "morvel"))' 2>/dev/null || true)
  meta="$lib/Meta/package.rds"
  if [ -n "$lib" ] && [ -f "$meta" ]; then
    local newer
    newer=$(cd "$repo" && find R src DESCRIPTION NAMESPACE configure -type f -newer "$meta" \
      ! -name '*.o' ! -name '*.so' ! -name Makevars 2>/dev/null | head -1)
    if [ -z "$newer" ]; then
      return 0
    fi
    echo "run.sh: installed morvel is older than $newer; reinstalling" >&2
  else
    echo "run.sh: morvel is not installed; installing from $repo" >&2
  fi
  bash "$repo/tools/install.sh" >&2
}

ensure_packages
ensure_morvel
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# ---- the server ----

work=$(mktemp -d /tmp/morvel-bench.XXXXXX)
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nginx_pid" 2>/dev/null || true
  fi
  if [ "$keep" = 1 ]; then
    echo "run.sh: work directory kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
for p in $PORT_H1 $PORT_H2C $PORT_TLS; do
  if port_answers "$p"; then
    echo "run.sh: port $p is already in use" >&2
    exit 1
  fi
done

bash "$repo/tools/peers/certs.sh" "$work"

root="$work/root"
mkdir -p "$root" "$work/tmp" "$work/dl"
head -c 100 /dev/urandom >"$root/f100.bin"
head -c 16384 /dev/urandom >"$root/f16k.bin"
head -c 1048576 /dev/urandom >"$root/f1m.bin"
head -c $((100 * 1048576)) /dev/urandom >"$root/f100m.bin"
# Text with some variety, so the compression ratio (about 4:1) is closer to real text than a
# repeated line would be; exactly 10 MiB, compressed once, so every client gets the same bytes.
awk -v size=$((10 * 1048576)) 'BEGIN {
  srand(7)
  for (i = 1; total < size; i++) {
    line = sprintf("%08d %s %d %.6f the quick brown fox jumps over the lazy dog", i,
                   (rand() < 0.5 ? "GET" : "POST"), int(rand() * 100000), rand())
    print line
    total += length(line) + 1
  }
}' >"$root/text10m.txt"
truncate -s $((10 * 1048576)) "$root/text10m.txt"
gzip -6 -k -n "$root/text10m.txt"

user_line=""
if [ "$(id -u)" -eq 0 ]; then
  # A root master would otherwise run its worker as nobody, who may not read the work directory.
  user_line="user root;"
fi

# Every port serves /delay50: 100 bytes like f100.bin (99 characters and echo's newline) after
# 50 ms on a timer, which does not hold nginx's one worker the way a sleep would.
cat >"$work/delay.conf" <<EOF
location = /delay50 {
  echo_sleep 0.05;
  echo $(printf '%099d' 0);
}
EOF

cat >"$work/nginx.conf" <<EOF
$user_line
load_module $echo_module;
daemon off;
master_process on;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events {
  worker_connections 4096;
}
http {
  types {
    application/octet-stream bin;
    text/plain txt;
  }
  default_type application/octet-stream;
  root $root;
  # What the run checks per measurement: protocol, TLS version, resumption, which connection and
  # how many requests it has carried, the encoding actually sent, and when each request ended and
  # how long it took (how many were in flight at once).
  log_format bench '\$server_port \$connection \$connection_requests \$server_protocol '
                   '\$ssl_protocol \$ssl_session_reused \$status \$body_bytes_sent '
                   '\$sent_http_content_encoding \$uri \$msec \$request_time';
  access_log $work/access.log bench;
  client_body_temp_path $work/tmp/client_body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  # Above the 100 streams the parallel HTTP/2 rows keep open on one connection.
  http2_max_concurrent_streams 128;
  server_tokens off;
  etag off;
  # Precompressed once: the gzip body is the same bytes for every client and costs nginx no CPU.
  gzip_static on;

  server {
    listen 127.0.0.1:$PORT_H1;
    server_name localhost;
    include $work/delay.conf;
  }

  server {
    listen 127.0.0.1:$PORT_H2C http2;
    server_name localhost;
    include $work/delay.conf;
    # nginx 1.22 delays each cleartext HTTP/2 response by about 40 ms when it uses sendfile.
    sendfile off;
  }

  server {
    listen 127.0.0.1:$PORT_TLS ssl http2;
    server_name localhost;
    include $work/delay.conf;
    ssl_certificate $work/certs/good.pem;
    ssl_certificate_key $work/certs/good.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    # No resumption: every new connection pays a full handshake, for every client alike.
    ssl_session_cache off;
    ssl_session_tickets off;
  }

  server {
    listen 127.0.0.1:$PORT_TLS_RESUME ssl http2;
    server_name localhost;
    include $work/delay.conf;
    ssl_certificate $work/certs/good.pem;
    ssl_certificate_key $work/certs/good.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    # Resumption for the *-new-resume rows: TLS 1.3 tickets (and TLS 1.2 IDs and tickets).
    ssl_session_cache shared:SSL:10m;
    ssl_session_tickets on;
    # Every connection ends after its one request (HTTP/1.1 Connection: close, HTTP/2 GOAWAY),
    # so each request of those rows connects anew whatever the client keeps.
    keepalive_requests 1;
  }
}
EOF

"$nginx_bin" -t -q -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" >"$work/nginx-check.log" 2>&1 ||
  { cat "$work/nginx-check.log" >&2; exit 1; }
"$nginx_bin" -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" </dev/null >>"$work/nginx-stdout.log" 2>&1 &
nginx_pid=$!
for _ in $(seq 1 100); do
  port_answers $PORT_H1 && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx-error.log" >&2; exit 1; }
  sleep 0.05
done
port_answers $PORT_H1 || { echo "run.sh: nginx did not start" >&2; exit 1; }

mkdir -p "$here/out"
export BENCH_WORK=$work BENCH_QUICK=$quick BENCH_ONLY=$only BENCH_ROUNDS=$rounds
export BENCH_PORT_H1=$PORT_H1 BENCH_PORT_H2C=$PORT_H2C BENCH_PORT_TLS=$PORT_TLS BENCH_PORT_TLS_RESUME=$PORT_TLS_RESUME
export BENCH_CA=$work/certs/ca.pem
export BENCH_CLIENT="$here/client.R" BENCH_OUT="$here/out"
# httr2 from CRAN, for the rows that run it (bench/httr2-lib.R), kept between runs.
export BENCH_HTTR2_LIB=${BENCH_HTTR2_LIB:-${XDG_CACHE_HOME:-$HOME/.cache}/morvel-bench/httr2-lib}
export BENCH_HTTR2_SETUP="$here/httr2-lib.R"
Rscript "$here/driver.R"
