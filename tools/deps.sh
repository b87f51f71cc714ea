#!/usr/bin/env bash
# Installs, with apt-get, whatever of the build and test dependencies this Debian machine lacks.
# Safe to run again: it does nothing when everything is there.
set -euo pipefail

packages=(
  g++ make cmake pkg-config
  r-base-dev
  libssl-dev libnghttp2-dev zlib1g-dev liburiparser-dev
  libbrotli-dev libzstd-dev libpsl-dev python3-brotli python3-zstandard
  libgtest-dev
  nginx-light python3 tinyproxy openssl microsocks
  nghttp2-server python3-h2
  clang libclang-rt-14-dev
  r-cran-knitr r-cran-rmarkdown pandoc qpdf devscripts
  r-cran-later r-cran-promises
  r-cran-xml2
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
if ! Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' >/dev/null 2>&1; then
  missing+=(r-cran-testthat)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
