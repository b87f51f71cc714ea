# SIGINT while a request, a stream read or a download waits, through the R interface; the helpers
# are in helper-interrupts.R.

test_that("an interrupt in each network wait gives mv_interrupted_error promptly", {
  skip_if_no_peers()
  skip_on_os("windows")
  cases <- list(
    list(what = "connect", stall = TRUE, phase = "connect",
         url = function() stall_url("backlog")),
    list(what = "TLS handshake", stall = TRUE, phase = "tls",
         url = function() stall_url("silent", "https")),
    list(what = "waiting for the head", phase = "ttfb",
         url = function() peer_script_url(paste0("/slow-head", peer_query(ms = 5000)))),
    list(what = "a head that never comes", phase = "ttfb",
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

test_that("each time limit ends its own wait and its message names it", {
  skip_if_no_peers()
  skip_if_no_stall_peer()
  req <- function(url) morvel::mv_request(url)
  cases <- list(
    list(what = "connect", req = morvel::mv_timeout(req(stall_url("backlog")), connect = 0.3),
         message = "the connect deadline of 0.3 s expired", phase = "connect"),
    list(what = "TLS handshake",
         req = morvel::mv_timeout(req(stall_url("silent", "https")), 20, connect = 0.3),
         message = "the connect deadline of 0.3 s expired", phase = "tls"),
    list(what = "idle", req = morvel::mv_timeout(req(peer_script_url("/hang")), idle = 0.3),
         message = "the idle limit of 0.3 s expired: no byte was sent or received",
         phase = "ttfb"),
    list(what = "total, waiting for the head",
         req = morvel::mv_timeout(req(peer_script_url("/slow-head?ms=3000")), 0.4),
         message = "the total deadline of 0.4 s expired", phase = "ttfb"),
    list(what = "total",
         req = morvel::mv_timeout(req(peer_script_url("/drip?bytes=20&ms=100")), 0.5, idle = 0.3),
         message = "the total deadline of 0.5 s expired", phase = "read")
  )
  for (case in cases) {
    t <- timed(morvel::mv_perform(case$req))
    expect_s3_class(t$error, "mv_timeout_error")
    expect_identical(conditionMessage(t$error), case$message, label = case$what)
    if (!is.null(case$phase)) expect_identical(t$error$phase, case$phase, label = case$what)
    expect_lt(t$seconds, 1.5, label = case$what)
  }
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

test_that("name resolution ends at the deadline and on an interrupt, whatever the resolver does", {
  skip_on_os("windows")
  skip_if_not(identical(unname(Sys.info()[["effective_user"]]), "root"), "unshare needs root")
  skip_if(!nzchar(Sys.which("unshare")) || !nzchar(Sys.which("python3")), "no unshare or python3")
  skip_if(system("unshare -mn true", ignore.stdout = TRUE, ignore.stderr = TRUE) != 0,
          "unshare cannot make namespaces here")
  # A child R in private mount and network namespaces, where /etc/resolv.conf names 127.0.0.1
  # and a UDP socket on its port 53 takes every question and never answers.
  dir <- tempfile("silent-dns")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  conf <- file.path(dir, "resolv.conf")
  writeLines(c("nameserver 127.0.0.1", "options timeout:10 attempts:2"), conf)
  out <- file.path(dir, "out.rds")
  child <- file.path(dir, "child.R")
  writeLines(c(
    "req <- morvel::mv_request('http://morvel-silent.test/')",
    "started <- proc.time()[['elapsed']]",
    "deadline <- tryCatch(morvel::mv_perform(morvel::mv_timeout(req, 1)), error = identity)",
    "took <- proc.time()[['elapsed']] - started",
    "stamp <- tempfile()",
    "system(sprintf(\"(sleep 0.5; date +%%s.%%N > '%s'; kill -INT %d)\", stamp, Sys.getpid()),",
    "       wait = FALSE)",
    "arrived <- function(condition) list(condition = condition, at = as.numeric(Sys.time()))",
    "got <- tryCatch(morvel::mv_perform(morvel::mv_timeout(req, 20)), error = arrived,",
    "                interrupt = arrived)",
    "latency <- got$at - as.numeric(readLines(stamp, warn = FALSE))",
    sprintf("saveRDS(list(deadline = deadline, took = took, interrupted = got$condition, latency = latency), '%s')", out)
  ), child)
  script <- file.path(dir, "run.sh")
  writeLines(c(
    "ip link set lo up || exit 1",
    sprintf("mount --bind '%s' /etc/resolv.conf || exit 1", conf),
    "python3 -c 'import socket, time",
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)",
    "s.bind((\"127.0.0.1\", 53))",
    "time.sleep(120)' &",
    "silent=$!",
    "sleep 0.3",
    sprintf("R_LIBS='%s' '%s' '%s'", paste(.libPaths(), collapse = ":"),
            file.path(R.home("bin"), "Rscript"), child),
    "rc=$?",
    "kill $silent",
    "exit $rc"
  ), script)
  status <- system2("unshare", c("-mn", "sh", script), stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  skip_if_not(file.exists(out), "the child did not finish")
  r <- readRDS(out)
  expect_s3_class(r$deadline, "mv_timeout_error")
  expect_identical(conditionMessage(r$deadline), "the total deadline of 1 s expired")
  expect_identical(r$deadline$phase, "dns")
  expect_gt(r$took, 0.9)
  expect_lt(r$took, 1.5)
  expect_s3_class(r$interrupted, "mv_interrupted_error")
  expect_identical(r$interrupted$phase, "dns")
  show_latency("name resolution", r$latency)
  expect_lt(r$latency, 0.1 + 0.3)
})
