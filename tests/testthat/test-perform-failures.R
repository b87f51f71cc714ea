expect_request_error <- function(expr, class, message, phase) {
  e <- expect_error(expr, class = class)
  expect_s3_class(e, "morvel_error")
  if (!is.null(message)) expect_equal(conditionMessage(e), message)
  if (!is.null(phase)) expect_equal(e$phase, phase)
  invisible(e)
}

test_that("misbehaving servers fail with the class, phase and message of each fault", {
  skip_if_no_peers()
  cases <- list(
    list("/close-mid-body", "mv_http_parse_error", "connection closed with 10 of 1000 body bytes read", "read"),
    list("/close-before-head", "mv_io_error", "the server closed the connection without sending a response", "read"),
    list("/close-mid-head", "mv_http_parse_error", "connection closed before the response headers ended", "read"),
    list("/switch", "mv_http_parse_error", "the server switched protocols (101), which is not supported", "read"),
    list("/both-framing", "mv_http_parse_error", "response has both Content-Length and Transfer-Encoding", "read"),
    list("/dup-length", "mv_http_parse_error", "response has 2 Content-Length headers", "read"),
    list("/dup-length?same=1", "mv_http_parse_error", "response has 2 Content-Length headers", "read"),
    list("/bad-chunk?kind=size", "mv_http_parse_error", "malformed chunked encoding", "read"),
    list("/bad-chunk?kind=eof", "mv_http_parse_error", "connection closed inside a chunked body", "read"),
    list("/big-head", "mv_http_parse_error", "the response head exceeds the 256 KiB limit", "read"),
    list("/big-head?kb=300&one=1", "mv_http_parse_error", "the response head exceeds the 256 KiB limit", "read"),
    list("/many-headers", "mv_http_parse_error", "the response head has more than 1000 fields", "read"),
    list("/many-headers?n=997", "mv_http_parse_error", "the response head has more than 1000 fields", "read"),
    list("/big-trailers", "mv_http_parse_error", "the chunked trailer section exceeds the 256 KiB limit", "read"),
    list("/obs-fold", "mv_http_parse_error", "obsolete line folding in response headers", "read"),
    list("/bad-status?line=HTTP/1.1%20600%20Odd", "mv_http_parse_error", "invalid status code 600", "read"),
    list("/bad-status?line=HTTP/1.2%20200%20OK", "mv_http_parse_error", "unsupported HTTP/1.2 response", "read"),
    list("/gzip-bomb", "mv_body_limit_error", NULL, "decode"),
    list("/loop", "mv_redirect_error", "redirect loop: hop 1 returns to a URL this request already visited", "none")
  )
  for (case in cases) {
    e <- expect_request_error(c_perform(peer_script_url(case[[1]])), case[[2]], case[[3]], case[[4]])
    expect_equal(e$url, peer_script_url(case[[1]]), info = case[[1]])
  }
})

test_that("heads and trailers as large as real servers send them are read whole", {
  skip_if_no_peers()
  # /many-headers adds four fields of its own, so n = 996 makes a head of exactly 1000 fields.
  r <- c_perform(peer_script_url("/many-headers?n=996"))
  expect_equal(r$status, 200L)
  expect_length(r$headers, 1000L)
  expect_equal(header_value(r$headers, "x-field-995"), "995")
  cases <- list(
    list(path = "/big-head?kb=16&one=1", field = "x-big", bytes = 16384),
    list(path = "/big-head?kb=100&one=1", field = "x-big", bytes = 102400),
    list(path = "/big-head?kb=250", field = "x-fill-249", bytes = 1000)
  )
  for (case in cases) {
    r <- c_perform(peer_script_url(case$path))
    expect_equal(r$status, 200L, info = case$path)
    expect_equal(nchar(header_value(r$headers, case$field)), case$bytes, info = case$path)
    expect_equal(rawToChar(r$body), "ok", info = case$path)
  }
  r <- c_perform(peer_script_url("/big-trailers?kb=250"))
  expect_equal(rawToChar(r$body), "ok")
  expect_length(r$trailers, 250L)
  expect_equal(nchar(header_value(r$trailers, "x-trailer-249")), 1000L)
})

test_that("a drip-fed response times out at the total deadline", {
  skip_if_no_peers()
  started <- Sys.time()
  e <- expect_request_error(c_perform(peer_script_url("/drip?bytes=100&ms=50"), timeout_ms = 700),
                            "mv_timeout_error", "the total deadline of 0.7 s expired", "read")
  elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  expect_gt(elapsed, 0.6)
  expect_lt(elapsed, 3)
  expect_true(.Call(morvel:::C_mv_code_retryable, e$code))
})

