#!/usr/bin/env bash
# Builds and installs the R package from this checkout into R's default library.
set -euo pipefail
cd "$(dirname "$0")/.."
export MAKEFLAGS="-j$(nproc)"
R CMD INSTALL --no-test-load --preclean . >build-install.log 2>&1 || { cat build-install.log; exit 1; }
./cleanup
rm -f build-install.log
echo "install: morvel $(Rscript -e 'cat(format(packageVersion("morvel")))') installed"
