# mv_verbose(): heads and events shown while the request runs, redacted, for every hop and
# attempt, through R's connections.

# What a verbose request printed, with what varies from run to run masked: the server's port,
# its connection counters and the request's size (which holds the port).
verbose_lines <- function(code) {
  lines <- capture.output(invisible(force(code)))
  lines <- gsub(paste0(":", peer_port("MORVEL_SCRIPT_PORT")), ":<port>", lines, fixed = TRUE)
  lines <- sub("^(.*X-(Conn|Request-Index): ).*$", "\\1<n>", lines)
  lines <- sub("^(.*Accept-Encoding: ).*$", "\\1<codings>", lines)
  sub("^(.*request.sent [A-Z]+) \\([0-9]+\\)$", "\\1 (<bytes>)", lines)
}

test_that("every hop of a redirect shows, as it happens", {
  skip_if_no_script_server()
  pool <- mv_pool_new()
  req <- mv_request(peer_script_url("/redirect?to=/hello&sig=s1gned")) |>
    mv_secrets(params = "sig") |>
    mv_auth_bearer("b34rer") |>
    mv_pool(pool) |>
    mv_verbose()
  lines <- verbose_lines(resp <- mv_perform(req))
  expect_snapshot(cat(lines, sep = "\n"))
  expect_false(any(grepl("b34rer|s1gned", lines)))
  # The display asked for no trace of its own.
  expect_null(mv_resp_trace(resp))
  expect_s3_class(mv_resp_trace(mv_perform(mv_trace(req) |> mv_verbose(FALSE, FALSE, FALSE))),
                  "data.frame")
})

test_that("the heads are shown before the request ends, to the connection given", {
  skip_if_no_script_server()
  shown <- character()
  con <- textConnection("shown", "w", local = TRUE)
  on.exit(close(con))
  seen_before_body <- NULL
  sent <- FALSE
  body <- function() {
    if (sent) return(NULL)
    sent <<- TRUE
    seen_before_body <<- textConnectionValue(con)
    charToRaw("hello")
  }
  req <- mv_request(peer_script_url("/echo")) |>
    mv_body_function(body) |>
    mv_verbose(events = FALSE, con = con)
  console <- capture.output(mv_perform(req) |> invisible())
  expect_identical(console, character())
  expect_identical(seen_before_body[[1L]], "> POST /echo HTTP/1.1")
  expect_true("> Transfer-Encoding: chunked" %in% seen_before_body)
  expect_false(any(startsWith(seen_before_body, "<")))
  expect_true("< HTTP/1.1 200" %in% textConnectionValue(con))
})

test_that("secret response fields are redacted, and each part can be left out", {
  skip_if_no_script_server()
  req <- mv_request(peer_script_url(paste0("/set-header", peer_query(
    name = "Set-Cookie", value = "sid=c00kie", name = "X-Token", value = "t0ken")))) |>
    mv_secrets(headers = "X-Token")
  lines <- verbose_lines(mv_perform(mv_verbose(req)))
  expect_true(all(c("< Set-Cookie: <redacted>", "< X-Token: <redacted>") %in% lines))
  # The values are in the URL too; the response fields are what must not show them.
  expect_false(any(grepl("c00kie|t0ken", grep("^< ", lines, value = TRUE))))

  only <- function(...) unique(substr(verbose_lines(mv_perform(mv_verbose(req, ...))), 1L, 2L))
  expect_identical(only(head_in = FALSE, events = FALSE), "> ")
  expect_identical(only(head_out = FALSE, events = FALSE), "< ")
  expect_identical(only(head_out = FALSE, head_in = FALSE), "* ")
  expect_identical(verbose_lines(mv_perform(mv_verbose(req, FALSE, FALSE, FALSE))), character())
})

test_that("every attempt of a retry shows", {
  skip_if_no_script_server()
  key <- paste0("verbose-retry-", Sys.getpid())
  req <- mv_request(peer_script_url(paste0("/flaky", peer_query(key = key, fail = 1)))) |>
    mv_retry(max_tries = 2, backoff = 0) |>
    mv_verbose(events = FALSE)
  lines <- verbose_lines(mv_perform(req))
  expect_identical(grep("^< HTTP", lines, value = TRUE), c("< HTTP/1.1 503", "< HTTP/1.1 200"))
  expect_length(grep("^> GET /flaky", lines), 2L)
})

test_that("parallel requests say which they are, and streams show their heads", {
  skip_if_no_script_server()
  reqs <- list(mv_request(peer_script_url("/hello")) |> mv_verbose(events = FALSE),
               mv_request(peer_script_url("/json")))
  lines <- verbose_lines(mv_perform_parallel(reqs))
  expect_true(all(startsWith(lines, "[1] ")))
  expect_true(all(c("[1] > GET /hello HTTP/1.1", "[1] < HTTP/1.1 200") %in% lines))

  stream_lines <- verbose_lines({
    stream <- mv_stream_open(mv_request(peer_script_url("/body?bytes=100")) |>
                               mv_verbose(head_out = FALSE, events = FALSE))
    mv_stream_read(stream)
    mv_stream_close(stream)
  })
  expect_identical(stream_lines[[1L]], "< HTTP/1.1 200")
})

test_that("a display that cannot be written ends in an error once the request is done", {
  skip_if_no_script_server()
  con <- file(tempfile(), "w")
  close(con)
  req <- mv_request(peer_script_url("/hello")) |> mv_verbose(con = con)
  expect_error(mv_perform(req), "connection")
  expect_error(mv_perform_parallel(list(req)), "connection")
  # The library is in order afterwards.
  expect_identical(mv_resp_status(mv_perform(mv_request(peer_script_url("/hello")))), 200L)
})

test_that("mv_verbose() checks its arguments", {
  req <- mv_request("http://example.invalid/")
  expect_error(mv_verbose(req, head_out = NA), "mv_verbose\\(\\): `head_out`",
               class = "mv_argument_error")
  expect_error(mv_verbose(req, con = "out.txt"), "`con` must be a connection",
               class = "mv_argument_error")
  expect_error(mv_verbose("http://example.invalid/"), class = "mv_argument_error")
  expect_null(mv_verbose(req, FALSE, FALSE, FALSE)$verbose)
  expect_match(format(mv_verbose(req)), "verbose", all = FALSE)
})
