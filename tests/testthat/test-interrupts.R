# SIGINT while a request waits, in each phase it can wait in. A wait on the network becomes
# mv_interrupted_error; an interrupt while R code of a callback runs stays R's own "interrupt"
# condition. Either way it must arrive promptly (the library polls in slices of at most 100 ms)
# and leave the pool usable.
#
# The latency from the signal to the condition is measured in every case. With
# MORVEL_SHOW_LATENCY=1 in the environment each one is printed.
#
# The connect and TLS cases need the stalling listeners of tools/peers/rel_stall.sh, found through
# MORVEL_PEERS_DIR (rel_backlog.port: a full accept queue, so a connect never completes;
# rel_silent.port: accepts and never writes, so a ClientHello is never answered).

skip_if_no_stall_peer <- function() {
  if (is.na(peer_port_file("rel_silent.port")) || is.na(peer_port_file("rel_backlog.port"))) {
    testthat::skip("the stalling listeners are not running (tools/peers/rel_stall.sh)")
  }
  invisible(TRUE)
}

stall_url <- function(kind, scheme = "http") {
  sprintf("%s://127.0.0.1:%d/", scheme, peer_port_file(paste0("rel_", kind, ".port")))
}

# Evaluates expr while a SIGINT arrives `delay` seconds after the start. A background shell writes
# the time (seconds since the epoch, from date(1)) to a file just before it sends the signal, and
# the handler notes when the condition arrived. The parentheses put the sleep in the background
# too: R appends "&" to the whole command, and a foreground sleep would make system() itself wait,
# with SIGINT ignored, and lose the signal.
# Returns list(condition, latency): the condition caught (an error, mv_error included, or an
# "interrupt"; NULL when expr returned) and the seconds from the signal to it.
under_interrupt <- function(expr, delay = 0.5) {
  stamp <- tempfile("sigint-")
  on.exit(unlink(stamp))
  system(sprintf("(sleep %s; date +%%s.%%N > '%s'; kill -INT %d)", delay, stamp, Sys.getpid()),
         wait = FALSE)
  arrived <- function(condition) list(condition = condition, at = as.numeric(Sys.time()))
  got <- tryCatch({
    expr
    arrived(NULL)
  }, error = arrived, interrupt = arrived)
  interrupted <- inherits(got$condition, c("interrupt", "mv_interrupted_error"))
  if (!interrupted) {
    # expr ended some other way before the signal: take the signal here, so that it cannot land
    # in a later test.
    tryCatch(Sys.sleep(delay + 5), interrupt = function(i) NULL)
  }
  sent <- if (file.exists(stamp)) as.numeric(readLines(stamp, warn = FALSE)) else NA_real_
  list(condition = got$condition, latency = got$at - sent)
}

show_latency <- function(what, latency) {
  if (nzchar(Sys.getenv("MORVEL_SHOW_LATENCY"))) {
    cat(sprintf("\ninterrupt latency, %s: %.1f ms\n", what, latency * 1000))
  }
}

# The bound is generous so that a loaded machine does not make the test flaky; the measured
# values are a few milliseconds.
expect_prompt <- function(got, what) {
  show_latency(what, got$latency)
  expect_false(is.na(got$latency), label = paste(what, "signal time"))
  expect_lt(got$latency, 1, label = paste(what, "latency (s)"))
}

test_that("an interrupt in each network wait gives mv_interrupted_error promptly", {
  skip_if_no_peers()
  skip_on_os("windows")
  cases <- list(
    list(what = "connect", stall = TRUE, phase = "connect",
         url = function() stall_url("backlog")),
    # The handshake's reads are the transport's, which report their own phase.
    list(what = "TLS handshake", stall = TRUE, phase = c("tls", "read"),
         url = function() stall_url("silent", "https")),
    list(what = "waiting for the head", phase = "read",
         url = function() peer_script_url(paste0("/slow-head", peer_query(ms = 5000)))),
    list(what = "a head that never comes", phase = "read",
         url = function() peer_script_url("/hang")),
    list(what = "the body", phase = "read",
         url = function() peer_script_url(paste0("/drip", peer_query(bytes = 200, ms = 100))))
  )
  for (case in cases) {
    if (isTRUE(case$stall) && is.na(peer_port_file("rel_backlog.port"))) next
    pool <- morvel::mv_pool_new()
    req <- morvel::mv_pool(morvel::mv_timeout(morvel::mv_request(case$url()), 20), pool)
    got <- under_interrupt(morvel::mv_perform(req))
    e <- got$condition
    expect_s3_class(e, "mv_interrupted_error")
    expect_s3_class(e, "mv_cancelled_error")
    expect_equal(conditionMessage(e), "request interrupted by the user")
    expect_true(e$phase %in% case$phase, label = sprintf("%s: phase %s", case$what, e$phase))
    expect_prompt(got, case$what)
    # The interrupted connection is not handed out again; the pool serves the next request.
    again <- morvel::mv_perform(morvel::mv_pool(morvel::mv_request(peer_script_url("/hello")), pool))
    expect_equal(morvel::mv_status(again), 200L)
  }
})

