# One measurement from R, in a process of its own so that its peak resident memory is its own:
#
#   Rscript bench/client.R client=morvel|curl|httr2 mode=<mode> url=<url> [key=value ...]
#
# Modes: keepalive, newconn (requests on one reused connection, or a new one each), newresume (a
# new connection each that resumes the TLS session of the one before), memory (whole
# body into a raw vector), file (body to a file), gzip (into memory, decoded), stream (read in
# 1 MiB pieces), parallel (`count` requests handed over at once, at most `active` in flight; for
# HTTP/2 with `multiplex=1`). Request modes run for `seconds`; body modes repeat the transfer
# until `seconds` have passed (at least once, at most `max_iter` times) and time only the
# transfers, with a garbage collection between them so that each one starts from the same heap;
# parallel mode times one batch, from handing it over to the last response, connecting included.
# httr2 (parallel mode only) is loaded from the library `lib`.
#
# Prints key=value lines: n (requests), bytes (body bytes received, decoded), elapsed (s), cpu (s,
# user + system of this process during the timed work), base_kb (VmRSS before the work), hwm_kb
# (VmHWM at the end), and for morvel the pool's hits and misses and in parallel mode whether it
# ran the batch in parallel (parallel=1) or one request at a time (parallel=0); or
# error=<message>.

args <- commandArgs(trailingOnly = TRUE)
opt <- list(seconds = "1", max_iter = "50", version = "", ca = "", expect = "-1",
            warm = "", dest = "", count = "1", active = "1", multiplex = "0", lib = "")
for (a in args) {
  eq <- regexpr("=", a, fixed = TRUE)
  opt[[substring(a, 1L, eq - 1L)]] <- substring(a, eq + 1L)
}
seconds <- as.numeric(opt$seconds)
max_iter <- as.integer(opt$max_iter)
expect <- as.numeric(opt$expect)
mode <- opt$mode
url <- opt$url
warm_url <- if (nzchar(opt$warm)) opt$warm else url
tls <- startsWith(url, "https:")
count <- as.integer(opt$count)
active <- as.integer(opt$active)

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}

cpu_now <- function() {
  t <- proc.time()
  t[[1]] + t[[2]]
}

fail <- function(msg) {
  cat("error=", gsub("[\r\n]+", " ", msg), "\n", sep = "")
  quit(status = 0)
}

# ---- the clients, each as: get() -> body bytes, or in parallel mode batch() -> the body bytes
# of each response; plus one-off set-up ----

batch <- NULL

