# Header fields as the request sends them.

call_args <- function(req, ...) morvel:::mv_call_args(req, ...)

test_that("a later header replaces an earlier one of the same name, case-insensitively", {
  req <- mv_request("http://h/") |>
    mv_headers(Accept = "text/html", "X-One" = "1") |>
    mv_headers(accept = "application/json") |>
    mv_headers("X-Two" = "2", "X-One" = NULL)
  args <- call_args(req)
  expect_identical(args$header_names, c("accept", "X-Two"))
  expect_identical(args$header_values, c("application/json", "2"))
})
