# mv_perform_parallel(): many requests on one engine. What each request does alone it must do in
# a batch too, and no request may hold up another: not a slow server, not a retry's wait, not a
# peer that never answers.

fresh_dir <- function() {
  dir <- tempfile("par")
  dir.create(dir)
  dir
}

test_that("mv_perform_parallel() checks its arguments, naming them", {
  req <- mv_request("http://127.0.0.1:1/")
  cases <- list(
    list(quote(mv_perform_parallel(req)), "`reqs` must be a list of requests"),
    list(quote(mv_perform_parallel(list(req, "x"))), "`reqs\\[\\[2\\]\\]` must be a request"),
    list(quote(mv_perform_parallel(list(req), max_active = 0)), "`max_active` must be"),
    list(quote(mv_perform_parallel(list(req), on_error = "ignore")), "`on_error` must be"),
    list(quote(mv_perform_parallel(list(req), progress = NA)), "`progress` must be"),
    list(quote(mv_perform_parallel(list(req, req), paths = "a")), "one path per request"),
    list(quote(mv_perform_parallel(list(req, req), paths = c("a", "a"))), "one file twice")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "mv_argument_error")
    expect_match(conditionMessage(err), "^mv_perform_parallel\\(\\): ")
    expect_match(conditionMessage(err), case[[2]])
  }
  expect_identical(mv_perform_parallel(list()), list())
})

test_that("responses come back in the order of the requests, and run at once", {
  skip_if_no_script_server()
  n <- 8L
  reqs <- lapply(seq_len(n), function(i) {
    mv_request(peer_script_url(sprintf("/slow-head?ms=400&i=%d", i))) |> mv_pool(mv_pool_new())
  })
  started <- Sys.time()
  out <- mv_perform_parallel(reqs, max_active = n, progress = FALSE)
  took <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  expect_length(out, n)
  for (i in seq_len(n)) {
    expect_s3_class(out[[i]], "mv_response")
    expect_match(mv_resp_url(out[[i]]), sprintf("i=%d$", i))
    expect_identical(mv_resp_text(out[[i]]), "slow\n")
  }
  # One after another they take 3.2 s.
  expect_lt(took, 1.6)
})

test_that("max_active bounds the requests in flight", {
  skip_if_no_script_server()
  reqs <- lapply(1:6, function(i) {
    mv_request(peer_script_url(sprintf("/slow-head?ms=300&i=%d", i))) |> mv_pool(mv_pool_new())
  })
  started <- Sys.time()
  out <- mv_perform_parallel(reqs, max_active = 2, progress = FALSE)
  took <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  expect_true(all(vapply(out, mv_resp_status, 1L) == 200L))
  # Three rounds of two.
  expect_gt(took, 0.85)
})

test_that("on_error decides what a failure does to the batch", {
  skip_if_no_script_server()
  pool <- mv_pool_new()
  good <- function(i) mv_request(peer_script_url(sprintf("/hello?i=%d", i))) |> mv_pool(pool)
  refused <- mv_request("http://127.0.0.1:1/") |> mv_timeout(5)
  missing <- mv_request(peer_script_url("/status?code=404")) |> mv_error_on_status() |>
    mv_pool(pool)
  reqs <- list(good(1), refused, good(2), missing, good(3))

  out <- mv_perform_parallel(reqs, on_error = "continue", progress = FALSE)
  expect_identical(vapply(out, function(x) class(x)[[1]], ""),
                   c("mv_response", "mv_connect_error", "mv_response", "mv_http_client_error",
                     "mv_response"))
  expect_identical(mv_resp_status(out[[4]]$response), 404L)
  expect_identical(out[[2]]$attempts, 1L)

  # One at a time, so that the failure is the second request to end.
  out <- mv_perform_parallel(reqs, max_active = 1, on_error = "return", progress = FALSE)
  expect_identical(vapply(out, function(x) if (is.null(x)) "NULL" else class(x)[[1]], ""),
                   c("mv_response", "mv_connect_error", "NULL", "NULL", "NULL"))

  err <- expect_error(mv_perform_parallel(reqs, max_active = 1, progress = FALSE),
                      class = "mv_connect_error")
  expect_match(conditionMessage(err), "127.0.0.1:1")
  # A status is an error only for the request that asked for it.
  out <- mv_perform_parallel(list(good(4), mv_request(peer_script_url("/status?code=404"))),
                             progress = FALSE)
  expect_identical(vapply(out, mv_resp_status, 1L), c(200L, 404L))
})

