#!/usr/bin/env bash
# The main job: sets the machine up, builds and installs morvel, and shows it working from R.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
bash tools/install.sh
Rscript - <<'RSCRIPT'
options(width = 200)
codes <- .Call(morvel:::C_mv_error_codes)
cat("morvel error codes:\n")
print(data.frame(
  code = unname(codes),
  name = names(codes),
  retryable = vapply(codes, function(code) .Call(morvel:::C_mv_code_retryable, code), logical(1)),
  classes = vapply(codes, function(code) {
    if (code == 0L) return("")
    paste(.Call(morvel:::C_mv_condition_classes, code), collapse = ", ")
  }, character(1)),
  row.names = NULL
), right = FALSE)
url <- "https://alice:s3cret@api.example.test:8443/v1/items?page=2&access_token=abc123#top"
cat("\nURL:      ", url, "\nredacted: ", .Call(morvel:::C_mv_redact_url, url, NULL), "\n", sep = "")
form <- "user=alice&password=hunter2&remember=1"
cat("form:     ", form, "\nredacted: ", .Call(morvel:::C_mv_redact_form, form, NULL), "\n", sep = "")
RSCRIPT
