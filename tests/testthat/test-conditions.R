# The routines' side of conditions: every failure reaches R through mv_stop_from_c, with its six
# values in order, and stays an error even when that function returns.

test_that("a failure stays an error when mv_stop_from_c returns instead of signalling", {
  ns <- asNamespace("morvel")
  original <- get("mv_stop_from_c", envir = ns)
  unlockBinding("mv_stop_from_c", ns)
  on.exit({
    assign("mv_stop_from_c", original, envir = ns)
    lockBinding("mv_stop_from_c", ns)
  })
  seen <- list()
  assign("mv_stop_from_c", function(...) {
    seen[[length(seen) + 1L]] <<- list(...)
    invisible(NULL)
  }, envir = ns)
  # A request failure (with a URL) and a refused TLS option (without one); neither touches the
  # network.
  cases <- list(
    list(call = quote(c_perform("ftp://h/?token=abc")),
         message = "not a usable URL, as its scheme is not http or https: ftp://h/?token=<redacted>", code = 13L,
         url = "ftp://h/?token=<redacted>", phase = "none"),
    list(call = quote(.Call(morvel:::C_mv_tls_check, list(revocation = TRUE), TRUE)),
         message = NULL, code = 11L, url = NULL, phase = "tls")
  )
  for (case in cases) {
    seen <- list()
    e <- tryCatch(eval(case$call), error = identity)
    label <- deparse(case$call)
    expect_s3_class(e, "error")
    expect_false(inherits(e, "morvel_error"), info = label)
    # The six values are positional and unnamed, in the documented order and types.
    expect_length(seen, 1L)
    args <- seen[[1]]
    expect_null(names(args), info = label)
    expect_length(args, 6L)
    expect_identical(args[[1]], case$code, info = label)
    expect_identical(conditionMessage(e), args[[2]], info = label)
    if (!is.null(case$message)) expect_identical(args[[2]], case$message, info = label)
    expect_identical(args[[3]], case$url, info = label)
    expect_identical(args[[4]], case$phase, info = label)
    expect_null(args[[5]], info = label)
    expect_identical(args[[6]], 0L, info = label)
  }
})
