# HTTP/2 against two independent real servers (nginx and nghttpd, over TLS with ALPN and by prior
# knowledge) and against the scripted server for what real servers do not do on demand.

h2_get <- function(url, ...) {
  c_perform(url, tls = list(ca_file = peer_tls_ca()), ...)
}

# Real HTTP/2 servers: name, URL maker, http_version. Prior knowledge needs "required".
real_h2_servers <- function() {
  list(
    list("nginx tls", function(p) peer_tls_url("h2", p), NULL),
    list("nginx h2c", function(p) peer_tls_url("h2c", p, host = "127.0.0.1"), "required"),
    list("nghttpd tls", function(p) peer_nghttpd_url("tls", p, host = "localhost"), NULL),
    list("nghttpd h2c", function(p) peer_nghttpd_url("h2c", p), "required")
  )
}

test_that("real servers answer over HTTP/2, over TLS and by prior knowledge", {
  skip_if_no_tls_peers()
  skip_if_no_nghttpd()
  for (s in real_h2_servers()) {
    url <- s[[2]]("/hello.txt")
    r <- h2_get(url, http_version = s[[3]])
    expect_equal(r$status, 200L, info = s[[1]])
    expect_equal(r$http_major, 2L, info = s[[1]])
    expect_equal(r$http_minor, 0L, info = s[[1]])
    expect_match(rawToChar(r$body), "^hello from (nginx|nghttpd)\n$", info = s[[1]])
    # HTTP/2 field names arrive lower-cased, pseudo-headers never reach the caller.
    expect_true(length(r$headers) > 0L, info = s[[1]])
    expect_identical(names(r$headers), tolower(names(r$headers)), info = s[[1]])
    expect_false(any(startsWith(names(r$headers), ":")), info = s[[1]])
    expect_equal(header_value(r$headers, "content-length"), as.character(length(r$body)), info = s[[1]])
    expect_equal(r$method, "GET")
    if (startsWith(url, "https")) {
      expect_match(r$tls_version, "^TLSv1\\.[23]$", info = s[[1]])
    } else {
      expect_null(r$tls_version)
    }
    r <- h2_get(url, method = "HEAD", http_version = s[[3]])
    expect_equal(r$status, 200L, info = s[[1]])
    expect_length(r$body, 0L)
    expect_equal(h2_get(s[[2]]("/missing"), http_version = s[[3]])$status, 404L, info = s[[1]])
  }
})

test_that("large HTTP/2 bodies arrive whole from both servers", {
  skip_if_no_tls_peers()
  skip_if_no_nghttpd()
  nginx_md5 <- readLines(peer_nginx_file("big.bin.md5"))
  nghttpd_md5 <- readLines(peer_nghttpd_file("big.bin.md5"))
  for (s in real_h2_servers()) {
    r <- h2_get(s[[2]]("/big.bin"), http_version = s[[3]])
    expect_equal(r$http_major, 2L, info = s[[1]])
    expected <- if (startsWith(s[[1]], "nginx")) nginx_md5 else nghttpd_md5
    expect_equal(raw_md5(r$body), expected, info = s[[1]])
    expect_equal(r$timings_ms[["body_bytes_wire"]], length(r$body), info = s[[1]])
  }
})

test_that("HTTP/2 gzip bodies and redirects work as over HTTP/1.1", {
  skip_if_no_tls_peers()
  r <- h2_get(peer_tls_url("h2", "/gzip/text.txt"))
  expect_equal(r$http_major, 2L)
  # Decoded bodies reach the caller without the fields that described the encoding.
  expect_true(is.na(header_value(r$headers, "content-encoding")))
  expect_lt(r$timings_ms[["body_bytes_wire"]], r$timings_ms[["body_bytes_decoded"]])
  path <- peer_nginx_file("gzip/text.txt")
  expect_identical(r$body, readBin(path, "raw", file.size(path)))
  r <- h2_get(peer_tls_url("h2", "/r/1"))
  expect_equal(r$status, 200L)
  expect_equal(r$redirects, 2L)
  expect_equal(rawToChar(r$body), "hello from nginx\n")
  r <- h2_get(peer_tls_url("h2c", "/r/1", host = "127.0.0.1"), http_version = "required")
  expect_equal(r$redirects, 2L)
  expect_equal(r$http_major, 2L)
})

