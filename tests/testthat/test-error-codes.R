test_that("the error-code table has the 28 public codes in order", {
  codes <- .Call(morvel:::C_mv_error_codes)
  expect_type(codes, "integer")
  expect_equal(unname(codes), 0:27)
  expect_equal(names(codes)[c(1, 2, 6, 9, 18, 21, 26, 28)],
               c("mv_ok", "mv_memory_error", "mv_timeout_error", "mv_tls_hostname_error",
                 "mv_too_many_redirects", "mv_body_not_replayable", "mv_interrupted_error",
                 "mv_io_error"))
})

test_that("condition classes follow the parent chain", {
  classes <- function(code) .Call(morvel:::C_mv_condition_classes, code)
  expect_equal(classes(8L), c("mv_tls_hostname_error", "mv_tls_error", "mv_error",
                              "morvel_error", "error", "condition"))
  expect_equal(classes(3L), c("mv_dns_error", "mv_error", "morvel_error", "error", "condition"))
  expect_equal(classes(25L), c("mv_interrupted_error", "mv_cancelled_error", "mv_error",
                               "morvel_error", "error", "condition"))
  expect_equal(classes(15L)[1:2], c("mv_proxy_auth_error", "mv_proxy_error"))
  expect_equal(classes(27L), c("mv_io_error", "mv_error", "morvel_error", "error", "condition"))
})

test_that("unknown codes and wrong arguments are refused with their messages", {
  classes <- function(code) .Call(morvel:::C_mv_condition_classes, code)
  expect_error(classes(0L), "unknown morvel error code: 0", fixed = TRUE)
  expect_error(classes(28L), "unknown morvel error code: 28", fixed = TRUE)
  expect_error(classes(-1L), "unknown morvel error code: -1", fixed = TRUE)
  for (bad in list(5, c(1L, 2L), "5", NULL, integer(0), factor("a"))) {
    expect_error(classes(bad), "code must be a single integer", fixed = TRUE)
    expect_error(.Call(morvel:::C_mv_code_retryable, bad), "code must be a single integer",
                 fixed = TRUE)
  }
})

test_that("only network-level failures are retryable", {
  retryable <- function(code) .Call(morvel:::C_mv_code_retryable, code)
  expect_true(retryable(3L))
  expect_true(retryable(4L))
  expect_true(retryable(5L))
  expect_true(retryable(27L))
  expect_false(retryable(28L))
  expect_false(retryable(0L))
  expect_false(retryable(NA_integer_))
  expect_false(retryable(-1L))
  expect_false(retryable(7L))
})
