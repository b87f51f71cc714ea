# One measurement from R, in a process of its own so that its peak resident memory is its own:
#
#   Rscript bench/client.R client=morvel|curl mode=<mode> url=<url> [key=value ...]
#
# Modes: keepalive, newconn (requests on one reused connection, or a new one each), memory (whole
# body into a raw vector), file (body to a file), gzip (into memory, decoded), stream (read in
# 1 MiB pieces). Request modes run for `seconds`; body modes repeat the transfer until `seconds`
# have passed (at least once, at most `max_iter` times) and time only the transfers, with a
# garbage collection between them so that each one starts from the same heap.
#
# Prints key=value lines: n (requests), bytes (body bytes received, decoded), elapsed (s), cpu (s,
# user + system of this process during the timed work), base_kb (VmRSS before the work), hwm_kb
# (VmHWM at the end), and for morvel the pool's hits and misses; or error=<message>.

args <- commandArgs(trailingOnly = TRUE)
opt <- list(seconds = "1", max_iter = "50", version = "", ca = "", expect = "-1",
            warm = "", dest = "")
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

# ---- the two clients, each as: get(url) -> body bytes; plus one-off set-up ----

if (opt$client == "morvel") {
  suppressPackageStartupMessages(library(morvel))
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
    keepalive = , newconn = , memory = , gzip = function() {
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
  # In the new-connection rows the warm-up's connection must not serve the first request.
  warm <- function() {
    check(mv_perform(warm_req))
    if (mode == "newconn") mv_pool_clear(pool)
  }
  extra <- function() {
    s <- mv_pool_stats(pool)
    # The warm-up request's miss is not counted.
    cat(sprintf("pool_hits=%d\npool_misses=%d\npool=own\n", as.integer(s[["hits"]]),
                as.integer(s[["misses"]] - 1)))
  }
} else {
  suppressPackageStartupMessages(library(curl))
  new_handle_for <- function() {
    h <- new_handle()
    if (nzchar(opt$version)) handle_setopt(h, http_version = as.integer(opt$version))
    if (tls) handle_setopt(h, cainfo = opt$ca)
    if (mode == "newconn") handle_setopt(h, forbid_reuse = TRUE)
    if (mode == "gzip") handle_setopt(h, accept_encoding = "gzip")
    h
  }
  h <- new_handle_for()
  check <- function(res) {
    if (res$status_code != 200L) fail(sprintf("status %d", res$status_code))
  }
  get <- switch(mode,
    keepalive = , newconn = , memory = , gzip = function() {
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
  if (mode %in% c("keepalive", "newconn")) {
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
