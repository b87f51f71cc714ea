#!/usr/bin/env bash
# The libFuzzer targets of tests/fuzz (clang, AddressSanitizer, UndefinedBehaviorSanitizer).
#
#   tools/fuzz.sh build                  build every target into build/fuzz
#   tools/fuzz.sh list                   name the targets
#   tools/fuzz.sh replay                 build, then run each target once over every file of its
#                                        starting corpus (tests/fuzz/corpus/<target>); fails on the
#                                        first crash, leak or failed check. No network, seconds.
#   tools/fuzz.sh run <target> [seconds] a fuzzing session (default 300 s, 4 KiB inputs at most).
#                                        New inputs go to build/fuzz/work/<target>, never into the
#                                        committed corpus; a crashing input is written to
#                                        build/fuzz/artifacts/<target>/ and the run stops. Extra
#                                        libFuzzer flags may follow the seconds, e.g.
#                                        tools/fuzz.sh run chunked 600 -jobs=4 -workers=4
#   tools/fuzz.sh all [seconds]          every target at once, one process each, for the same time
#                                        (default 600 s); prints each target's executions and
#                                        fails when any of them crashed. Logs in build/fuzz/all/.
#   tools/fuzz.sh min <target>           merge build/fuzz/work/<target> into a minimal set in
#                                        build/fuzz/min/<target>, to pick new corpus files from
#
# Needs the Debian packages clang and libclang-rt-14-dev (libFuzzer and the sanitizer runtimes).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/fuzz"
corpus="$root/tests/fuzz/corpus"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

targets() {
  make -s -C tests/fuzz BUILD="$build" list
}

build_all() {
  mkdir -p "$build"
  if ! make -C tests/fuzz BUILD="$build" -j"$(nproc)" >"$build/build.log" 2>&1; then
    cat "$build/build.log" >&2
    echo "fuzz: build failed" >&2
    return 1
  fi
}

known_target() {
  local t
  for t in $(targets); do
    [ "$t" = "$1" ] && return 0
  done
  echo "fuzz: no target named '$1' (targets: $(targets))" >&2
  return 1
}

cmd=${1:-replay}
case "$cmd" in
  build)
    build_all
    ;;
  list)
    targets
    ;;
  replay)
    build_all
    failed=0
    total=0
    for t in $(targets); do
      inputs=("$corpus/$t"/*)
      if [ ! -e "${inputs[0]}" ]; then
        echo "fuzz: $t has no starting corpus in tests/fuzz/corpus/$t" >&2
        failed=$((failed + 1))
        continue
      fi
      log="$build/replay-$t.log"
      if "$build/$t" -runs=1 "${inputs[@]}" >"$log" 2>&1; then
        total=$((total + ${#inputs[@]}))
      else
        cat "$log" >&2
        echo "fuzz: $t failed on its starting corpus" >&2
        failed=$((failed + 1))
      fi
    done
    count=$(targets | wc -w)
    echo "fuzz replay: $((count - failed)) passed, $failed failed ($total corpus inputs)"
    [ "$failed" -eq 0 ]
    ;;
  run)
    [ $# -ge 2 ] || { echo "usage: $0 run <target> [seconds] [libFuzzer flags...]" >&2; exit 2; }
    target=$2
    seconds=${3:-300}
    shift $(( $# >= 3 ? 3 : 2 ))
    build_all
    known_target "$target"
    work="$build/work/$target"
    artifacts="$build/artifacts/$target"
    mkdir -p "$work" "$artifacts"
    exec "$build/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" "$work" "$corpus/$target"
    ;;
  all)
    seconds=${2:-600}
    build_all
    mkdir -p "$build/all"
    pids=()
    for t in $(targets); do
      bash "$0" run "$t" "$seconds" >"$build/all/$t.log" 2>&1 &
      pids+=("$t:$!")
    done
    failed=0
    for entry in "${pids[@]}"; do
      t=${entry%%:*}
      if wait "${entry#*:}"; then status=ok; else status=CRASHED; failed=$((failed + 1)); fi
      execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/all/$t.log" | grep -o '[0-9]*$' || echo "?")
      printf 'fuzz %-16s %s  %s executions in %s s\n' "$t" "$status" "$execs" "$seconds"
    done
    [ "$failed" -eq 0 ]
    ;;
  min)
    [ $# -ge 2 ] || { echo "usage: $0 min <target>" >&2; exit 2; }
    target=$2
    build_all
    known_target "$target"
    out="$build/min/$target"
    rm -rf "$out"
    mkdir -p "$out"
    "$build/$target" -merge=1 "$out" "$corpus/$target" "$build/work/$target"
    ;;
  *)
    echo "usage: $0 build | list | replay | run <target> [seconds] [flags...] | all [seconds] | min <target>" >&2
    exit 2
    ;;
esac
