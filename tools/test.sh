#!/usr/bin/env bash
# Every test: the native unit tests (plain and under AddressSanitizer and UndefinedBehaviorSanitizer)
# and the R tests against the installed package, with the loopback peers running for both. Fails on
# the first failure, and when a native test skips for a reason other than those in allowed_skips.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
jobs=$(nproc)

# Native tests that may skip here, each for a reason that no peer of this command can remove.
# Any other skip fails the run: a test that needs a peer must find it running.
allowed_skips=(
  # These run only inside the private namespaces that ResolverSilent.RunsInsideItsOwnNamespaces
  # makes (it runs them there); on their own they always skip.
  ResolverSilent.TheWaitEndsAtTheDeadlineOrOnCancel
  ResolverSilent.TheRequestsLimitsBoundResolution
  # Making those namespaces needs root and unshare(1).
  ResolverSilent.RunsInsideItsOwnNamespaces
  # The machine has no ::1.
  Tcp.Ipv6Literal
  PerformGet.Ipv6LiteralAndFragment
  # The kernel completes every loopback connect, even to a full backlog, so none stays pending.
  Tcp.ConnectInProgressEndsAtTheDeadlineOrOnCancel
  PerformLimits.AStalledConnectMeetsTheConnectDeadline
  # As above, and it needs localhost to resolve to ::1 and then 127.0.0.1 (/etc/hosts decides).
  Tcp.TimeoutDuringConnectTriesNoFurtherAddress
)

# Prints the tests that did not run (ctest lists them at the end of its log, "<n> - <name>
# (<why>)") and fails when one of them is not in allowed_skips.
check_skips() {
  local log=$1 name why skipped=0 unexpected=()
  while read -r name why; do
    skipped=$((skipped + 1))
    echo "skipped: $name $why"
    case " ${allowed_skips[*]} " in
      *" $name "*) ;;
      *) unexpected+=("$name") ;;
    esac
  done < <(sed -n '/^The following tests did not run:/,$ s/^[[:space:]]*[0-9][0-9]* - \([^ ]*\) \((.*)\)$/\1 \2/p' "$log")
  [ "$skipped" -gt 0 ] || echo "skipped: none"
  if [ ${#unexpected[@]} -gt 0 ]; then
    echo "these tests skipped although this command should have let them run: ${unexpected[*]}"
    return 1
  fi
}

native() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; return 1; }
  if ctest --test-dir "$dir" -j"$jobs" --output-on-failure >"$dir.test.log" 2>&1; then
    grep -E 'tests passed|Total Test time' "$dir.test.log"
    check_skips "$dir.test.log"
  else
    cat "$dir.test.log"
    return 1
  fi
}

mkdir -p build
echo "== layers of src/"
bash tools/layers.sh

peers_dir="$PWD/build/peers"
stop_peers() {
  bash tools/peers/tls_script.sh stop "$peers_dir" || true
  bash tools/peers/rel_stall.sh stop "$peers_dir" || true
  bash tools/peers/proxy_script.sh stop "$peers_dir" || true
  bash tools/peers/proxy_tls.sh stop "$peers_dir" || true
  bash tools/peers/tinyproxy.sh stop "$peers_dir" || true
  bash tools/peers/socks.sh stop "$peers_dir" || true
  bash tools/peers/script_server.sh stop "$peers_dir" || true
  bash tools/peers/h2_script.sh stop "$peers_dir" || true
  bash tools/peers/nghttpd.sh stop "$peers_dir" || true
  bash tools/peers/nginx.sh stop "$peers_dir" || true
}
trap stop_peers EXIT
trap 'exit 130' INT TERM
# The peers start first: the native tests talk to nginx, the R tests to all of them.
echo "== loopback peers"
bash tools/peers/nginx.sh start "$peers_dir"          # plain 18080, TLS 18443-18455, certificates made if missing
bash tools/peers/script_server.sh start "$peers_dir"
bash tools/peers/tinyproxy.sh start "$peers_dir"      # 18888, 18889 (with credentials)
bash tools/peers/socks.sh start "$peers_dir"          # SOCKS5 18900, 18901 (with credentials)
bash tools/peers/proxy_script.sh start "$peers_dir"   # 18890
bash tools/peers/proxy_tls.sh start "$peers_dir"      # the same behind TLS (https:// proxy), 18891
bash tools/peers/nghttpd.sh start "$peers_dir"        # HTTP/2: TLS 18460, cleartext 18461
bash tools/peers/h2_script.sh start "$peers_dir"      # scripted HTTP/2 18470, its HTTP/1.1 side 18471
bash tools/peers/rel_stall.sh start "$peers_dir"      # stalling listeners 18095-18097 (interrupts, durability)
bash tools/peers/tls_script.sh start "$peers_dir"     # scripted TLS 19310 (bodies ended without close_notify)
export MORVEL_NGINX_PORT=$(cat "$peers_dir/nginx.port")
export MORVEL_NGINX_ROOT="$peers_dir/nginx-root"
export MORVEL_SCRIPT_PORT=$(cat "$peers_dir/script.port")
export MORVEL_PEERS_DIR="$peers_dir"
export MORVEL_TLS_HTTP_PORT=$(cat "$peers_dir/tls_script.port")

echo "== native unit tests"
native build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== native unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  native build/asan -DCMAKE_BUILD_TYPE=Debug -DMORVEL_SANITIZE=ON

echo "== Windows build (mingw-w64) under wine"
bash tools/win.sh

echo "== fuzz targets over their starting corpora"
bash tools/fuzz.sh replay

echo "== R package"
bash tools/install.sh
echo "== R tests"
# testthat compares the snapshots of printed output (tests/testthat/_snaps) only off CRAN.
export NOT_CRAN=true
# The tests choose their proxies themselves; a proxy the machine's environment names (for the
# package registries, say) must not carry their loopback traffic.
env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY \
  Rscript -e '
  results <- testthat::test_dir("tests/testthat", package = "morvel", load_package = "installed",
                                reporter = testthat::CheckReporter$new(), stop_on_failure = FALSE)
  df <- as.data.frame(results)
  if (any(df$failed > 0) || any(df$error)) quit(status = 1)
'
echo "== R CMD check --as-cran"
bash tools/check.sh
echo "== all tests passed"