if (opt$client == "morvel") {
  suppressPackageStartupMessages(library(morvel))
  # In the resuming rows the server ends every connection after its one request, so the pool
  # keeps no connection but does keep the TLS sessions (which mv_pool_clear() would forget).
  pool <- mv_pool_new()
  make_req <- function(u) {
    req <- mv_request(u) |> mv_pool(pool)
    if (nzchar(opt$version)) req <- mv_http_version(req, opt$version)
    if (tls) req <- mv_tls(req, ca_file = opt$ca)
    if (mode %in% c("memory", "gzip")) req <- mv_max_response_bytes(req, 200 * 2^20)
    req
  }
  req <- make_req(url)
  warm_req <- make_req(warm_url)
  check <- function(resp) {
    if (mv_resp_status(resp) != 200L) fail(sprintf("status %d", mv_resp_status(resp)))
  }
  # A new connection per request: the pool is emptied after each one, so the next request
  # connects afresh and the old connection is closed at once rather than when collected.
  get <- switch(mode,
    keepalive = , newconn = , newresume = , memory = , gzip = function() {
      resp <- mv_perform(req)
      check(resp)
      length(mv_resp_raw(resp))
    },
    file = function() {
      resp <- mv_perform(req, download = opt$dest, progress = FALSE)
      check(resp)
      file.size(opt$dest)
    },
    stream = function() {
      stream <- mv_stream_open(req)
      check(mv_stream_response(stream))
      total <- 0
      repeat {
        piece <- mv_stream_read(stream, n = 2^20)
        if (length(piece) == 0L) break
        total <- total + length(piece)
      }
      mv_stream_close(stream)
      total
    }
  )
  if (mode == "newconn") {
    get <- function() {
      resp <- mv_perform(req)
      mv_pool_clear(pool)
      check(resp)
      length(mv_resp_raw(resp))
    }
  }
  warm_misses <- 1
  if (mode == "parallel") {
    # The batch opens its own connections, as h2load's clients and R curl's and httr2's fresh
    # pools do: the warm-up goes through a pool of its own.
    warm_req <- mv_pool(warm_req, mv_pool_new())
    warm_misses <- 0
    # A morvel older than the parallel engine runs the batch one request at a time through one
    # pool, so that an older checkout can still be measured on the same rows.
    parallel <- exists("mv_perform_parallel", envir = asNamespace("morvel"), inherits = FALSE)
    batch <- function() {
      reqs <- rep(list(req), count)
      resps <- if (parallel) {
        asNamespace("morvel")$mv_perform_parallel(reqs, max_active = active, progress = FALSE)
      } else {
        lapply(reqs, mv_perform)
      }
      vapply(resps, function(resp) {
        check(resp)
        as.numeric(length(mv_resp_raw(resp)))
      }, 0)
    }
  }
  # In the new-connection rows the warm-up's connection must not serve the first request.
  warm <- function() {
    check(mv_perform(warm_req))
    if (mode == "newconn") mv_pool_clear(pool)
  }
  extra <- function() {
    s <- mv_pool_stats(pool)
    # The warm-up request's miss is not counted.
    cat(sprintf("pool_hits=%d\npool_misses=%d\npool=own\n", as.integer(s[["hits"]]),
                as.integer(s[["misses"]] - warm_misses)))
    if (mode == "parallel") cat(sprintf("parallel=%d\n", as.integer(parallel)))
  }
} else if (opt$client == "httr2") {
  if (mode != "parallel") fail("httr2 runs in parallel mode only")
  .libPaths(c(opt$lib, .libPaths()))
  suppressPackageStartupMessages(library(httr2))
  make_req <- function(u) {
    req <- request(u)
    if (nzchar(opt$version)) req <- req_options(req, http_version = as.integer(opt$version))
    if (tls) req <- req_options(req, cainfo = opt$ca)
    req
  }
  req <- make_req(url)
  check <- function(resp) {
    if (resp_status(resp) != 200L) fail(sprintf("status %d", resp_status(resp)))
  }
  # httr2 (1.3.0) hands over another request while no more than max_active are in flight, so it
  # keeps max_active + 1 going: one less gives the row's concurrency, as the log's connection
  # count checks.
  batch <- function() {
    resps <- req_perform_parallel(rep(list(req), count), max_active = active - 1L,
                                  progress = FALSE)
    vapply(resps, function(resp) {
      check(resp)
      as.numeric(length(resp_body_raw(resp)))
    }, 0)
  }
  warm <- function() check(req_perform(make_req(warm_url)))
  extra <- function() NULL
} else {
  suppressPackageStartupMessages(library(curl))
  new_handle_for <- function() {
    h <- new_handle()
    if (nzchar(opt$version)) handle_setopt(h, http_version = as.integer(opt$version))
    if (tls) handle_setopt(h, cainfo = opt$ca)
    # libcurl keeps the TLS sessions of a handle, so forbid_reuse resumes them in newresume.
    if (mode %in% c("newconn", "newresume")) handle_setopt(h, forbid_reuse = TRUE)
    if (mode == "gzip") handle_setopt(h, accept_encoding = "gzip")
    h
  }
  h <- new_handle_for()
  check <- function(res) {
    if (res$status_code != 200L) fail(sprintf("status %d", res$status_code))
  }
  get <- switch(mode,
    keepalive = , newconn = , newresume = , memory = , gzip = function() {
      res <- curl_fetch_memory(url, handle = h)
      check(res)
      length(res$content)
    },
    file = function() {
      curl_download(url, opt$dest, quiet = TRUE, handle = h)
      file.size(opt$dest)
    },
    stream = function() {
      con <- curl::curl(url, open = "rb", handle = h)
      total <- 0
      repeat {
        piece <- readBin(con, raw(), 2^20)
        if (length(piece) == 0L) break
        total <- total + length(piece)
      }
      close(con)
      total
    }
  )
  warm <- function() {
    res <- curl_fetch_memory(warm_url, handle = h)
    check(res)
  }
  # One handle per request in a fresh pool that allows six connections to the host and, for
  # HTTP/2, many streams on each, run to the end by multi_run(). At most `active` handles are in
  # the pool at once, each finished one adding the next: R curl 5 cannot cap the streams on a
  # connection, and libcurl would run as many as the server allows (128) rather than the row's
  # 100. With HTTP/2 each handle waits for the connection being opened (pipewait) rather than
  # opening one of its own before libcurl knows it can multiplex, which would spread the batch
  # over six connections.
  multiplex <- opt$multiplex == "1"
  batch <- function() {
    pool <- new_pool(total_con = 100, host_con = 6, multiplex = multiplex)
    sizes <- rep(NA_real_, count)
    problems <- character(0)
    added <- 0L
    add_next <- function() {
      if (added >= count) return(invisible())
      added <<- added + 1L
      j <- added
      handle <- new_handle_for()
      handle_setopt(handle, url = url)
      if (multiplex) handle_setopt(handle, pipewait = TRUE)
      multi_add(handle, pool = pool, done = function(res) {
        if (res$status_code != 200L) problems <<- c(problems, sprintf("status %d", res$status_code))
        sizes[j] <<- length(res$content)
        add_next()
      }, fail = function(msg) {
        problems <<- c(problems, msg)
        add_next()
      })
    }
    for (i in seq_len(min(active, count))) add_next()
    multi_run(pool = pool)
    if (length(problems) > 0L) fail(problems[1L])
    sizes
  }
  extra <- function() NULL
}