test_that("the stalling listeners stall: connect and handshake never finish by themselves", {
  skip_if_no_peers()
  skip_if_no_stall_peer()
  # Without this, a listener that answered would make the cases above pass for another reason.
  for (url in c(stall_url("backlog"), stall_url("silent", "https"))) {
    t <- timed(morvel::mv_perform(morvel::mv_timeout(morvel::mv_request(url), 0.3)))
    expect_s3_class(t$error, "mv_timeout_error")
  }
  t <- timed(morvel::mv_perform(morvel::mv_timeout(morvel::mv_request(stall_url("backlog")), 0.3)))
  expect_equal(t$error$phase, "connect")
})

test_that("an interrupt while an HTTP/2 stream waits leaves the session's pool usable", {
  skip_if_no_h2_script()
  skip_on_os("windows")
  pool <- morvel::mv_pool_new()
  h2 <- function(path) {
    req <- morvel::mv_http_version(morvel::mv_request(peer_h2_script_url(path)), "required")
    morvel::mv_pool(morvel::mv_timeout(req, 20), pool)
  }
  expect_equal(morvel::mv_status(morvel::mv_perform(h2("/ok"))), 200L)
  got <- under_interrupt(morvel::mv_perform(h2("/hang")))
  expect_s3_class(got$condition, "mv_interrupted_error")
  expect_prompt(got, "HTTP/2 stream")
  r <- morvel::mv_perform(h2("/ok"))
  expect_equal(morvel::mv_status(r), 200L)
  expect_equal(morvel::mv_resp_version(r), "HTTP/2")
})

test_that("an interrupt inside a callback stays R's interrupt and the pool stays usable", {
  skip_if_no_peers()
  skip_on_os("windows")
  # R code that runs until interrupted (R checks for interrupts as it evaluates the loop).
  busy <- function(seconds = 10) {
    end <- proc.time()[["elapsed"]] + seconds
    while (proc.time()[["elapsed"]] < end) NULL
  }
  body_url <- peer_script_url(paste0("/body", peer_query(bytes = 100000, chunk = 1000)))
  once_then <- function(then) {
    sent <- FALSE
    function() {
      if (!sent) {
        sent <<- TRUE
        return(charToRaw("first piece"))
      }
      then()
    }
  }
  cases <- list(
    list(what = "body callback, computing", url = body_url,
         callback = function(bytes) busy()),
    list(what = "body callback, sleeping", url = body_url,
         callback = function(bytes) Sys.sleep(10)),
    list(what = "request body function, computing", url = peer_script_url("/echo"),
         body_function = once_then(busy)),
    # raw(0) means "not yet": the library checks for an interrupt between such calls itself.
    list(what = "request body function, not ready", url = peer_script_url("/echo"),
         body_function = once_then(function() raw(0)))
  )
  for (case in cases) {
    pool <- c_pool_new()
    got <- under_interrupt(c_perform(case$url, method = "POST", pool = pool, timeout_ms = 20000,
                                     body_callback = case$callback,
                                     body_function = case$body_function))
    expect_s3_class(got$condition, "interrupt")
    expect_false(inherits(got$condition, "mv_error"), label = case$what)
    expect_prompt(got, case$what)
    expect_equal(c_perform(peer_script_url("/hello"), pool = pool)$status, 200L)
  }
})

test_that("an interrupt during a stream read fails the stream, not the pool", {
  skip_if_no_peers()
  skip_on_os("windows")
  pool <- morvel::mv_pool_new()
  url <- peer_script_url(paste0("/drip", peer_query(bytes = 100, ms = 2000)))
  stream <- morvel::mv_stream_open(morvel::mv_pool(morvel::mv_request(url), pool),
                                   read_timeout = 20)
  got <- under_interrupt(repeat morvel::mv_stream_read(stream, 100))
  expect_s3_class(got$condition, "mv_interrupted_error")
  expect_equal(got$condition$phase, "read")
  expect_prompt(got, "stream read")
  # The bytes after the interruption are unknown: the stream does not pretend to go on.
  expect_error(morvel::mv_stream_read(stream, 100), class = "mv_io_error")
  expect_false(morvel::mv_stream_is_done(stream))
  morvel::mv_stream_close(stream)
  expect_true(morvel::mv_stream_is_done(stream))
  again <- morvel::mv_perform(morvel::mv_pool(morvel::mv_request(peer_script_url("/hello")), pool))
  expect_equal(morvel::mv_status(again), 200L)
})

test_that("an interrupted download keeps the existing file and leaves no temporary file", {
  skip_if_no_peers()
  skip_on_os("windows")
  dir <- tempfile("interrupted-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  target <- file.path(dir, "target.bin")
  url <- peer_script_url(paste0("/drip", peer_query(bytes = 1000, ms = 20)))
  for (progress in c(FALSE, TRUE)) {
    writeLines("the file as it was", target)
    before <- unname(tools::md5sum(target))
    req <- morvel::mv_timeout(morvel::mv_request(url), 20)
    # The progress bar is drawn on stderr; it is not what this test is about.
    got <- under_interrupt(suppressMessages(
      morvel::mv_perform(req, download = target, progress = progress)))
    expect_s3_class(got$condition, "mv_interrupted_error")
    expect_prompt(got, sprintf("download (progress = %s)", progress))
    expect_equal(unname(tools::md5sum(target)), before)
    expect_equal(list.files(dir, all.files = TRUE, no.. = TRUE), "target.bin")
  }
})