test_that("http_version decides between HTTP/2 and HTTP/1.1", {
  skip_if_no_tls_peers()
  r <- h2_get(peer_tls_url("h2", "/hello.txt"), http_version = "off")
  expect_equal(r$http_major, 1L)
  expect_equal(r$http_minor, 1L)
  expect_equal(rawToChar(r$body), "hello from nginx\n")
  r <- h2_get(peer_tls_url("h2", "/hello.txt"), http_version = "required")
  expect_equal(r$http_major, 2L)
  # The "good" server offers no HTTP/2 in ALPN.
  e <- expect_error(h2_get(peer_tls_url("good", "/hello.txt"), http_version = "required"),
                    class = "mv_connect_error")
  expect_equal(conditionMessage(e), "HTTP/2 is required, but localhost did not negotiate it")
  expect_equal(e$phase, "connect")
  # Plain http without "required" speaks HTTP/1.1, also to nginx's ordinary port.
  expect_equal(c_perform(peer_nginx_url("/hello.txt"))$http_major, 1L)
})

test_that("trailers arrive after the body, from real servers and the scripted one", {
  skip_if_no_tls_peers()
  skip_if_no_nghttpd()
  skip_if_no_h2_script()
  r <- h2_get(peer_tls_url("h2", "/chunked"))
  expect_equal(r$http_major, 2L)
  expect_equal(header_value(r$trailers, "x-trailer-check"), "done")
  expect_true(is.na(header_value(r$headers, "x-trailer-check")))
  for (kind in c("tls", "h2c")) {
    r <- h2_get(peer_nghttpd_url(kind, "/hello.txt"), http_version = "required")
    expect_equal(header_value(r$trailers, "x-trailer-check"), "done", info = kind)
  }
  r <- c_perform(peer_h2_script_url("/trailers"), http_version = "required")
  expect_equal(rawToChar(r$body), "hello trailers\n")
  expect_equal(r$trailers, c("x-checksum" = "abc123", "x-done" = "yes"))
  r <- c_perform(peer_h2_script_url("/ok"), http_version = "required")
  expect_length(r$trailers, 0L)
})

test_that("HTTP/2 header limits, interim heads and status codes", {
  skip_if_no_h2_script()
  url <- function(path) peer_h2_script_url(path)
  r <- c_perform(url("/interim"), http_version = "required")
  expect_equal(r$status, 200L)
  expect_equal(rawToChar(r$body), "final\n")
  expect_true(is.na(header_value(r$headers, "link")))
  # 996 fields with the server's own four stay within 1000; 1001 more do not.
  expect_equal(c_perform(url("/many-headers?n=996"), http_version = "required")$status, 200L)
  e <- expect_error(c_perform(url("/many-headers?n=1001"), http_version = "required"),
                    class = "mv_http_parse_error")
  expect_equal(conditionMessage(e), "the HTTP/2 response head has more than 1000 fields")
  expect_equal(length(c_perform(url("/many-trailers?n=1000"), http_version = "required")$trailers), 1000L)
  e <- expect_error(c_perform(url("/many-trailers?n=1001"), http_version = "required"),
                    class = "mv_http_parse_error")
  expect_equal(conditionMessage(e), "the HTTP/2 trailer section has more than 1000 fields")
  for (code in c(201L, 404L, 599L)) {
    expect_equal(c_perform(url(paste0("/status?code=", code)), http_version = "required")$status,
                 code)
  }
  r <- c_perform(url("/status?code=204"), http_version = "required")
  expect_equal(r$status, 204L)
  expect_length(r$body, 0L)
  e <- expect_error(c_perform(url("/status?code=600"), http_version = "required"),
                    class = "mv_http_parse_error")
  expect_equal(conditionMessage(e), "invalid status code 600")
})

