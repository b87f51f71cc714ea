# Downloads through mv_perform(): the native download by default outside interactive sessions,
# and the streamed download with a progress bar when asked for.

# Evaluates code with cli drawing progress bars at once, and returns what it wrote (its
# messages) with the value. Outside a terminal cli redraws a bar only every few seconds and
# shows none that finish within two, so the test makes it tick every millisecond and show
# bars from the start.
with_visible_progress <- function(code) {
  skip_if_not(exists("cli_tick_set", envir = asNamespace("cli")), "this cli cannot tick faster")
  tick_set <- get("cli_tick_set", envir = asNamespace("cli"))
  old_tick <- get("clienv", envir = asNamespace("cli"))$tick_time
  old <- options(cli.progress_show_after = 0, cli.dynamic = FALSE, cli.progress_clear = TRUE)
  on.exit({
    options(old)
    tick_set(tick_time = old_tick)
  }, add = TRUE)
  tick_set(tick_time = 1L)
  messages <- character(0)
  value <- withCallingHandlers(code, message = function(m) {
    messages <<- c(messages, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  list(value = value, messages = messages)
}

# A fresh directory holding `target` with known contents.
local_target <- function(contents = "old contents\n", env = parent.frame()) {
  dir <- tempfile("dl")
  dir.create(dir)
  target <- file.path(dir, "target.bin")
  if (!is.null(contents)) writeLines(contents, target, sep = "")
  target
}

# Files in the target's directory other than the target: temporary files left behind.
leftovers <- function(target) {
  setdiff(list.files(dirname(target), all.files = TRUE, no.. = TRUE), basename(target))
}

file_md5 <- function(path) unname(tools::md5sum(path))

test_that("outside an interactive session downloads are native and print nothing", {
  skip_if_no_peers()
  expect_false(morvel:::progress_default())
  target <- local_target()
  req <- morvel::mv_request(peer_nginx_url("/big.bin"))
  # Even with cli ready to draw at once, nothing is written.
  seen <- with_visible_progress(expect_silent(resp <- morvel::mv_perform(req, download = target)))
  expect_identical(seen$messages, character(0))
  expect_identical(file_md5(target), file_md5(peer_nginx_file("big.bin")))
  # The native download measured the body as it wrote it; a streamed one cannot.
  expect_false(is.na(resp$timings_ms[["response_read"]]))
  expect_identical(resp$download, target)

  old <- options(morvel.progress = FALSE)
  on.exit(options(old), add = TRUE)
  expect_false(morvel:::progress_default())
})

test_that("a download with progress shows a bar and leaves the exact bytes", {
  skip_if_no_peers()
  n <- 300000
  pattern <- rep_len(charToRaw("0123456789abcdef"), n)
  cases <- list(
    # Content-Length known: a bar with the total.
    list(url = peer_nginx_url("/big.bin"), md5 = file_md5(peer_nginx_file("big.bin")),
         shown = "8.4 MB/8.4 MB"),
    # Chunked: a spinner with the bytes so far.
    list(url = peer_script_url(sprintf("/body?bytes=%d&chunk=1000", n)), md5 = raw_md5(pattern),
         shown = "300 kB"),
    # A decoded body has no length in its head, whatever the compressed one had.
    list(url = peer_script_url("/encoded?n=3000"),
         md5 = raw_md5(morvel::mv_resp_raw(morvel::mv_perform(
           morvel::mv_request(peer_script_url("/encoded?n=3000"))))),
         shown = "kB")
  )
  for (case in cases) {
    target <- local_target()
    seen <- with_visible_progress(
      morvel::mv_perform(morvel::mv_request(case$url), download = target, progress = TRUE)
    )
    resp <- seen$value
    expect_s3_class(resp, "mv_response")
    expect_identical(resp$status, 200L)
    expect_identical(resp$body, raw(0))
    expect_identical(resp$download, target)
    expect_null(resp$stream)
    expect_identical(file_md5(target), case$md5, label = case$url)
    expect_identical(leftovers(target), character(0))
    expect_true(length(seen$messages) > 0L, label = case$url)
    last <- seen$messages[length(seen$messages)]
    expect_true(grepl(case$shown, last, fixed = TRUE), label = paste(case$url, last))
    expect_true(grepl("target.bin", last, fixed = TRUE))
    # Only a known length is drawn as a total ("8.4 MB/8.4 MB", whereas a rate is "MB/s").
    expect_identical(grepl("B/[0-9]", last), identical(case$shown, "8.4 MB/8.4 MB"),
                     label = paste(case$url, last))
  }
})

test_that("a finished download has the permissions of a new file", {
  skip_if_no_peers()
  target <- local_target(NULL)
  morvel::mv_perform(morvel::mv_request(peer_nginx_url("/hello.txt")), download = target,
                     progress = TRUE)
  expect_identical(readLines(target), "hello from nginx")
  expected <- as.octmode("666") & !Sys.umask(NA)
  expect_identical(format(file.info(target)$mode), format(expected))
})

test_that("a failed download signals what the native one does and keeps the old file", {
  skip_if_no_peers()
  cases <- list(
    list(name = "connection closed mid-body", url = peer_script_url("/close-mid-body"),
         class = "mv_http_parse_error", phase = "read",
         message = "connection closed with 10 of 1000 body bytes read"),
    list(name = "body limit exceeded", url = peer_script_url("/body?bytes=5000"), limit = 1000,
         class = "mv_body_limit_error", phase = "read",
         message = paste("response body exceeds the configured limit of 1000 bytes",
                         "(set another with mv_max_response_bytes())")),
    list(name = "corrupt gzip", url = peer_script_url("/encoded?coding=corrupt"),
         class = "mv_body_decode_error", phase = "decode", message = "malformed compressed data"),
    list(name = "request timeout while the body drips", timeout = 0.4,
         url = peer_script_url("/drip?bytes=20&ms=100"), class = "mv_timeout_error",
         phase = "read", message = "the total deadline of 0.4 s expired"),
    list(name = "no directory for the file", url = peer_script_url("/hello"), no_dir = TRUE,
         class = "mv_io_error", phase = "none",
         message = "^cannot create a temporary file beside .*/missing/target\\.bin$")
  )
  for (case in cases) {
    req <- morvel::mv_request(case$url)
    if (!is.null(case$limit)) req <- morvel::mv_body_limit(req, case$limit)
    if (!is.null(case$timeout)) req <- morvel::mv_timeout(req, case$timeout)
    conditions <- list()
    target <- local_target()
    if (isTRUE(case$no_dir)) target <- file.path(dirname(target), "missing", "target.bin")
    for (progress in c(FALSE, TRUE)) {
      seen <- with_visible_progress(tryCatch(
        morvel::mv_perform(req, download = target, progress = progress),
        error = function(e) e
      ))
      e <- seen$value
      label <- sprintf("%s (progress = %s)", case$name, progress)
      expect_identical(class(e)[1:2], c(case$class, "mv_error"), label = label)
      expect_identical(e$phase, case$phase, label = label)
      if (startsWith(case$message, "^")) {
        expect_match(conditionMessage(e), case$message, label = label)
      } else {
        expect_identical(conditionMessage(e), case$message, label = label)
      }
      conditions[[length(conditions) + 1L]] <- e
      if (isTRUE(case$no_dir)) {
        expect_false(file.exists(target))
      } else {
        expect_identical(readLines(target), "old contents", label = case$name)
        expect_identical(leftovers(target), character(0), label = case$name)
      }
    }
    fields <- c("code", "phase", "url")
    expect_identical(class(conditions[[2]]), class(conditions[[1]]), label = case$name)
    expect_identical(conditionMessage(conditions[[2]]), conditionMessage(conditions[[1]]),
                     label = case$name)
    expect_identical(unclass(conditions[[2]])[fields], unclass(conditions[[1]])[fields],
                     label = case$name)
  }
})

test_that("the time limits are the same with and without a progress bar", {
  skip_if_no_peers()
  # A body that keeps coming runs past four idle limits and arrives whole, and neither path adds
  # a total deadline of its own; a body that stalls ends at the idle limit, which the message
  # names.
  req <- morvel::mv_timeout(morvel::mv_request(peer_script_url("/drip?bytes=12&ms=100")),
                            idle = 0.3)
  stalled <- morvel::mv_timeout(morvel::mv_request(peer_script_url("/drip?bytes=2&ms=3000")),
                                idle = 0.3)
  for (progress in c(FALSE, TRUE)) {
    target <- local_target()
    seen <- with_visible_progress(morvel::mv_perform(req, download = target, progress = progress))
    expect_identical(readLines(target, warn = FALSE), strrep("x", 12), label = progress)

    started <- proc.time()[["elapsed"]]
    seen <- with_visible_progress(tryCatch(
      morvel::mv_perform(stalled, download = target, progress = progress),
      error = function(e) e
    ))
    took <- proc.time()[["elapsed"]] - started
    expect_s3_class(seen$value, "mv_timeout_error")
    expect_identical(conditionMessage(seen$value),
                     "the idle limit of 0.3 s expired: no byte was sent or received")
    expect_identical(seen$value$phase, "read")
    expect_lt(took, 2)
    expect_identical(readLines(target, warn = FALSE), strrep("x", 12), label = progress)
  }
})

test_that("an R error between reads removes the temporary file and passes through unchanged", {
  skip_if_no_peers()
  target <- local_target()
  pool <- morvel::mv_pool_new()
  req <- morvel::mv_pool(morvel::mv_request(peer_nginx_url("/big.bin")), pool)
  # The third update of the bar fails, as any R error (or an interrupt) between reads would.
  count <- new.env()
  count$n <- 0
  fail_third <- function() {
    count$n <- count$n + 1
    if (count$n == 3) stop("stopped by the test")
  }
  suppressMessages(trace("cli_progress_update", where = asNamespace("cli"), print = FALSE,
                         tracer = as.call(list(fail_third))))
  on.exit(suppressMessages(untrace("cli_progress_update", where = asNamespace("cli"))), add = TRUE)
  e <- tryCatch(morvel::mv_perform(req, download = target, progress = TRUE), error = function(e) e)
  expect_identical(conditionMessage(e), "stopped by the test")
  expect_identical(readLines(target), "old contents")
  expect_identical(leftovers(target), character(0))
  # The stream was given up, so its connection was not kept.
  expect_equal(morvel::mv_pool_stats(pool)[["idle"]], 0)
})

test_that("a status that is not 2xx leaves the file alone and answers as the native download", {
  skip_if_no_peers()
  pool <- morvel::mv_pool_new()
  for (url in c(peer_nginx_url("/missing"), peer_script_url("/status?code=500"))) {
    req <- morvel::mv_pool(morvel::mv_request(url), pool)
    responses <- list()
    target <- local_target()
    for (progress in c(FALSE, TRUE)) {
      seen <- with_visible_progress(morvel::mv_perform(req, download = target, progress = progress))
      expect_identical(seen$messages, character(0))
      responses[[length(responses) + 1L]] <- seen$value
      expect_identical(readLines(target), "old contents")
      expect_identical(leftovers(target), character(0))
    }
    native <- responses[[1]]
    streamed <- responses[[2]]
    for (field in c("status", "body", "download", "url", "method", "redirects", "trailers")) {
      expect_identical(streamed[[field]], native[[field]], label = paste(url, field))
    }
    expect_identical(names(streamed$headers), names(native$headers))
  }
  # The bodies were read to their end, so the connections went back to the pool.
  expect_equal(morvel::mv_pool_stats(pool)[["idle"]], 2)

  # With status errors the 404 becomes the condition, after the file was left alone.
  target <- local_target()
  req <- morvel::mv_error_on_status(morvel::mv_request(peer_nginx_url("/missing")))
  expect_error(morvel::mv_perform(req, download = target, progress = TRUE),
               class = "mv_http_client_error")
  expect_identical(readLines(target), "old contents")
})

test_that("progress must be TRUE, FALSE or NULL", {
  expect_error(morvel::mv_perform(morvel::mv_request("http://127.0.0.1:1/"), download = "x",
                                  progress = "yes"),
               "`progress` must be TRUE or FALSE", fixed = TRUE)
})
