#!/usr/bin/env bash
# The R tests under valgrind's memcheck, reporting the memory errors and definite leaks that
# involve the package's own native code.
#
#   tools/valgrind.sh [filter]
#
# filter is a testthat filter (a regex on the test file names after "test-"), e.g.
# "perform-basics|stream|https|http2"; without one the whole suite runs, which takes long (valgrind
# slows R down some 20 to 50 times). The tests run against the installed morvel (R_LIBS is
# honoured) and against running peers, found through the variables tools/test.sh exports
# (MORVEL_NGINX_PORT, MORVEL_NGINX_ROOT, MORVEL_SCRIPT_PORT, MORVEL_PEERS_DIR); without them most
# tests skip. Installs the Debian package valgrind when it is missing (as root).
#
# Reported: every error record, and every definitely lost block, whose stack has a frame of the
# library (morvel.so, a function of namespace mv or an exported C_mv_ routine, or a line of a
# file under src/). Errors inside R, other packages or the system's libraries alone are not
# reported (jsonlite, for one, leaks a few bytes for good). Tests that fail under valgrind are
# listed too, but many tests bound times that valgrind's slowness exceeds, so they do not decide
# the exit status.
#
# Output in MORVEL_VALGRIND_OUT (default build/valgrind): valgrind.<pid>.log (the raw logs),
# tests.log (testthat's output) and findings.txt. MORVEL_VALGRIND_ORIGINS=1 adds
# --track-origins=yes (slower, but shows where an uninitialised value came from);
# MORVEL_VALGRIND_LEAKS=definite,possible reports possibly lost blocks as well; expect some
# hundred of them inside OpenSSL under the library's cached TLS contexts, which OpenSSL's own
# structures point into (alive at exit, not leaked).
# MORVEL_VALGRIND_SUPP names a suppression file to add.
# Exit status: 0 when nothing of the library's was found, 1 when something was.
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-}
out=${MORVEL_VALGRIND_OUT:-build/valgrind}

if ! command -v valgrind >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y valgrind >/dev/null
  else
    echo "valgrind.sh: valgrind is not installed (apt-get install valgrind)" >&2
    exit 2
  fi
fi
if [ -z "${MORVEL_NGINX_PORT:-}" ] || [ -z "${MORVEL_PEERS_DIR:-}" ]; then
  echo "valgrind.sh: the peers' variables are not set; network tests will skip" >&2
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/valgrind.*.log "$out/tests.log" "$out/findings.txt"

# Debian's R 4.2 gives memcheck nothing to say about its own frames in these tests, so no
# suppressions are needed, and records without the library's frames are left out below anyway.
# Suppressions that cover R's frames broadly (the byte-code interpreter, the garbage collector)
# would also hide a fault of the library that surfaces there, such as an uninitialised value it
# returned to R. A file of suppressions can be added with MORVEL_VALGRIND_SUPP.
supp_opt=""
if [ -n "${MORVEL_VALGRIND_SUPP:-}" ]; then
  supp_opt="--suppressions=$MORVEL_VALGRIND_SUPP"
fi

cat >"$out/run.R" <<'RUN'
filter <- Sys.getenv("MORVEL_VALGRIND_FILTER")
results <- testthat::test_dir("tests/testthat", package = "morvel", load_package = "installed",
  filter = if (nzchar(filter)) filter else NULL, reporter = testthat::CheckReporter$new(),
  stop_on_failure = FALSE)
df <- as.data.frame(results)
bad <- df[df$failed > 0 | df$error, c("file", "test")]
if (nrow(bad) > 0) {
  cat("\ntests failing under valgrind:\n")
  cat(sprintf("  %s: %s\n", bad$file, bad$test), sep = "")
}
RUN

leaks=${MORVEL_VALGRIND_LEAKS:-definite}
vg_opts="--tool=memcheck --leak-check=full --show-leak-kinds=$leaks --errors-for-leak-kinds=$leaks"
vg_opts="$vg_opts --num-callers=40 $supp_opt --log-file=$out/valgrind.%p.log"
if [ "${MORVEL_VALGRIND_ORIGINS:-}" = 1 ]; then
  vg_opts="$vg_opts --track-origins=yes"
fi

echo "valgrind.sh: running the tests${filter:+ matching \"$filter\"} under valgrind (logs in $out)"
# The tests choose their proxies themselves; a proxy named by the machine's environment must not
# carry their loopback traffic.
env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY -u no_proxy -u NO_PROXY \
  MORVEL_VALGRIND_FILTER="$filter" \
  R -d "valgrind $vg_opts" --vanilla --no-echo -f "$out/run.R" >"$out/tests.log" 2>&1 || true
grep -A100000 '^tests failing under valgrind:' "$out/tests.log" || true
grep -E '^\[ FAIL' "$out/tests.log" | tail -n 1 || true

# A frame is the library's when it names the shared object, the library's namespace or routines,
# or a source file of src/ (with -g, inlined frames are known by file and line only).
files=$(find src -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.c' \) \
  -printf '%f\n' | sed 's/[.]/[.]/g' | sort -u | paste -sd '|')
pattern="morvel[.]so|mv::|C_mv_|R_init_morvel"
[ -n "$files" ] && pattern="$pattern|[(](${files}):[0-9]+[)]"

# Records in a valgrind log are separated by empty lines (after the "==pid==" prefix).
for log in "$out"/valgrind.*.log; do
  [ -e "$log" ] || continue
  awk -v pat="$pattern" -v name="$(basename "$log")" '
    function flush() {
      if (block != "" && block ~ pat && block !~ /^(HEAP|LEAK|ERROR) SUMMARY/) {
        printf "-- %s\n%s\n", name, block
      }
      block = ""
    }
    { line = $0; sub(/^==[0-9]+== ?/, "", line) }
    line == "" { flush(); next }
    { block = block line "\n" }
    END { flush() }
  ' "$log"
done >"$out/findings.txt"

summaries=$(grep -h 'ERROR SUMMARY' "$out"/valgrind.*.log 2>/dev/null | sed 's/^==[0-9]*== //' || true)
echo "valgrind.sh: memcheck summaries (all frames, R's included):"
echo "${summaries:-  (none: did valgrind run?)}" | sed 's/^/  /'
if [ -s "$out/findings.txt" ]; then
  count=$(grep -c '^-- ' "$out/findings.txt")
  echo "valgrind.sh: $count record(s) with the library's frames:"
  cat "$out/findings.txt"
  exit 1
fi
echo "valgrind.sh: no memory errors or definite leaks in the library's frames"
