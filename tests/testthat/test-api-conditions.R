# The conditions R code catches: mv_stop_from_c() builds them from the library's error record,
# and their messages for the common failures.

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

test_that("messages of the common conditions", {
  # None of these reaches the network: nothing listens on port 1 of the local machine, the URL
  # and the TLS option are refused before any connection, and the status error is built from a
  # response made here.
  resp <- morvel:::as_response(
    list(status = 404L, headers = c("Content-Type" = "text/plain"), body = charToRaw("gone\n"),
         url = "https://h.test/missing?sig=sig-secret&access_token=tok-secret", method = "GET"),
    list(url = "https://h.test/missing", secret_params = "sig"))
  # The requests are made outside the snapshot, whose code would show their URLs as written.
  refused <- mv_request("http://127.0.0.1:1/?token=tok-secret") |> mv_timeout(5)
  unusable <- mv_request("ftp://user:pw-secret@h.test/?token=tok-secret")
  unverified <- mv_request("https://h.test/") |> mv_verify(FALSE)
  expect_snapshot(error = TRUE, {
    mv_perform(refused)
    mv_perform(unusable)
    mv_tls(unverified, pins = "sha256//AAAA")
    mv_check_status(resp)
  })
  for (expr in list(quote(mv_perform(refused)), quote(mv_perform(unusable)),
                    quote(mv_check_status(resp)))) {
    out <- paste(capture.output(print(tryCatch(eval(expr), error = identity))), collapse = "\n")
    expect_false(grepl("pw-secret|sig-secret|tok-secret", out), info = deparse(expr))
  }
})
