# Downloads under process death and concurrency. Other R processes (Rscript children, using the
# library and the peers' environment of this one) download a slow body of known content from the
# trickle listener of tools/peers/rel_stall.sh (rel_trickle.port in MORVEL_PEERS_DIR): a first part
# at once, then small pieces with pauses. The listener counts the bytes it sent under a tag, which
# tells that a download is under way however much the client buffers before writing to disk.

skip_if_no_trickle <- function() {
  skip_on_os(c("windows", "mac"))
  if (is.na(peer_port_file("rel_trickle.port"))) {
    testthat::skip("the trickle listener is not running (tools/peers/rel_stall.sh)")
  }
  invisible(TRUE)
}

trickle_url <- function(bytes, piece, ms, first = 65536, tag = "") {
  sprintf("http://127.0.0.1:%d/body?bytes=%d&first=%d&piece=%d&ms=%d&tag=%s",
          peer_port_file("rel_trickle.port"), as.integer(bytes), as.integer(first),
          as.integer(piece), as.integer(ms), tag)
}

# The body bytes the trickle listener has sent under tag.
trickle_sent <- function(tag) {
  url <- sprintf("http://127.0.0.1:%d/sent?tag=%s", peer_port_file("rel_trickle.port"), tag)
  as.numeric(morvel::mv_resp_text(morvel::mv_perform(morvel::mv_request(url))))
}

# The body the trickle listener sends: `bytes` bytes of the repeating pattern.
trickle_md5 <- function(bytes) {
  raw_md5(rep_len(charToRaw("0123456789abcdef"), bytes))
}

download_child_script <- function() {
  path <- tempfile("download-child-", fileext = ".R")
  writeLines(c(
    "args <- commandArgs(TRUE)",
    "req <- morvel::mv_timeout(morvel::mv_request(args[[1]]), 120)",
    "resp <- morvel::mv_perform(req, download = args[[2]], progress = identical(args[[3]], 'progress'))",
    "cat('done', morvel::mv_status(resp), '\\n')"
  ), path)
  path
}

# Starts an Rscript child that downloads url to target (mode "native" or "progress") with this
# process's library paths; returns list(pid, log). Its output goes to the log.
start_download_child <- function(script, url, target, mode) {
  log <- tempfile("download-child-", fileext = ".log")
  pid_file <- tempfile("download-child-", fileext = ".pid")
  on.exit(unlink(pid_file))
  rscript <- file.path(R.home("bin"), "Rscript")
  system(sprintf("R_LIBS=%s %s %s %s %s %s >%s 2>&1 & echo $! >%s",
                 shQuote(paste(.libPaths(), collapse = ":")), shQuote(rscript), shQuote(script),
                 shQuote(url), shQuote(target), mode, shQuote(log), shQuote(pid_file)))
  list(pid = as.integer(readLines(pid_file, warn = FALSE)), log = log)
}

# Whether the process runs (a zombie, which an orphan may stay until it is reaped, does not).
process_alive <- function(pid) {
  stat <- file.path("/proc", pid, "stat")
  if (!file.exists(stat)) return(FALSE)
  line <- tryCatch(readLines(stat, warn = FALSE), error = function(e) "")
  length(line) == 1L && !grepl("^[0-9]+ \\(.*\\) [ZX] ", line)
}

wait_until <- function(condition, seconds) {
  end <- proc.time()[["elapsed"]] + seconds
  repeat {
    if (condition()) return(TRUE)
    if (proc.time()[["elapsed"]] > end) return(FALSE)
    Sys.sleep(0.02)
  }
}

# The files of dir other than target's, with their sizes.
others <- function(dir, target) {
  files <- setdiff(list.files(dir, all.files = TRUE, no.. = TRUE), basename(target))
  stats::setNames(file.size(file.path(dir, files)), files)
}

child_log <- function(child) {
  paste(readLines(child$log, warn = FALSE), collapse = "\n")
}

