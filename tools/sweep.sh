#!/usr/bin/env bash
# The allocation-failure sweep of whole requests (tests/native/sweep), at every failure point:
# builds the native tests in build/sweep and, with AddressSanitizer and UndefinedBehaviorSanitizer,
# in build/sweep-asan, runs the sweep under both and prints, per scenario, the failure points
# survived and how the runs ended. Fails when either run fails.
#
#   tools/sweep.sh            both builds
#   tools/sweep.sh plain      the plain build only
#   tools/sweep.sh asan       the sanitizer build only
#
# MORVEL_SWEEP_TRACE=1 also prints every run (point, time, outcome). The test command
# (tools/test.sh) runs the same tests, every point included, among all the others.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
areas="http1;net;engine;trace;tls;pool;h2;sweep"
which=${1:-both}

build() {
  local dir=$1; shift
  mkdir -p "$(dirname "$dir")"
  cmake -S . -B "$dir" -DMORVEL_AREAS="$areas" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; return 1; }
}

# Runs the sweep tests of one build; prints the table, and the failures when there are any.
sweep() {
  local dir=$1 label=$2
  local log="$dir.sweep.log"
  local status=0
  "$dir/morvel_native_tests" --gtest_filter='AllocSweep*' >"$log" 2>&1 ||
    status=$?
  echo "== $label"
  printf '%-30s %7s %8s %13s %7s\n' scenario points success mv_memory_err faults
  sed -n 's/^SWEEP \(.*[^ ]\) *points=\([0-9]*\) success=\([0-9]*\) memory_error=\([0-9]*\) faults=\([0-9]*\).*/\1|\2|\3|\4|\5/p' "$log" |
    while IFS='|' read -r name points success memory faults; do
      printf '%-30s %7s %8s %13s %7s\n' "$name" "$points" "$success" "$memory" "$faults"
    done
  grep -E '^\[ *(PASSED|FAILED) *\]|tests? ran' "$log" | tail -3
  if [ "$status" -ne 0 ]; then
    grep -E -A12 'Failure|ERROR: AddressSanitizer|runtime error' "$log" | head -80
    return "$status"
  fi
}

failed=0
if [ "$which" = both ] || [ "$which" = plain ]; then
  build build/sweep -DCMAKE_BUILD_TYPE=RelWithDebInfo
  sweep build/sweep "full sweep, plain build (build/sweep)" || failed=1
fi
if [ "$which" = both ] || [ "$which" = asan ]; then
  build build/sweep-asan -DCMAKE_BUILD_TYPE=Debug -DMORVEL_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    sweep build/sweep-asan "full sweep, AddressSanitizer build (build/sweep-asan)" || failed=1
fi
exit "$failed"