test_that("a retry waits without holding up the other requests", {
  skip_if_no_script_server()
  key <- paste0("par-retry-", Sys.getpid(), "-", sample.int(1e6, 1))
  flaky <- mv_request(peer_script_url(sprintf("/flaky?key=%s&fail=1&code=503&retry_after=1",
                                              key))) |>
    mv_retry(max_tries = 3) |> mv_pool(mv_pool_new())
  slow <- mv_request(peer_script_url("/slow-head?ms=700")) |> mv_pool(mv_pool_new())
  started <- Sys.time()
  out <- mv_perform_parallel(list(flaky, slow), max_active = 1, progress = FALSE)
  took <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  expect_identical(mv_resp_text(out[[1]]), "ok after 2 tries\n")
  expect_identical(out[[1]]$attempts, 2L)
  expect_identical(out[[2]]$attempts, 1L)
  # The slow request runs in the one slot while the retry waits its second: 1 s, not 1.7 s.
  expect_lt(took, 1.45)
})

test_that("a 5xx is retried in a batch, and an error of is_transient ends the batch as itself", {
  skip_if_no_script_server()
  key <- paste0("par-5xx-", Sys.getpid(), "-", sample.int(1e6, 1))
  flaky <- mv_request(peer_script_url(sprintf("/flaky?key=%s&fail=2&code=502", key))) |>
    mv_retry(max_tries = 3, backoff = 0) |> mv_pool(mv_pool_new())
  out <- mv_perform_parallel(list(flaky), progress = FALSE)
  expect_identical(mv_resp_text(out[[1]]), "ok after 3 tries\n")
  expect_identical(out[[1]]$attempts, 3L)

  judge <- function(x) stop(structure(class = c("judge_error", "error", "condition"),
                                      list(message = "judge failed", call = NULL)))
  bad <- mv_request(peer_script_url(sprintf("/flaky?key=%s-judge&fail=2&code=502", key))) |>
    mv_retry(is_transient = judge) |> mv_pool(mv_pool_new())
  expect_error(mv_perform_parallel(list(bad, flaky), progress = FALSE), class = "judge_error")
})

test_that("a peer that never answers delays no other request", {
  skip_if_no_script_server()
  hang <- mv_request(peer_script_url("/hang")) |> mv_timeout(1.5) |> mv_pool(mv_pool_new())
  good <- lapply(1:5, function(i) {
    mv_request(peer_script_url(sprintf("/slow-head?ms=50&i=%d", i))) |> mv_pool(mv_pool_new())
  })
  out <- mv_perform_parallel(c(list(hang), good), on_error = "continue", progress = FALSE)
  expect_s3_class(out[[1]], "mv_timeout_error")
  for (resp in out[-1]) {
    expect_identical(mv_resp_status(resp), 200L)
    total <- mv_resp_timings(resp)
    expect_lt(total$end[total$phase == "total"], 1000)
  }
})

test_that("paths write each body to its own file and keep none in memory", {
  skip_if_no_script_server()
  dir <- fresh_dir()
  sizes <- c(10L, 70000L, 300000L)
  reqs <- lapply(sizes, function(n) mv_request(peer_script_url(sprintf("/body?bytes=%d", n))))
  reqs[[4]] <- mv_request(peer_script_url("/status?code=404"))
  paths <- file.path(dir, c("a", "b", "c", "d"))
  writeLines("kept", paths[[4]])
  out <- mv_perform_parallel(reqs, paths = paths, on_error = "continue", progress = FALSE)
  for (i in seq_along(sizes)) {
    expect_identical(file.size(paths[[i]]), as.numeric(sizes[[i]]))
    expect_length(mv_resp_raw(out[[i]]), 0L)
  }
  pattern <- rep_len(charToRaw("0123456789abcdef"), sizes[[3]])
  expect_identical(readBin(paths[[3]], "raw", sizes[[3]]), pattern)
  # Only a 2xx body is a download: the existing file stays as it was.
  expect_identical(mv_resp_status(out[[4]]), 404L)
  expect_identical(readLines(paths[[4]]), "kept")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), c("a", "b", "c", "d"))
})

