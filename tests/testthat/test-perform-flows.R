test_that("redirects are followed, counted and traced", {
  skip_if_no_peers()
  r <- c_perform(peer_nginx_url("/r/1"), trace = TRUE)
  expect_equal(r$status, 200L)
  expect_equal(r$redirects, 2L)
  expect_equal(r$url, peer_nginx_url("/hello.txt"))
  expect_equal(rawToChar(r$body), "hello from nginx\n")
  followed <- r$trace$n[r$trace$event == "redirect.followed"]
  expect_equal(followed, c(1, 2))
  expect_equal(r$trace$event[1], "request.start")
  expect_equal(r$trace$event[length(r$trace$event)], "request.done")
  expect_equal(r$trace$dropped, 0L)

  r0 <- c_perform(peer_nginx_url("/r/1"), max_redirects = 0)
  expect_equal(r0$status, 302L)
  expect_equal(r0$redirects, 0L)
  expect_gt(length(r0$body), 0)

  e <- expect_error(c_perform(peer_nginx_url("/r/1"), max_redirects = 1), class = "mv_too_many_redirects")
  expect_s3_class(e, "mv_redirect_error")
  expect_equal(conditionMessage(e),
               "stopped after 1 redirects, and the server sent another; raise `redirects` if the chain is expected")
})

test_that("redirects rewrite the method and body as the status says", {
  skip_if_no_peers()
  to <- function(code) peer_script_url(paste0("/redirect", peer_query(to = "/echo", code = code)))
  body <- charToRaw("payload")
  r <- c_perform(to(302), method = "POST", body = body, headers = c(`Content-Type` = "text/plain"))
  echoed <- rawToChar(r$body)
  expect_match(echoed, "^GET /echo HTTP/1.1\r\n")
  expect_false(grepl("Content-Type|payload|Content-Length", echoed))
  expect_equal(r$method, "GET")
  r <- c_perform(to(307), method = "POST", body = body)
  expect_match(rawToChar(r$body), "^POST /echo HTTP/1.1\r\n.*\r\n\r\npayload$")
  r <- c_perform(to(303), method = "HEAD")
  expect_equal(r$method, "HEAD")
})

test_that("secret headers and the caller's Host stay behind when a redirect leaves the origin", {
  skip_if_no_peers()
  # localhost is another origin on the same server; it is loopback, so it always connects (to
  # ::1 or, falling back, to 127.0.0.1).
  other <- peer_script_url("/echo", host = "localhost")
  r <- c_perform(paste0(peer_script_url("/redirect"), peer_query(to = other)),
                 headers = c(Authorization = "Bearer s3cret", `X-Keep` = "1",
                             `X-Private` = "p", Host = "virtual.test"),
                 secret_names = list(NULL, "x-private"))
  expect_equal(r$url, other)
  echoed <- rawToChar(r$body)
  expect_false(grepl("s3cret|X-Private|virtual.test", echoed))
  expect_match(echoed, "X-Keep: 1")
  expect_match(echoed, paste0("\r\nHost: localhost:", peer_port("MORVEL_SCRIPT_PORT"), "\r\n"))
  same <- c_perform(paste0(peer_script_url("/redirect"), peer_query(to = "/echo")),
                     headers = c(Authorization = "Bearer s3cret", Host = "virtual.test"))
  expect_match(rawToChar(same$body), "Authorization: Bearer s3cret")
  expect_match(rawToChar(same$body), "\r\nHost: virtual.test\r\n")
})