test_that("the request head becomes pseudo-headers; a caller's Host becomes :authority", {
  skip_if_no_h2_script()
  echo <- function(...) {
    r <- c_perform(peer_h2_script_url("/echo-headers?x=1"), http_version = "required", ...)
    expect_equal(r$http_major, 2L)
    strsplit(rawToChar(r$body), "\n", fixed = TRUE)[[1]]
  }
  port <- peer_port_file("h2_script.port")
  lines <- echo(headers = c("X-Custom" = "Value One", Accept = "text/plain"))
  expect_equal(lines[1:4], c(":method: GET", ":scheme: http", sprintf(":authority: 127.0.0.1:%d", port),
                             ":path: /echo-headers?x=1"))
  expect_true("x-custom: Value One" %in% lines)
  expect_true("accept: text/plain" %in% lines)
  # Connection-specific fields never go out over HTTP/2.
  names <- sub(":.*$", "", lines[!startsWith(lines, ":")])
  expect_false(any(names %in% c("host", "connection", "keep-alive", "proxy-connection",
                                "transfer-encoding", "upgrade")))
  expect_identical(names, tolower(names))
  lines <- echo(headers = c(Host = "virtual.example:8443", Connection = "keep-alive"))
  expect_equal(lines[3], ":authority: virtual.example:8443")
  expect_false(any(grepl("^(host|connection):", lines)))
  lines <- echo(method = "PATCH", body = charToRaw("x"))
  expect_equal(lines[1], ":method: PATCH")
  lines <- echo(headers = c(TE = "trailers"))
  expect_true("te: trailers" %in% lines)
  e <- expect_error(echo(headers = c(TE = "gzip")), class = "mv_http_parse_error")
  expect_equal(conditionMessage(e), "a TE header other than 'trailers' cannot be sent over HTTP/2")
  expect_equal(e$phase, "none")
})

test_that("every secret header goes out never-indexed over HTTP/2, and only those", {
  skip_if_no_h2_script()
  headers <- c(Authorization = "Bearer a", Cookie = "c=1", `X-Api-Key` = "k",
               `X-Amz-Security-Token` = "t", `Private-Token` = "p", `X-Private` = "mine",
               `X-Plain` = "shown", Accept = "text/plain")
  r <- c_perform(peer_h2_script_url("/echo-headers?indexing=1"), http_version = "required",
                 headers = headers, secret_names = list(NULL, "x-private"))
  lines <- strsplit(rawToChar(r$body), "\n", fixed = TRUE)[[1]]
  never <- sub(":.*$", "", lines[endsWith(lines, " [never-indexed]")])
  expect_setequal(never, c("authorization", "cookie", "x-api-key", "x-amz-security-token",
                           "private-token", "x-private"))
})

test_that("request bodies of several MiB go out from a raw vector and from a body function", {
  skip_if_no_nghttpd()
  skip_if_no_h2_script()
  # A fixed pattern of every byte value, the same on every run.
  n <- 5 * 1048576 + 123
  body <- as.raw(((seq_len(n) * 31) %% 257) %% 256)
  md5 <- raw_md5(body)
  piece <- 262144
  body_function <- function() {
    pos <- 0
    function() {
      if (pos >= length(body)) return(NULL)
      n <- min(piece, length(body) - pos)
      out <- body[(pos + 1):(pos + n)]
      pos <<- pos + n
      out
    }
  }
  # nghttpd echoes an upload; the scripted server reports its length and digest.
  for (kind in c("tls", "h2c")) {
    url <- peer_nghttpd_url(kind, "/hello.txt")
    r <- h2_get(url, method = "POST", body = body, http_version = "required")
    expect_equal(r$http_major, 2L, info = kind)
    expect_equal(length(r$body), length(body), info = kind)
    expect_equal(raw_md5(r$body), md5, info = kind)
    r <- h2_get(url, method = "PUT", body_function = body_function(), http_version = "required")
    expect_equal(raw_md5(r$body), md5, info = kind)
  }
  expected <- sprintf("length=%d\n", length(body))
  r <- c_perform(peer_h2_script_url("/echo-body"), method = "POST", body = body,
                  http_version = "required")
  expect_match(rawToChar(r$body), expected, fixed = TRUE)
  expect_match(rawToChar(r$body), paste0("md5=", md5, "\n"), fixed = TRUE)
  r <- c_perform(peer_h2_script_url("/echo-body"), method = "POST", body_function = body_function(),
                  http_version = "required")
  expect_match(rawToChar(r$body), paste0("md5=", md5, "\n"), fixed = TRUE)
  # Empty bodies: a raw vector of 0 bytes, and a function that ends at once.
  r <- c_perform(peer_h2_script_url("/echo-body"), method = "POST", body = raw(0),
                  http_version = "required")
  expect_match(rawToChar(r$body), "^length=0\n")
  r <- c_perform(peer_h2_script_url("/echo-body"), method = "POST", body_function = function() NULL,
                  http_version = "required")
  expect_match(rawToChar(r$body), "^length=0\n")
})