# The first request loads what the client loads lazily (TLS trust, protocol state) and, where the
# row reuses connections, opens the connection the timed requests reuse.
tryCatch(warm(), error = function(e) fail(conditionMessage(e)))
invisible(gc())
base_kb <- status_kb("VmRSS")

n <- 0
bytes <- 0
result <- tryCatch({
  if (mode == "parallel") {
    cpu0 <- cpu_now()
    t0 <- proc.time()[[3]]
    sizes <- batch()
    elapsed <- proc.time()[[3]] - t0
    cpu <- cpu_now() - cpu0
    n <- length(sizes)
    bytes <- sum(sizes)
    if (n != count) fail(sprintf("%d responses to %d requests", n, count))
    if (expect >= 0 && any(is.na(sizes) | sizes != expect)) {
      fail(sprintf("%d of %d bodies were not %.0f bytes", sum(is.na(sizes) | sizes != expect), n,
                   expect))
    }
    list(elapsed = elapsed, cpu = cpu)
  } else if (mode %in% c("keepalive", "newconn")) {
    cpu0 <- cpu_now()
    t0 <- proc.time()[[3]]
    deadline <- t0 + seconds
    repeat {
      # Ten requests between clock reads keep the clock out of the measurement.
      for (i in 1:10) bytes <- bytes + get()
      n <- n + 10
      now <- proc.time()[[3]]
      if (now >= deadline) break
    }
    if (expect >= 0 && bytes != n * expect) fail(sprintf("%.0f body bytes in %.0f requests", bytes, n))
    list(elapsed = now - t0, cpu = cpu_now() - cpu0)
  } else {
    elapsed <- 0
    cpu <- 0
    started <- proc.time()[[3]]
    repeat {
      if (file.exists(opt$dest)) unlink(opt$dest)
      invisible(gc())
      cpu0 <- cpu_now()
      t0 <- proc.time()[[3]]
      got <- get()
      elapsed <- elapsed + (proc.time()[[3]] - t0)
      cpu <- cpu + (cpu_now() - cpu0)
      if (expect >= 0 && got != expect) fail(sprintf("body of %.0f bytes, expected %.0f", got, expect))
      bytes <- bytes + got
      n <- n + 1
      if (n >= max_iter || proc.time()[[3]] - started >= seconds) break
    }
    if (nzchar(opt$dest)) unlink(opt$dest)
    list(elapsed = elapsed, cpu = cpu)
  }
}, error = function(e) fail(conditionMessage(e)))

cat(sprintf("n=%.0f\nbytes=%.0f\nelapsed=%.6f\ncpu=%.6f\nbase_kb=%.0f\nhwm_kb=%.0f\n",
            n, bytes, result$elapsed, result$cpu, base_kb, status_kb("VmHWM")))
extra()