test_that("downloads replace the target only for a complete 2xx response", {
  skip_if_no_peers()
  dir <- tempfile("dl")
  dir.create(dir)
  target <- file.path(dir, "out.bin")
  r <- c_perform(peer_nginx_url("/big.bin"), download_path = target, max_body_bytes = 64 * 1024^2)
  expect_equal(r$status, 200L)
  expect_length(r$body, 0)
  expect_equal(unname(tools::md5sum(target)), unname(tools::md5sum(peer_nginx_file("big.bin"))))
  expect_equal(list.files(dir), "out.bin")
  mode <- file.info(target)$mode
  expect_true(bitwAnd(as.integer(mode), strtoi("044", 8L)) != 0)  # not left owner-only

  writeLines("keep me", target)
  expect_error(c_perform(peer_script_url("/close-mid-body"), download_path = target),
               class = "mv_http_parse_error")
  expect_equal(readLines(target), "keep me")
  r <- c_perform(peer_nginx_url("/missing"), download_path = target)
  expect_equal(r$status, 404L)
  expect_equal(readLines(target), "keep me")
  expect_equal(list.files(dir), "out.bin")

  empty <- file.path(dir, "empty.txt")
  r <- c_perform(peer_script_url("/body?bytes=0"), download_path = empty)
  expect_true(file.exists(empty))
  expect_equal(file.size(empty), 0)

  blocked <- file.path(target, "below-a-file.bin")
  e <- expect_error(c_perform(peer_nginx_url("/hello.txt"), download_path = blocked), class = "mv_io_error")
  expect_equal(conditionMessage(e), paste("cannot create a temporary file beside", blocked))
  expect_equal(e$phase, "none")
})

test_that("a body callback receives every piece and can stop the transfer", {
  skip_if_no_peers()
  pieces <- list()
  r <- c_perform(peer_nginx_url("/big.bin"), max_body_bytes = 64 * 1024^2,
                  body_callback = function(x) { pieces[[length(pieces) + 1L]] <<- x; TRUE })
  expect_length(r$body, 0)
  got <- do.call(c, pieces)
  expect_identical(got, readBin(peer_nginx_file("big.bin"), "raw", 8 * 1024^2))
  expect_gt(length(pieces), 1)

  calls <- 0
  r <- c_perform(peer_nginx_url("/big.bin"), body_callback = function(x) { calls <<- calls + 1; FALSE })
  expect_equal(r$status, 200L)
  expect_equal(calls, 1)
  expect_length(r$body, 0)
})

test_that("an R error inside a body callback reaches the caller unchanged", {
  skip_if_no_peers()
  e <- tryCatch(
    c_perform(peer_nginx_url("/big.bin"), body_callback = function(x) stop("callback broke")),
    error = identity)
  expect_false(inherits(e, "morvel_error"))
  expect_equal(conditionMessage(e), "callback broke")
  cond <- structure(class = c("custom_condition", "error", "condition"),
                    list(message = "custom", call = NULL))
  e <- tryCatch(c_perform(peer_nginx_url("/hello.txt"), body_callback = function(x) stop(cond)),
                custom_condition = identity)
  expect_s3_class(e, "custom_condition")
  # The package keeps working afterwards.
  expect_equal(c_perform(peer_nginx_url("/hello.txt"))$status, 200L)
})

test_that("a request body function streams a chunked body", {
  skip_if_no_peers()
  pieces <- list(charToRaw("ab"), charToRaw("cde"), NULL)
  i <- 0
  r <- c_perform(peer_script_url("/echo"), method = "POST",
                  body_function = function() { i <<- i + 1; pieces[[i]] })
  echoed <- rawToChar(r$body)
  expect_match(echoed, "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n$")

  e <- expect_error(c_perform(peer_script_url("/echo"), method = "POST",
                               body_function = function() "text"),
                    class = "mv_argument_error")
  expect_equal(conditionMessage(e),
               "mv_body_function(): `fn` must return a raw vector, or NULL at the end, not character")
  expect_identical(e$arg, "fn")

  e <- expect_error(c_perform(peer_script_url("/echo"), method = "POST", timeout_ms = 300,
                               body_function = function() raw(0)),
                    class = "mv_timeout_error")
  expect_equal(conditionMessage(e),
               "the total deadline of 0.3 s expired: the request body function returned only empty pieces")

  e <- tryCatch(c_perform(peer_script_url("/echo"), method = "POST",
                           body_function = function() stop("no more data")),
                error = identity)
  expect_equal(conditionMessage(e), "no more data")
  expect_false(inherits(e, "morvel_error"))

  e <- expect_error(c_perform(peer_script_url("/echo"), method = "POST",
                               headers = c(`Content-Length` = "5"),
                               body_function = function() NULL),
                    class = "mv_http_parse_error")
})

