# SIGINT while a request, a stream read or a download waits, through the R interface; the helpers
# are in helper-interrupts.R.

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
