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
# the port is written to <dir>/nginx.port, whether [::1] answers to <dir>/nginx.ipv6 ("yes" or
# "no"), and the document root is <dir>/nginx-root.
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
#   /to-plain           302 to /hello.txt on the plain port (from a TLS port: a downgrade)
#   anything missing    404
#   /close/<file>       the same files with keepalive_timeout 0: every response says
#                       "Connection: close" and nginx closes after it
# HEAD works on all of them. Keep-alive allows 100000 requests per connection.
#
# TLS servers (start <dir> [port] [tls_base]): the same locations over TLS, one port per case,
# at tls_base + offset. tls_base defaults to 18443 when the plain port is the default 18080, and
# to "off" (no TLS servers) for any other plain port, so a second nginx (the demo's) never
# collides with the test one; pass a base explicitly to get TLS servers there too. The
# certificates come from tools/peers/certs.sh (run here when <dir>/certs is incomplete); trust
# <dir>/certs/ca.pem. Every TLS server has session tickets and the session cache off, so each
# connection makes a full handshake. The port map is written to <dir>/nginx-tls.ports as
# name=port lines:
#   +0  good              good certificate; 127.0.0.1 and [::1]; TLS 1.2 and 1.3
#   +1  expired           +2 not-yet-valid     +3 other-host        +4 self-signed
#   +5  cn-only           +6 ip-not-in-san     +7 client-auth-eku   +8 unknown-ca
#                         (127.0.0.1 only, so "localhost" also exercises the IPv4 fallback;
#                         certificate contents are described in certs.sh)
#   +9  tls12             good certificate, TLS 1.2 only
#   +10 tls13             good certificate, TLS 1.3 only
#   +11 h2                good certificate, ALPN offers h2 and http/1.1
#   +12 h2c               cleartext HTTP/2 by prior knowledge (no TLS, no HTTP/1.1), sendfile off
#                         (nginx 1.22 otherwise delays each such response by about 40 ms)
#   +13 mtls              good certificate; asks for a client certificate issued by ca.pem and
#                         refuses requests without one (400); /client-dn answers the verdict and
#                         the client's subject
# On the TLS ports /redirect answers with an https URL to the same port.
set -euo pipefail
. "$(dirname "$0")/peer_lib.sh"

usage() {
  echo "usage: $0 start <dir> [port] [tls_base|off] | stop <dir>" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
nginx_bin=${NGINX_BIN:-/usr/sbin/nginx}
here=$(cd "$(dirname "$0")" && pwd)

# name offset, in the order of the port map above.
tls_kinds=(good expired not-yet-valid other-host self-signed cn-only ip-not-in-san
  client-auth-eku unknown-ca tls12 tls13 h2 h2c mtls)

# TERM is nginx's fast shutdown; the master takes its workers down with it.
stop_nginx() {
  stop_pidfile "$dir/nginx.child.pid"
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

# The locations every server (plain and TLS) serves, for the document root $1.
locations() {
  local root=$1
  cat <<EOF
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

    location = /client-dn {
      default_type text/plain;
      return 200 "\$ssl_client_verify \$ssl_client_s_dn";
    }

    location = /to-plain {
      return 302 http://127.0.0.1:${PLAIN_PORT}/hello.txt;
    }

    location /close/ {
      keepalive_timeout 0;
      alias $root/;
    }
EOF
}

# One TLS server block: tls_server <port> <kind> <cert name> <protocols> <listen options> [v6]
# [extra directives]
tls_server() {
  local port=$1 kind=$2 cert=$3 protocols=$4 opts=$5 v6=${6:-0} extra=${7:-} listen6=""
  if [ "$v6" = 1 ]; then
    listen6="listen [::1]:$port $opts;"
  fi
  cat <<EOF

  # $kind
  server {
    listen 127.0.0.1:$port $opts;
    $listen6
    server_name localhost;
    root $root;
    ssl_certificate $dir/certs/$cert.pem;
    ssl_certificate_key $dir/certs/$cert.key;
    ssl_protocols $protocols;
    ssl_session_tickets off;
    ssl_session_cache off;
    $extra

$(locations "$root")
  }
EOF
}

# The TLS and HTTP/2 servers from base port $1; also writes the port map.
tls_servers() {
  local base=$1 v6=$2 i=0 kind port map=""
  for kind in "${tls_kinds[@]}"; do
    port=$((base + i))
    i=$((i + 1))
    map+="$kind=$port"$'\n'
    case "$kind" in
      good) tls_server "$port" "$kind" good "TLSv1.2 TLSv1.3" ssl "$v6" ;;
      tls12) tls_server "$port" "$kind" good "TLSv1.2" ssl ;;
      tls13) tls_server "$port" "$kind" good "TLSv1.3" ssl ;;
      h2) tls_server "$port" "$kind" good "TLSv1.2 TLSv1.3" "ssl http2" ;;
      mtls)
        tls_server "$port" "$kind" good "TLSv1.2 TLSv1.3" ssl 0 \
          "ssl_verify_client on; ssl_client_certificate $dir/certs/ca.pem;"
        ;;
      h2c)
        cat <<EOF

  # h2c: HTTP/2 by prior knowledge
  server {
    listen 127.0.0.1:$port http2;
    server_name localhost;
    root $root;
    sendfile off;

$(locations "$root")
  }
