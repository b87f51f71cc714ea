# C_mv_perform_request: the request as one named list. Its argument errors name the field; an
# absent field takes the engine's default; and it does what C_mv_perform does with the same 22
# values, since both share one path after collecting their arguments.

perform_request <- function(request) .Call(morvel:::C_mv_perform_request, request)

test_that("a field of a clearly wrong shape is refused, naming the field", {
  cases <- list(
    list("method", 1, "`method` must be a single string"),
    list("method", c("GET", "POST"), "`method` must be a single string"),
    list("url", NA_character_, "`url` must be a single non-NA string"),
    list("url", 1, "`url` must be a single non-NA string"),
    list("header_names", c("A", NA), "`header_names` must be a character vector without NA"),
    list("header_names", 1, "`header_names` must be a character vector without NA"),
    list("body", "text", "`body` must be a raw vector"),
    list("timeout_ms", "10", "`timeout_ms` must be a single number"),
    list("timeout_ms", c(1, 2), "`timeout_ms` must be a single number"),
    list("timeout_ms", TRUE, "`timeout_ms` must be a single number"),
    list("max_redirects", NULL, "`max_redirects` must be a single number"),
    list("verify", "yes", "`verify` must be TRUE or FALSE"),
    list("verify", NULL, "`verify` must be TRUE or FALSE"),
    list("max_body_bytes", "big", "`max_body_bytes` must be a single number"),
    list("user_agent", c("a", "b"), "`user_agent` must be a single string"),
    list("decompress", 1, "`decompress` must be TRUE or FALSE"),
    list("download_path", 1, "`download_path` must be a single string"),
    list("proxy", 1, "`proxy` must be a single string or FALSE"),
    list("tls", "x", "`tls` must be a list"),
    list("trace", c(TRUE, FALSE), "`trace` must be TRUE or FALSE"),
    list("secret_names", 1, "`secret_names` must be a character vector without NA, or a list of two"),
    list("secret_names", list("a", NA_character_),
         "`secret_names` must be a character vector without NA, or a list of two"),
    list("http_version", 2, "`http_version` must be a single string"),
    list("stream", "no", "`stream` must be TRUE or FALSE"),
    list("stream_timeout_ms", list(1), "`stream_timeout_ms` must be a single number")
  )
  for (case in cases) {
    request <- list(url = "http://127.0.0.1:1/")
    request[case[[1]]] <- list(case[[2]])
    expect_error(perform_request(request), case[[3]], fixed = TRUE, info = case[[1]])
  }
  # The values are checked against the names only when there are names.
  for (values in list(1, c("1", "2"), NA_character_)) {
    expect_error(perform_request(list(url = "http://h/", header_names = "A", header_values = values)),
                 "`header_values` must be a character vector without NA, as long as `header_names`",
                 fixed = TRUE)
  }
})

test_that("the list itself must be a named list of known fields, each given once", {
  cases <- list(
    list("http://h/", "`request` must be a named list"),
    list(list("http://h/"), "`request` must be a named list"),
    list(list(url = "http://h/", "GET"), "every request field must be named"),
    list(list(url = "http://h/", timeout = 1), "unknown request field `timeout`"),
    list(list(url = "http://h/", url = "http://h/"), "request field `url` is given more than once"),
    list(list(), "`url` is required"),
    list(list(method = "GET"), "`url` is required")
  )
  for (case in cases) {
    expect_error(perform_request(case[[1]]), case[[2]], fixed = TRUE)
  }
  # A field error is a plain R error raised before any connection is tried.
  e <- tryCatch(perform_request(list(url = "http://127.0.0.1:1/", timeout_ms = "1")),
                error = identity)
  expect_false(inherits(e, "morvel_error"))
})