test_that("a download killed with SIGKILL leaves the existing file exactly as it was", {
  skip_if_no_peers()
  skip_if_no_trickle()
  script <- download_child_script()
  on.exit(unlink(script), add = TRUE)
  # The first part is large enough to be on disk, not only in the writer's buffers.
  first <- 4 * 1048576
  for (mode in c("native", "progress")) {
    tag <- basename(tempfile("killed"))
    url <- trickle_url(bytes = 64 * 1048576, piece = 1024, ms = 100, first = first, tag = tag)
    dir <- tempfile("killed-")
    dir.create(dir)
    target <- file.path(dir, "target.bin")
    writeLines("the file as it was", target)
    Sys.setFileTime(target, as.POSIXct("2020-01-02 03:04:05", tz = "UTC"))
    before <- file.info(target)
    before_md5 <- unname(tools::md5sum(target))

    child <- start_download_child(script, url, target, mode)
    started <- wait_until(function() {
      !process_alive(child$pid) || (trickle_sent(tag) >= first && length(others(dir, target)) > 0)
    }, 30)
    # Time for the child to take the first part off the connection.
    Sys.sleep(0.3)
    alive <- process_alive(child$pid)
    tools::pskill(child$pid, tools::SIGKILL)
    expect_true(started && alive, label = sprintf("%s: download under way (%s)", mode,
                                                  child_log(child)))
    expect_true(wait_until(function() !process_alive(child$pid), 10))

    expect_equal(unname(tools::md5sum(target)), before_md5, label = mode)
    after <- file.info(target)
    expect_equal(after$size, before$size)
    expect_equal(after$mtime, before$mtime)
    # A killed process cannot clean up: its partial temporary file stays, under a name that
    # shows which target it belongs to, and never under the target's own.
    leftover <- names(others(dir, target))
    expect_length(leftover, 1L)
    expect_true(all(grepl("target.bin", leftover, fixed = TRUE)))

    # The leftover does not stand in the way of the next download to the same place.
    small <- trickle_url(bytes = 100000, piece = 100000, ms = 1)
    morvel::mv_perform(morvel::mv_request(small), download = target, progress = mode == "progress")
    expect_equal(unname(tools::md5sum(target)), trickle_md5(100000))
    unlink(c(dir, child$log), recursive = TRUE)
  }
})

test_that("two processes downloading to one target each use their own temporary file", {
  skip_if_no_peers()
  skip_if_no_trickle()
  script <- download_child_script()
  on.exit(unlink(script), add = TRUE)
  bytes <- 600000
  url <- trickle_url(bytes = bytes, piece = 16384, ms = 50)
  for (modes in list(c("native", "native"), c("progress", "progress"), c("native", "progress"))) {
    what <- paste(modes, collapse = " + ")
    dir <- tempfile("concurrent-")
    dir.create(dir)
    target <- file.path(dir, "target.bin")
    writeLines("the old file", target)

    children <- lapply(modes, function(mode) start_download_child(script, url, target, mode))
    # Both in flight at once, each writing its own file beside the target.
    # The temporary files are made before the requests are sent and renamed at their end.
    both <- wait_until(function() length(others(dir, target)) >= 2L, 30)
    expect_true(both, label = sprintf("%s: two temporary files at once", what))
    done <- wait_until(function() !any(vapply(children, function(ch) process_alive(ch$pid),
                                              logical(1))), 60)
    expect_true(done, label = sprintf("%s: both finished", what))
    for (child in children) {
      expect_match(child_log(child), "done 200", fixed = TRUE, label = what)
      if (process_alive(child$pid)) tools::pskill(child$pid, tools::SIGKILL)
    }
    # One complete copy, whichever finished last, and nothing else.
    expect_equal(unname(tools::md5sum(target)), trickle_md5(bytes), label = what)
    expect_length(others(dir, target), 0L)
    unlink(c(dir, vapply(children, `[[`, "", "log")), recursive = TRUE)
  }
})