EOF
        ;;
      *) tls_server "$port" "$kind" "$kind" "TLSv1.2 TLSv1.3" ssl ;;
    esac
  done
  printf '%s' "$map" >"$dir/nginx-tls.ports.new"
}

write_conf() {
  local conf=$1 port=$2 root=$3 v6=$4 tls_base=$5 user_line="" tls=""
  if [ "$(id -u)" -eq 0 ]; then
    # A root master would otherwise run its workers as nobody, who may not read <dir>.
    user_line="user root;"
  fi
  local listen6=""
  if [ "$v6" = 1 ]; then
    listen6="listen [::1]:$port;"
  fi
  if [ "$tls_base" != off ]; then
    tls=$(tls_servers "$tls_base" "$v6")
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

$(locations "$root")
  }$tls
}
EOF
}

case "$cmd" in
  start)
    port=${3:-18080}
    PLAIN_PORT=$port  # where /to-plain points: a redirect to plain HTTP on any server
    if [ "$port" = 18080 ]; then
      tls_base=${4:-18443}
    else
      tls_base=${4:-off}
    fi
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_nginx
    rm -f "$dir/nginx-tls.ports" "$dir/nginx-tls.ports.new" "$dir/nginx.ipv6"
    check_ports=("$port")
    if [ "$tls_base" != off ]; then
      for i in "${!tls_kinds[@]}"; do
        check_ports+=($((tls_base + i)))
      done
      bash "$here/certs.sh" "$dir"
    fi
    for p in "${check_ports[@]}"; do
      if port_answers "$p"; then
        echo "nginx.sh: port $p is already in use" >&2
        exit 1
      fi
    done
    root="$dir/nginx-root"
    mkdir -p "$dir/nginx-tmp"
    make_root "$root"
    v6=0
    if grep -q '^00000000000000000000000000000001 ' /proc/net/if_inet6 2>/dev/null; then
      v6=1
    fi
    write_conf "$dir/nginx.conf" "$port" "$root" "$v6" "$tls_base"
    "$nginx_bin" -t -q -p "$dir" -e "$dir/nginx-error.log" -c "$dir/nginx.conf" \
      >"$dir/nginx-check.log" 2>&1 || { cat "$dir/nginx-check.log" >&2; exit 1; }
    "$nginx_bin" -p "$dir" -e "$dir/nginx-error.log" -c "$dir/nginx.conf" \
      </dev/null >>"$dir/nginx-stdout.log" 2>&1 &
    echo $! >"$dir/nginx.child.pid"
    echo "$port" >"$dir/nginx.port"
    for _ in $(seq 1 100); do
      if port_answers "$port"; then
        record_ipv6 "$dir" nginx "$port"
        # nginx binds every listening socket before it accepts on any, so the plain port
        # answering means the TLS ports do too.
        if [ "$tls_base" != off ]; then
          mv "$dir/nginx-tls.ports.new" "$dir/nginx-tls.ports"
        fi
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
    rm -f "$dir/nginx-tls.ports" "$dir/nginx.ipv6"
    ;;
  *)
    usage
    ;;
esac