test_that("a server that never answers times out waiting for the head", {
  skip_if_no_peers()
  expect_request_error(c_perform(peer_script_url("/hang"), timeout_ms = 300),
                       "mv_timeout_error", "the total deadline of 0.3 s expired", "ttfb")
})

test_that("the body limit stops undecoded and decoded bodies", {
  skip_if_no_peers()
  expect_request_error(c_perform(peer_nginx_url("/big.bin"), max_body_bytes = 1000),
                       "mv_body_limit_error", paste("response body exceeds the configured limit of",
                                                    "1000 bytes (set another with mv_max_response_bytes())"),
                       "read")
  expect_request_error(c_perform(peer_nginx_url("/gzip/text.txt"), max_body_bytes = 1000),
                       "mv_body_limit_error", paste("decompressed body exceeds the configured limit of",
                                                    "1000 bytes (set another with mv_max_response_bytes())"),
                       "decode")
  r <- c_perform(peer_script_url("/body?bytes=1000"), max_body_bytes = 1000)
  expect_length(r$body, 1000)
})

test_that("connection failures name the host and port", {
  skip_if_no_peers()
  e <- expect_request_error(c_perform("http://127.0.0.1:1/"), "mv_connect_error", NULL, "connect")
  expect_match(conditionMessage(e), "^(connection to|cannot connect to) 127\\.0\\.0\\.1:1 ")
  expect_true(.Call(morvel:::C_mv_code_retryable, e$code))
})

test_that("unusable URLs are refused before any connection, with secrets redacted", {
  cases <- list(
    list("ftp://h/", "not a usable URL, as its scheme is not http or https: ftp://h/"),
    list("http://h/?token=abc x",
         "not a usable URL, as it has a space: http://h/?token=<redacted>"),
    list("http://u:pw@127.0.0.1:1/", "the URL for 127.0.0.1 carries credentials (user:password@), which are never sent; give them to mv_auth_basic() instead"),
    list(paste0("http://", strrep("a", 254), "/"), "host name too long (254 characters; the limit is 253)")
  )
  for (case in cases) {
    e <- expect_request_error(c_perform(case[[1]]), "mv_url_error", case[[2]], "none")
    expect_false(grepl("abc|pw@", e$url), info = case[[1]])
  }
})

test_that("caller headers are validated before any connection", {
  cases <- list(
    list(c(`Transfer-Encoding` = "chunked"), NULL,
         "a Transfer-Encoding header cannot be set: morvel frames the body itself, with Content-Length"),
    list(c(`Content-Length` = "6"), charToRaw("hello"),
         "a Content-Length header of '6' does not match the 5-byte body"),
    list(c(`Bad Name` = "x"), NULL,
         "request header 1 has an invalid name: a name must be an RFC 7230 token (\u00a717.1)"),
    list(c(`X-Ok` = "a\r\nInjected: 1"), NULL,
         "request header `X-Ok` has an invalid value: a value must not contain CR, LF, NUL or other control characters (\u00a717.1)")
  )
  for (case in cases) {
    expect_request_error(c_perform("http://127.0.0.1:1/", headers = case[[1]], body = case[[2]]),
                         "mv_http_parse_error", case[[3]], "none")
  }
  expect_request_error(c_perform("http://127.0.0.1:1/", method = "GET\r\nX: y"),
                       "mv_http_parse_error", NULL, "none")
})

test_that("argument errors are plain R errors with their messages", {
  perform <- function(...) c_perform(...)
  expect_error(c_perform(NA_character_), "url must be a single non-NA string", fixed = TRUE)
  expect_error(c_perform(c("a", "b")), "url must be a single non-NA string", fixed = TRUE)
  expect_error(c_perform("http://h/", header_names = "A", header_values = 1),
               "header names and values must be character vectors of equal length", fixed = TRUE)
  expect_error(c_perform("http://h/", headers = c(A = NA_character_)),
               "header names and values must not be NA", fixed = TRUE)
  expect_error(c_perform("http://h/", body = "text"),
               "body must be a raw vector; the R layer serialises everything else", fixed = TRUE)
  expect_error(c_perform("http://h/", secret_names = 1), "expected a character vector", fixed = TRUE)
  expect_error(c_perform("http://h/", secret_names = list("a", NA_character_)),
               "NA is not a valid name", fixed = TRUE)
  e <- tryCatch(c_perform("http://h/", body = 1), error = identity)
  expect_false(inherits(e, "morvel_error"))
})