test_that("both routines accept the loose values the positional routine gives a meaning", {
  # Each reaches the network (a closed loopback port) instead of failing on its arguments.
  cases <- list(
    list(method = NA_character_),
    list(header_names = NULL, header_values = 1),
    list(max_body_bytes = 1e30),
    list(max_body_bytes = 2.9),
    list(max_body_bytes = NA),
    list(timeout_ms = NA, max_redirects = NA_integer_, stream_timeout_ms = NA_real_),
    list(verify = NA, decompress = NA, trace = NA, stream = NA),
    list(proxy = NA),
    list(proxy = TRUE),
    list(proxy = NULL),
    list(pool = "anything", body_callback = 1, body_function = "x"),
    list(http_version = NA_character_, user_agent = NA_character_, download_path = NA_character_),
    list(tls = list(), secret_names = list()),
    list(tls = list(1, 2), secret_names = c("sig", "token")),
    list(secret_names = list(NULL, "X-Key"))
  )
  for (case in cases) {
    info <- paste(names(case), collapse = ", ")
    expect_error(do.call(c_perform, c(list("http://127.0.0.1:1/"), case)),
                 class = "mv_connect_error", info = info)
    expect_error(do.call(c_perform_request, c(list("http://127.0.0.1:1/"), case)),
                 class = "mv_connect_error", info = info)
  }
})

test_that("an absent field takes the engine's default", {
  skip_if_no_peers()
  r <- perform_request(list(url = peer_script_url("/echo")))
  head <- strsplit(rawToChar(r$body), "\r\n", fixed = TRUE)[[1]]
  # GET, the library's user agent, decompression on, and no pool (so the connection closes).
  expect_equal(head[1], "GET /echo HTTP/1.1")
  expect_true(all(c("User-Agent: morvel", accept_encoding_field(), "Connection: close") %in% head))
  expect_null(r$trace)
  expect_null(r$stream)
  expect_false(r$reused_connection)
  # Redirects are followed (up to 10).
  r <- perform_request(list(url = peer_nginx_url("/r/1")))
  expect_equal(r$status, 200L)
  expect_equal(r$redirects, 2L)
  # An explicit FALSE is not the default: the positional routine's meaning holds.
  r <- perform_request(list(url = peer_nginx_url("/r/1"), max_redirects = 0L))
  expect_equal(r$status, 302L)
})

test_that("the positional routine and the named one give the same results", {
  skip_if_no_peers()
  same <- c("status", "body", "url", "redirects", "method", "http_major", "http_minor",
            "reused_connection", "proxy_used", "trailers")
  cases <- list(
    list(peer_script_url("/echo"), headers = c(`X-One` = "1", accept = "text/plain"),
         user_agent = "agent/1"),
    list(peer_script_url("/echo"), method = "POST", body = charToRaw("hello"),
         headers = c(`Content-Type` = "text/plain")),
    list(peer_nginx_url("/gzip/text.txt"), decompress = FALSE),
    list(peer_nginx_url("/gzip/text.txt")),
    list(peer_nginx_url("/r/1"), max_redirects = 0),
    list(peer_nginx_url("/r/1"), trace = TRUE),
    list(peer_nginx_url("/hello.txt"), method = "HEAD")
  )
  for (case in cases) {
    a <- do.call(c_perform, case)
    b <- do.call(c_perform_request, case)
    expect_identical(names(a), names(b))
    expect_identical(a[same], b[same], info = case[[1]])
    expect_identical(names(a$headers), names(b$headers), info = case[[1]])
    expect_identical(is.null(a$trace), is.null(b$trace))
    if (!is.null(a$trace)) expect_identical(a$trace$event, b$trace$event)
  }
  # The same failures, with the same redacted URL.
  url <- "http://127.0.0.1:1/?token=abc"
  a <- tryCatch(c_perform(url), error = identity)
  b <- tryCatch(c_perform_request(url), error = identity)
  expect_identical(class(a), class(b))
  expect_identical(conditionMessage(a), conditionMessage(b))
  expect_identical(a$url, b$url)
})

test_that("the download and the body callback go through the named routine too", {
  skip_if_no_peers()
  path <- tempfile()
  on.exit(unlink(path))
  r <- c_perform_request(peer_nginx_url("/hello.txt"), download_path = path)
  expect_equal(r$status, 200L)
  expect_identical(readBin(path, "raw", 1000), charToRaw("hello from nginx\n"))
  pieces <- list()
  r <- c_perform_request(peer_nginx_url("/hello.txt"), download_path = path,
                         body_callback = function(x) { pieces[[length(pieces) + 1L]] <<- x; TRUE })
  expect_identical(do.call(c, pieces), charToRaw("hello from nginx\n"))
  expect_length(r$body, 0)
})
