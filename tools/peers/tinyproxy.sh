#!/usr/bin/env bash
# Two tinyproxy instances on loopback as real HTTP proxies for the R tests and the demo.
#
#   tools/peers/tinyproxy.sh start <dir> [port]   write their configs into <dir>, start both as
#                                                 children, wait until both ports answer
#   tools/peers/tinyproxy.sh stop <dir>           stop both by the pids recorded in <dir>
#
#   port (default 18888)      no credentials
#   port + 1 (default 18889)  Basic authentication: user "proxyuser", password
#                             "Proxy-Pass.word_9". tinyproxy 1.11 accepts only letters, digits
#                             and "-", "." and "_" in BasicAuth user names and passwords, so
#                             credentials with ":", "@", "%" or "+" are tested against the
#                             scripted proxy (proxy_script.py), which echoes what it received.
# Ports are fixed and below the kernel's range for outgoing connections. The ports are written to
# <dir>/tinyproxy.port and <dir>/tinyproxy-auth.port; config, pid and log files stay in <dir>.
#
# Both listen on 127.0.0.1 only and accept clients from 127.0.0.1 only. They forward
# absolute-form requests and tunnel CONNECT to port 443, to the nginx TLS ports 18443-18455, and
# to the ports named in <dir>/nginx-tls.ports when that file exists (start nginx first when it
# runs on another base); CONNECT to any other port is answered with 403, which tests can use for
# a real refusal.
set -euo pipefail
. "$(dirname "$0")/peer_lib.sh"

usage() {
  echo "usage: $0 start <dir> [port] | stop <dir>" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
tinyproxy_bin=${TINYPROXY_BIN:-/usr/bin/tinyproxy}
instances=(tinyproxy tinyproxy-auth)
auth_user=proxyuser
auth_password=Proxy-Pass.word_9

port_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

stop_one() {
  stop_pidfile "$dir/$1.child.pid"
}

stop_all() {
  local name
  for name in "${instances[@]}"; do
    stop_one "$name"
    rm -f "$dir/$name.port"
  done
}

connect_ports() {
  {
    echo 443
    seq 18443 18455
    if [ -f "$dir/nginx-tls.ports" ]; then
      cut -d= -f2 "$dir/nginx-tls.ports"
    fi
  } | sort -n -u
}

# write_conf <name> <port> <with auth: 0|1>
write_conf() {
  local name=$1 port=$2 auth=$3 p
  {
    if [ "$(id -u)" -eq 0 ]; then
      # Without User/Group a root tinyproxy warns and keeps running as root; naming root keeps it
      # able to write its log and pid file in <dir> whoever owns that.
      echo "User root"
      echo "Group root"
    fi
    echo "Port $port"
    echo "Listen 127.0.0.1"
    echo "Timeout 60"
    echo "MaxClients 100"
    echo "LogFile \"$dir/$name.log\""
    echo "LogLevel Info"
    echo "PidFile \"$dir/$name.pid\""
    echo "Allow 127.0.0.1"
    for p in $(connect_ports); do
      echo "ConnectPort $p"
    done
    if [ "$auth" = 1 ]; then
      echo "BasicAuth $auth_user $auth_password"
    fi
  } >"$dir/$name.conf"
}

case "$cmd" in
  start)
    port=${3:-18888}
    if [ ! -x "$tinyproxy_bin" ]; then
      echo "tinyproxy.sh: $tinyproxy_bin is missing (Debian package tinyproxy; tools/deps.sh)" >&2
      exit 1
    fi
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    stop_all
    for i in "${!instances[@]}"; do
      if port_answers $((port + i)); then
        echo "tinyproxy.sh: port $((port + i)) is already in use" >&2
        exit 1
      fi
    done
    for i in "${!instances[@]}"; do
      name=${instances[$i]}
      write_conf "$name" $((port + i)) "$i"
      # -d keeps it in the foreground, so the pid recorded is the process itself.
      "$tinyproxy_bin" -d -c "$dir/$name.conf" </dev/null >"$dir/$name.stdout.log" 2>&1 &
      echo $! >"$dir/$name.child.pid"
    done
    for i in "${!instances[@]}"; do
      name=${instances[$i]}
      up=0
      for _ in $(seq 1 100); do
        if port_answers $((port + i)); then
          up=1
          break
        fi
        kill -0 "$(cat "$dir/$name.child.pid")" 2>/dev/null || break
        sleep 0.05
      done
      if [ "$up" != 1 ]; then
        echo "tinyproxy.sh: $name did not start on port $((port + i))" >&2
        cat "$dir/$name.stdout.log" "$dir/$name.log" >&2 2>/dev/null || true
        stop_all
        exit 1
      fi
      echo $((port + i)) >"$dir/$name.port"
    done
    ;;
  stop)
    stop_all
    ;;
  *)
    usage
    ;;
esac