test_that("request bodies of every kind go out in a batch", {
  skip_if_no_script_server()
  file <- tempfile("par-body")
  writeBin(as.raw(1:200), file)
  pieces <- list(charToRaw("one,"), charToRaw("two"))
  next_piece <- function() {
    piece <- if (length(pieces) > 0L) pieces[[1L]] else NULL
    pieces <<- pieces[-1L]
    piece
  }
  url <- peer_script_url("/echo")
  reqs <- list(
    mv_request(url) |> mv_body_text("plain text"),
    mv_request(url) |> mv_body_file(file),
    mv_request(url) |> mv_body_function(next_piece),
    mv_request(url) |> mv_body_json(list(a = 1))
  )
  out <- mv_perform_parallel(reqs, progress = FALSE)
  echoed <- lapply(out, function(resp) {
    raw <- mv_resp_raw(resp)
    text <- rawToChar(raw[raw != as.raw(0)])
    sub("^.*?\r\n\r\n", "", text)
  })
  expect_identical(echoed[[1]], "plain text")
  # A file goes out whole after its length, read by the library in a batch as well.
  file_echo <- mv_resp_raw(out[[2]])
  expect_length(grepRaw("\r\nContent-Length: 200\r\n", file_echo, fixed = TRUE), 1L)
  expect_identical(tail(file_echo, 200L), as.raw(1:200))
  expect_match(echoed[[3]], "one,")
  expect_match(echoed[[3]], "two")
  expect_identical(echoed[[4]], "{\"a\":1}")
})

test_that("an R error in a body function ends the batch with that error", {
  skip_if_no_script_server()
  failing <- function() stop("no more body")
  reqs <- list(
    mv_request(peer_script_url("/slow-head?ms=2000")) |> mv_pool(mv_pool_new()),
    mv_request(peer_script_url("/echo")) |> mv_body_function(failing)
  )
  started <- Sys.time()
  expect_error(mv_perform_parallel(reqs, progress = FALSE), "no more body")
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 1.5)
})

test_that("HTTP/2 requests to one origin share one connection", {
  skip_if_no_tls_peers()
  pool <- mv_pool_new()
  reqs <- lapply(1:12, function(i) {
    mv_request(peer_tls_url("h2", sprintf("/hello.txt?i=%d", i))) |>
      mv_tls(ca_file = peer_tls_ca()) |> mv_pool(pool)
  })
  out <- mv_perform_parallel(reqs, max_active = 12, progress = FALSE)
  expect_identical(vapply(out, mv_resp_version, ""), rep("HTTP/2", 12))
  expect_true(all(vapply(out, mv_resp_status, 1L) == 200L))
  # The first request finds out that the origin speaks HTTP/2 while the others wait for its
  # answer; then they all open streams on its connection.
  stats <- mv_pool_stats(pool)
  expect_identical(stats[["misses"]], 1)
  expect_identical(stats[["hits"]], 11)
  expect_identical(stats[["idle"]], 1)
})

test_that("an interrupt cancels the whole batch at once and leaves no partial file", {
  skip_if_no_script_server()
  skip_on_os("windows")
  dir <- fresh_dir()
  pool <- mv_pool_new()
  reqs <- c(
    lapply(1:3, function(i) mv_request(peer_script_url(sprintf("/hang?i=%d", i))) |> mv_pool(pool)),
    lapply(1:3, function(i) {
      mv_request(peer_script_url(sprintf("/drip?bytes=100000&ms=20&i=%d", i))) |> mv_pool(pool)
    })
  )
  got <- under_interrupt(mv_perform_parallel(reqs, paths = file.path(dir, 1:6), progress = FALSE))
  expect_s3_class(got$condition, "mv_interrupted_error")
  expect_prompt(got, "parallel batch")
  expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 0L)
  resp <- mv_perform(mv_request(peer_script_url("/hello")) |> mv_pool(pool))
  expect_identical(mv_resp_status(resp), 200L)
})

test_that("the progress bar counts finished requests, and stays away when asked", {
  skip_if_no_script_server()
  saved <- options(cli.progress_handlers = "logger", cli.progress_handlers_only = "logger",
                   cli.progress_show_after = 0)
  on.exit(options(saved), add = TRUE)
  reqs <- lapply(1:3, function(i) mv_request(peer_script_url(sprintf("/hello?i=%d", i))))
  # cli's logger writes each event of a bar as a line of output.
  shown <- function(progress) capture.output(invisible(mv_perform_parallel(reqs, progress = progress)))
  lines <- shown(TRUE)
  expect_match(lines[[1]], "0/3 created")
  expect_match(lines[[length(lines)]], "3/3 terminated \\(done\\)")
  expect_length(shown(FALSE), 0)
  old <- options(morvel.progress = FALSE)
  on.exit(options(old), add = TRUE)
  expect_length(shown(TRUE), 0)
})
