#!/usr/bin/env bash
# nginx on loopback as a conformance peer for the R tests and the demo.
#
#   tools/peers/nginx.sh start <dir> [port]   generate config and document root in <dir>, start
#                                             nginx as a child, wait until the port answers
#   tools/peers/nginx.sh stop <dir>           stop it by the pid recorded in <dir>
#
# The port defaults to 18080 (fixed and below 32768, so it never collides with the kernel's range
# for outgoing connections). nginx listens on 127.0.0.1 and, when the machine has IPv6 loopback,
# on [::1] at the same port. Everything nginx writes (pid, logs, temporary files) stays in <dir>;
# the port is written to <dir>/nginx.port and the document root is <dir>/nginx-root.
#
# What it serves:
#   /hello.txt          "hello from nginx\n" (Content-Length, keep-alive)
#   /big.bin            8 MiB of random bytes (its MD5 in /big.bin.md5)
#   /gzip/text.txt      about 256 KiB of text; gzip-encoded when the request accepts gzip
#                       (then sent chunked, without Content-Length)
#   /gzip/data.json     a small JSON document, gzip-encoded likewise
#   /chunked            chunked.txt sent with Transfer-Encoding: chunked and a trailer field
#                       "X-Trailer-Check: done" (add_trailer makes nginx drop Content-Length)
#   /redirect           301 to the absolute URL of /hello.txt
#   /r/1 -> /r/2 -> /hello.txt
#                       302 then 301, both with relative Location values
#   /r/303              303 to /hello.txt; /r/307 and /r/308 likewise with those codes
#   /loop               302 to itself
#   /empty              204
#   anything missing    404
#   /close/<file>       the same files with keepalive_timeout 0: every response says
#                       "Connection: close" and nginx closes after it
# HEAD works on all of them. Keep-alive allows 100000 requests per connection.
set -euo pipefail

usage() {
  echo "usage: $0 start <dir> [port] | stop <dir>" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
nginx_bin=${NGINX_BIN:-/usr/sbin/nginx}

port_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

stop_nginx() {
  local pidfile="$dir/nginx.child.pid" pid
  [ -f "$pidfile" ] || return 0
  pid=$(cat "$pidfile")
  rm -f "$pidfile"
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    # TERM is nginx's fast shutdown; the master takes its workers down with it.
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || return 0
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
}

make_root() {
  local root=$1
  mkdir -p "$root/gzip" "$root/close"
  printf 'hello from nginx\n' >"$root/hello.txt"
  if [ ! -s "$root/big.bin" ] || [ "$(stat -c %s "$root/big.bin")" -ne 8388608 ]; then
    head -c 8388608 /dev/urandom >"$root/big.bin"
  fi
  md5sum "$root/big.bin" | cut -d' ' -f1 >"$root/big.bin.md5"
  # Compressible but not trivially so: numbered lines.
  awk 'BEGIN { for (i = 1; i <= 4000; i++) printf "line %06d: the quick brown fox jumps over the lazy dog\n", i }' \
    >"$root/gzip/text.txt"
  printf '{"name":"morvel","items":[1,2,3],"text":"%s"}\n' \
    "$(printf 'compressible %.0s' $(seq 1 50))" >"$root/gzip/data.json"
  awk 'BEGIN { for (i = 1; i <= 2000; i++) printf "chunked line %05d\n", i }' >"$root/chunked.txt"
}

write_conf() {
  local conf=$1 port=$2 root=$3 v6=$4 user_line=""
  if [ "$(id -u)" -eq 0 ]; then
    # A root master would otherwise run its workers as nobody, who may not read <dir>.
    user_line="user root;"
  fi
  local listen6=""
  if [ "$v6" = 1 ]; then
    listen6="listen [::1]:$port;"
  fi
  cat >"$conf" <<EOF
$user_line
daemon off;
master_process on;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;

events {
  worker_connections 1024;
}

http {
  types {
    text/plain txt md5;
    application/json json;
    application/octet-stream bin;
  }
  default_type application/octet-stream;
  access_log $dir/nginx-access.log;
  client_body_temp_path $dir/nginx-tmp/client_body;
  proxy_temp_path $dir/nginx-tmp/proxy;
  fastcgi_temp_path $dir/nginx-tmp/fastcgi;
  uwsgi_temp_path $dir/nginx-tmp/uwsgi;
  scgi_temp_path $dir/nginx-tmp/scgi;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000;
  keepalive_timeout 60s;
  server_tokens off;

  server {
    listen 127.0.0.1:$port;
    $listen6
    server_name localhost;
    root $root;

    location / {
    }

    location /gzip/ {
      gzip on;
      gzip_min_length 1;
      gzip_types text/plain application/json;
      gzip_vary on;
    }

    location = /chunked {
      default_type text/plain;
      add_trailer X-Trailer-Check done;
      try_files /chunked.txt =404;
    }

    location = /redirect {
      return 301 /hello.txt;
    }

    location = /r/1 {
      absolute_redirect off;
      return 302 /r/2;
    }

    location = /r/2 {
      absolute_redirect off;
      return 301 /hello.txt;
    }

    location = /r/303 {
      absolute_redirect off;
      return 303 /hello.txt;
    }

    location = /r/307 {
      absolute_redirect off;
      return 307 /hello.txt;
    }

    location = /r/308 {
      absolute_redirect off;
      return 308 /hello.txt;
    }

    location = /loop {
      absolute_redirect off;
      return 302 /loop;
    }

    location = /empty {
      return 204;
    }

    location /close/ {
      keepalive_timeout 0;
      alias $root/;
    }
  }
}
EOF
}

case "$cmd" in
  start)
    port=${3:-18080}
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_nginx
    if port_answers "$port"; then
      echo "nginx.sh: port $port is already in use" >&2
      exit 1
    fi
    root="$dir/nginx-root"
    mkdir -p "$dir/nginx-tmp"
    make_root "$root"
    v6=0
    if grep -q '^00000000000000000000000000000001 ' /proc/net/if_inet6 2>/dev/null; then
      v6=1
    fi
    write_conf "$dir/nginx.conf" "$port" "$root" "$v6"
    "$nginx_bin" -t -q -p "$dir" -e "$dir/nginx-error.log" -c "$dir/nginx.conf" \
      >"$dir/nginx-check.log" 2>&1 || { cat "$dir/nginx-check.log" >&2; exit 1; }
    "$nginx_bin" -p "$dir" -e "$dir/nginx-error.log" -c "$dir/nginx.conf" \
      </dev/null >>"$dir/nginx-stdout.log" 2>&1 &
    echo $! >"$dir/nginx.child.pid"
    echo "$port" >"$dir/nginx.port"
    for _ in $(seq 1 100); do
      if port_answers "$port"; then
        exit 0
      fi
      if ! kill -0 "$(cat "$dir/nginx.child.pid")" 2>/dev/null; then
        break
      fi
      sleep 0.05
    done
    echo "nginx.sh: nginx did not start on port $port" >&2
    cat "$dir/nginx-error.log" >&2 2>/dev/null || true
    stop_nginx
    exit 1
    ;;
  stop)
    stop_nginx
    ;;
  *)
    usage
    ;;
esac
