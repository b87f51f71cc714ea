#!/usr/bin/env bash
# R CMD check --as-cran of the package as it would be submitted: builds the source tarball, with
# its vignette, from a clean copy of the repository and checks that tarball. Fails when the check
# reports any ERROR or WARNING; NOTEs are printed for a person to judge. The check log is kept in
# build/check/.
#
# The check runs offline: the CRAN incoming checks that ask web services (URLs, the package's
# presence on CRAN, the current time) are turned off, no proxy variable is passed on, and the
# peers' variables are left out, so the R tests skip everything that needs the loopback peers
# (they run in the main test step).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

work=$(mktemp -d "${TMPDIR:-/tmp}/morvel-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/morvel"
# The tarball is built from what a clone would hold (plus files not yet committed): build
# products of the working tree (objects, the configured Makevars, test leftovers) stay behind.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do if [ -e "$root/$f" ]; then printf '%s\0' "$f"; fi; done |
    tar -C "$root" --null -T - -cf - | tar -C "$work/morvel" -xf -
else
  tar -C "$root" --exclude=./build --exclude=./.git --exclude='*.o' --exclude='*.so' \
    --exclude=./src/Makevars --exclude='*.Rcheck' --exclude='./*.tar.gz' \
    --exclude=./tests/testthat/testthat-problems.rds -cf - . | tar -C "$work/morvel" -xf -
fi

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY \
  ftp_proxy FTP_PROXY
while read -r name; do unset "$name"; done < <(compgen -e | grep '^MORVEL_' || true)

export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false
export _R_CHECK_SYSTEM_CLOCK_=false
export _R_CHECK_TESTS_NLINES_=0
export MAKEFLAGS="-j$(nproc)"

cd "$work"
echo "check: R CMD build"
if ! R CMD build --no-manual morvel >build.log 2>&1; then
  cat build.log
  exit 1
fi
tarball=$(ls morvel_*.tar.gz)

# There is no LaTeX on this machine, hence no PDF manual.
echo "check: R CMD check --as-cran $tarball"
rc=0
R CMD check --as-cran --no-manual "$tarball" >check.out 2>&1 || rc=$?

log=morvel.Rcheck/00check.log
mkdir -p "$root/build/check"
cp check.out "$root/build/check/"
[ -f "$log" ] && cp "$log" "$root/build/check/"
[ -f morvel.Rcheck/00install.out ] && cp morvel.Rcheck/00install.out "$root/build/check/"

if [ ! -f "$log" ]; then
  cat check.out
  exit 1
fi
# Every finding with its explanation: each step of the check (from one "* " line to the next)
# whose result is a NOTE, WARNING or ERROR.
awk '
  function flush() { if (found) printf "%s", block; block = ""; found = 0 }
  /^\* / { flush() }
  { block = block $0 "\n" }
  /\.\.\. *(NOTE|WARNING|ERROR)|^ *(NOTE|WARNING|ERROR)$/ { found = 1 }
  END { flush() }
' "$log"
grep -E '^Status:' "$log" || echo "Status: incomplete (R CMD check exited with $rc)"

if [ "$rc" -ne 0 ] || grep -qE '\.\.\. *(WARNING|ERROR)|^ *(WARNING|ERROR)$|^Status: .*(WARNING|ERROR)' "$log"; then
  echo "check: R CMD check reported errors or warnings (log: build/check/00check.log)"
  exit 1
fi