test_that("a streamed body is never resent by a redirect that keeps the body", {
  skip_if_no_peers()
  to <- function(code) peer_script_url(paste0("/redirect", peer_query(to = "/echo", code = code)))
  sent <- FALSE
  fn <- function() { if (sent) return(NULL); sent <<- TRUE; charToRaw("x") }
  e <- expect_error(c_perform(to(307), method = "POST", body_function = fn),
                    class = "mv_body_not_replayable")
  expect_equal(conditionMessage(e), "a 307 redirect would resend a streamed request body, which cannot be replayed")
  sent <- FALSE
  r <- c_perform(to(303), method = "POST", body_function = fn)
  expect_match(rawToChar(r$body), "^GET /echo HTTP/1.1")
})

test_that("traces redact secrets and have one row per event", {
  skip_if_no_peers()
  url <- paste0(peer_nginx_url("/hello.txt"), "?access_token=abc&page=1")
  r <- c_perform(url, trace = TRUE)
  tr <- r$trace
  expect_named(tr, c("event", "at_ms", "n", "detail", "dropped"))
  expect_equal(tr$event, c("request.start", "dns.start", "dns.done", "connect.start", "connect.done",
                           "request.sent", "headers.received", "body.chunk", "request.done"))
  expect_equal(tr$detail[1], paste0(peer_nginx_url("/hello.txt"), "?access_token=<redacted>&page=1"))
  expect_equal(r$url, tr$detail[1])
  expect_equal(tr$detail[7], "200")
  expect_equal(tr$n[9], 200)
  expect_false(any(grepl("abc", tr$detail)))
  expect_true(all(diff(tr$at_ms) >= 0))
})

test_that("argument conversions follow their rules", {
  skip_if_no_peers()
  r <- c_perform(peer_script_url("/echo"), method = NA_character_)
  expect_match(rawToChar(r$body), "^NA /echo HTTP/1.1")
  r <- c_perform(peer_script_url("/echo"), method = NULL)
  expect_match(rawToChar(r$body), "^GET /echo")
  r <- c_perform(peer_script_url("/echo"), user_agent = "agent/1.0")
  expect_match(rawToChar(r$body), "User-Agent: agent/1.0\r\n")
  r <- c_perform(peer_script_url("/echo"), decompress = FALSE)
  expect_match(rawToChar(r$body), "^GET /echo HTTP/1.1\r\nAccept-Encoding: identity\r\n")
  for (limit in list(NaN, -1, Inf, 1e30, 2.9e7)) {
    expect_equal(c_perform(peer_script_url("/hello"), max_body_bytes = limit)$status, 200L)
  }
  r <- c_perform(peer_script_url("/hello"), http_version = "REQUIRED")
  expect_equal(r$status, 200L)
})

test_that("an R error signalled while a request waits reaches the caller unchanged", {
  skip_if_no_peers()
  # R checks its time limits where it checks for interrupts, so a limit that runs out during a wait
  # is an R error caught while polling: it is signalled again as itself, not as a request failure.
  under_time_limit <- function(expr) {
    setTimeLimit(elapsed = 1, transient = TRUE)
    on.exit(setTimeLimit())
    started <- Sys.time()
    e <- tryCatch(expr, error = identity)
    list(e = e, elapsed = as.numeric(difftime(Sys.time(), started, units = "secs")))
  }
  expect_limit_error <- function(got) {
    expect_s3_class(got$e, "error")
    expect_false(inherits(got$e, "morvel_error"))
    expect_match(conditionMessage(got$e), "elapsed time limit")
    expect_lt(got$elapsed, 5)
  }
  expect_limit_error(under_time_limit(c_perform(peer_script_url("/hang"), timeout_ms = 10000)))

  r <- c_perform(peer_script_url("/drip?bytes=50&ms=2000"), stream = TRUE)
  expect_limit_error(under_time_limit(
    .Call(morvel:::C_mv_stream_read, r$stream, 100, NULL, 10000)))
  e <- expect_error(.Call(morvel:::C_mv_stream_read, r$stream, 100, NULL, 10000),
                    class = "mv_io_error")
  expect_equal(conditionMessage(e), "the response body failed earlier")
  # Nothing was left pointing at the failed calls' frames.
  expect_equal(c_perform(peer_script_url("/hello"))$status, 200L)
})