test_that("a failing request body function ends an HTTP/2 request with its own condition", {
  skip_if_no_h2_script()
  calls <- 0
  f <- function() {
    calls <<- calls + 1
    if (calls > 2) stop("body source broke")
    as.raw(1:10)
  }
  expect_error(c_perform(peer_h2_script_url("/echo-body"), method = "POST", body_function = f,
                          http_version = "required"),
               "body source broke", fixed = TRUE)
  e <- expect_error(c_perform(peer_h2_script_url("/echo-body"), method = "POST",
                               body_function = function() "text", http_version = "required"),
                    class = "mv_argument_error")
  expect_equal(conditionMessage(e),
               "mv_body_function(): `fn` must return a raw vector, or NULL at the end, not character")
  expect_identical(e$arg, "fn")
})

test_that("server resets, GOAWAY and broken frames fail with their class and message", {
  skip_if_no_h2_script()
  cases <- list(
    list("/rst?code=8&after=0", "mv_io_error", "the server reset the HTTP/2 stream (CANCEL)"),
    list("/rst?code=2&after=1000", "mv_io_error", "the server reset the HTTP/2 stream (INTERNAL_ERROR)"),
    list("/rst?code=7", "mv_io_error", "the server reset the HTTP/2 stream (REFUSED_STREAM)"),
    # A NO_ERROR reset before END_STREAM is a truncated response, not success.
    list("/rst?code=0&after=100", "mv_io_error", "the server reset the HTTP/2 stream (NO_ERROR)"),
    # GOAWAY that leaves the stream unprocessed: nghttp2 closes it as refused.
    list("/goaway", "mv_io_error", "the server closed the HTTP/2 connection (GOAWAY, REFUSED_STREAM)"),
    list("/goaway?after=10", "mv_io_error",
         "the server closed the HTTP/2 connection (GOAWAY, REFUSED_STREAM)"),
    list("/goaway?after=10&last=stream", "mv_io_error",
         "the server closed the HTTP/2 connection before the response ended"),
    # nghttp2 answers a connection error with its own GOAWAY and stops reading.
    list("/bad-frame?kind=data0", "mv_http_parse_error",
         "the server broke the HTTP/2 protocol, so the session was ended"),
    list("/bad-frame?kind=window0", "mv_http_parse_error",
         "the server broke the HTTP/2 protocol, so the session was ended"),
    # A malformed response makes the client reset the stream itself.
    list("/bad-frame?kind=uppercase", "mv_http_parse_error", "malformed HTTP/2 response (PROTOCOL_ERROR)"),
    list("/bad-frame?kind=nostatus", "mv_http_parse_error", "malformed HTTP/2 response (PROTOCOL_ERROR)")
  )
  for (case in cases) {
    e <- expect_error(c_perform(peer_h2_script_url(case[[1]]), http_version = "required", timeout_ms = 5000),
                      class = case[[2]], info = case[[1]])
    expect_s3_class(e, "morvel_error")
    expect_equal(conditionMessage(e), case[[3]], info = case[[1]])
    expect_equal(e$phase, "read", info = case[[1]])
  }
  e <- expect_error(c_perform(peer_h2_script_url("/rst?code=7"), http_version = "required"),
                    class = "mv_io_error")
  expect_equal(e$native_source, "nghttp2")
  expect_equal(e$native_code, 7)
})

