test_that("mv_stop_from_c signals a classed condition carrying every field", {
  cond <- tryCatch(
    morvel:::mv_stop_from_c(8L, "certificate is valid but not for 'h': mismatch",
                            "https://h/", "tls", "openssl", 62L),
    error = function(e) e
  )
  expect_s3_class(cond, "mv_tls_hostname_error")
  expect_equal(class(cond), c("mv_tls_hostname_error", "mv_tls_error", "mv_error",
                              "morvel_error", "error", "condition"))
  expect_equal(conditionMessage(cond), "certificate is valid but not for 'h': mismatch")
  expect_equal(cond$code, 8L)
  expect_equal(cond$phase, "tls")
  expect_equal(cond$url, "https://h/")
  expect_equal(cond$native_source, "openssl")
  expect_equal(cond$native_code, 62L)
  expect_null(conditionCall(cond))
})

test_that("mv_stop_from_c keeps NULL fields and can be caught by a parent class", {
  cond <- tryCatch(
    morvel:::mv_stop_from_c(25L, "request interrupted by the user", NULL, "read", NULL, 0L),
    mv_cancelled_error = function(e) e
  )
  expect_s3_class(cond, "mv_interrupted_error")
  expect_null(cond$url)
  expect_null(cond$native_source)
})

test_that("mv_stop_from_c still raises an error for a code outside the table", {
  cond <- tryCatch(morvel:::mv_stop_from_c(99L, "odd", NULL, "none", NULL, 0L),
                   error = function(e) e)
  expect_s3_class(cond, "morvel_error")
  expect_equal(conditionMessage(cond), "odd")
})