test_that("a reset after END_STREAM leaves a complete response", {
  skip_if_no_h2_script()
  r <- c_perform(peer_h2_script_url("/rst?code=2&after=5&complete=1"), http_version = "required")
  expect_equal(r$status, 200L)
  expect_equal(rawToChar(r$body), "01234")
  # A complete response that stops the upload with RST_STREAM NO_ERROR (RFC 9113 section 8.1).
  body <- raw(2 * 1048576)
  r <- c_perform(peer_h2_script_url("/rst?code=0&after=5&complete=1&early=1"), method = "POST",
                  body = body, http_version = "required")
  expect_equal(r$status, 200L)
  expect_equal(rawToChar(r$body), "01234")
})

test_that("a silent server, a closed window and an unanswered PING end at the deadline", {
  skip_if_no_h2_script()
  expect_timeout <- function(expr, phase = NULL) {
    t <- timed(expr)
    expect_s3_class(t$error, "mv_timeout_error")
    if (!is.null(phase)) expect_identical(t$error$phase, phase)
    expect_gte(t$seconds, 0.45)
    expect_lt(t$seconds, 5)
    invisible(t)
  }
  # A request all sent, then silence: the wait for the head is the time to first byte.
  expect_timeout(c_perform(peer_h2_script_url("/hang"), http_version = "required", timeout_ms = 500),
                 phase = "ttfb")
  # The server never opens its window: a body larger than 65535 bytes cannot be sent.
  body <- raw(1048576)
  expect_timeout(c_perform(peer_h2_script_url("/window-closed"), method = "POST", body = body,
                            http_version = "required", timeout_ms = 500), phase = "write")
  piece <- raw(65536)
  n <- 0
  f <- function() {
    n <<- n + 1
    if (n > 16) NULL else piece
  }
  expect_timeout(c_perform(peer_h2_script_url("/window-closed"), method = "POST", body_function = f,
                            http_version = "required", timeout_ms = 500))
  # A pooled session idle longer than keepalive_time_ms is pinged before reuse; a PING that is
  # never answered is bounded by the request deadline, after which no time is left.
  pool <- c_pool_new(keepalive_time_ms = 1)
  r <- c_perform(peer_h2_script_url("/ping-silent"), http_version = "required", pool = pool)
  expect_equal(r$status, 200L)
  Sys.sleep(0.05)
  expect_timeout(c_perform(peer_h2_script_url("/ok"), http_version = "required", pool = pool,
                            timeout_ms = 500))
  expect_equal(c_pool_stats(pool)[["discarded_stale"]], 1)
})

test_that("an unanswered keepalive PING is bounded by keepalive_timeout_ms; the request goes on", {
  skip_if_no_h2_script()
  pool <- c_pool_new(keepalive_time_ms = 1, keepalive_timeout_ms = 400)
  r <- c_perform(peer_h2_script_url("/ping-silent"), http_version = "required", pool = pool)
  conn <- header_value(r$headers, "x-conn")
  Sys.sleep(0.05)
  t <- timed(c_perform(peer_h2_script_url("/ok"), http_version = "required", pool = pool))
  expect_null(t$error)
  expect_equal(t$value$status, 200L)
  expect_false(t$value$reused_connection)
  expect_false(identical(header_value(t$value$headers, "x-conn"), conn))
  expect_gte(t$seconds, 0.35)
  expect_lt(t$seconds, 5)
  s <- c_pool_stats(pool)
  expect_equal(s[["discarded_stale"]], 1)
  expect_equal(s[["idle"]], 1)
})
