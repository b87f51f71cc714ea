# Memory over time: many keep-alive requests through one pool, with the process's resident memory
# sampled as it goes. Run it through tools/soak.sh, which provides the peers; by hand:
#
#   MORVEL_NGINX_PORT=18080 MORVEL_PEERS_DIR=<dir with nginx-tls.ports and certs/> \
#     Rscript tools/soak.R [requests] [sample_every] [warmup] [tolerance_mib]
#
# Defaults: 20000 requests, a sample every 1000, a warm-up of 2000, 10 MiB. The requests cycle
# through HTTP/1.1 to nginx, HTTP/2 over TLS to nginx (ALPN h2), gzip-encoded bodies, a stream
# read, failures (404, a refused port, a body over its limit) and batches of many at once, all
# through the same pool. Each sample is VmRSS from /proc/self/status after a full R garbage
# collection, so what R has not yet collected does not count. After the warm-up the memory must
# stay flat: the last sample within the tolerance of the sample at the end of the warm-up. Exit
# status 1 otherwise, or when any request had an outcome other than the one expected of it.
#
# MORVEL_SOAK_REFUSED_PORT (default 18099) is the port with nothing listening on 127.0.0.1.

args <- as.numeric(commandArgs(TRUE))
arg <- function(i, default) if (length(args) >= i && !is.na(args[i])) args[i] else default
n_requests <- arg(1, 20000)
sample_every <- arg(2, 1000)
warmup <- arg(3, 2000)
tolerance_mib <- arg(4, 10)

env_or_stop <- function(name) {
  value <- Sys.getenv(name, "")
  if (!nzchar(value)) stop(sprintf("%s is not set (run tools/soak.sh)", name), call. = FALSE)
  value
}
nginx_port <- as.integer(env_or_stop("MORVEL_NGINX_PORT"))
peers_dir <- env_or_stop("MORVEL_PEERS_DIR")
refused_port <- as.integer(Sys.getenv("MORVEL_SOAK_REFUSED_PORT", "18099"))
tls_ports <- local({
  lines <- readLines(file.path(peers_dir, "nginx-tls.ports"), warn = FALSE)
  parts <- strsplit(lines[nzchar(lines)], "=", fixed = TRUE)
  stats::setNames(as.integer(vapply(parts, `[`, "", 2L)), vapply(parts, `[`, "", 1L))
})
ca_file <- file.path(peers_dir, "certs", "ca.pem")

rss_mib <- function() {
  gc(full = TRUE)
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

pool <- morvel::mv_pool_new()
plain <- function(path) sprintf("http://127.0.0.1:%d%s", nginx_port, path)
h2 <- function(path) sprintf("https://127.0.0.1:%d%s", tls_ports[["h2"]], path)
request <- function(url) {
  morvel::mv_timeout(morvel::mv_pool(morvel::mv_request(url), pool), 10)
}
tls_request <- function(url) morvel::mv_tls(request(url), ca_file = ca_file)

# Each kind returns TRUE when the outcome was the expected one.
status_is <- function(req, status, version = NULL) {
  resp <- morvel::mv_perform(req)
  morvel::mv_resp_status(resp) == status &&
    (is.null(version) || morvel::mv_resp_version(resp) == version)
}
# The library removes Content-Encoding from a body it decoded; the byte counts show it happened.
decoded <- function(req) {
  resp <- morvel::mv_perform(req)
  counts <- resp$timings_ms
  morvel::mv_resp_status(resp) == 200L &&
    counts[["body_bytes_wire"]] < counts[["body_bytes_decoded"]] &&
    length(morvel::mv_resp_raw(resp)) == counts[["body_bytes_decoded"]]
}
fails_with <- function(req, class) {
  tryCatch({
    morvel::mv_perform(req)
    FALSE
  }, error = function(e) inherits(e, class))
}
kinds <- list(
  http1 = function() status_is(request(plain("/hello.txt")), 200L, "HTTP/1.1"),
  http2 = function() status_is(tls_request(h2("/hello.txt")), 200L, "HTTP/2"),
  gzip_http1 = function() decoded(request(plain("/gzip/text.txt"))),
  gzip_http2 = function() decoded(tls_request(h2("/gzip/data.json"))),
  not_found_http1 = function() status_is(request(plain("/missing")), 404L),
  not_found_http2 = function() status_is(tls_request(h2("/missing")), 404L, "HTTP/2"),
  refused = function() {
    fails_with(request(sprintf("http://127.0.0.1:%d/", refused_port)), "mv_connect_error")
  },
  body_limit = function() {
    fails_with(morvel::mv_max_response_bytes(request(plain("/big.bin")), 1000), "mv_body_limit_error")
  },
  stream = function() {
    stream <- morvel::mv_stream_open(request(plain("/chunked")))
    on.exit(morvel::mv_stream_close(stream))
    length(morvel::mv_stream_read_lines(stream, 1000)) > 0L
  },
  # A batch of many at once through the same pool: HTTP/2 streams sharing a session, HTTP/1.1
  # connections, a decoded body and failures, each in its place.
  parallel = function() {
    reqs <- c(lapply(1:8, function(i) tls_request(h2(sprintf("/hello.txt?i=%d", i)))),
              lapply(1:8, function(i) request(plain(sprintf("/hello.txt?i=%d", i)))),
              list(request(plain("/gzip/text.txt")), request(plain("/missing")),
                   request(sprintf("http://127.0.0.1:%d/", refused_port))))
    out <- morvel::mv_perform_parallel(reqs, max_active = 10, on_error = "continue",
                                       progress = FALSE)
    statuses <- vapply(out[1:18], morvel::mv_resp_status, 1L)
    all(statuses[1:17] == 200L) && statuses[[18]] == 404L &&
      inherits(out[[19]], "mv_connect_error")
  }
)

unexpected <- stats::setNames(integer(length(kinds)), names(kinds))
samples <- data.frame(requests = 0, rss_mib = rss_mib(), seconds = 0)
started <- proc.time()[["elapsed"]]
cat(sprintf("soak: %d requests, one pool, kinds: %s\n", n_requests,
            paste(names(kinds), collapse = ", ")))
cat(sprintf("%9s %9s %8s\n", "requests", "rss_mib", "seconds"))
cat(sprintf("%9d %9.1f %8.1f\n", 0L, samples$rss_mib[1], 0))
for (i in seq_len(n_requests)) {
  kind <- names(kinds)[(i - 1L) %% length(kinds) + 1L]
  ok <- tryCatch(isTRUE(kinds[[kind]]()), error = function(e) {
    if (unexpected[[kind]] == 0L) cat(sprintf("unexpected failure (%s): %s\n", kind, conditionMessage(e)))
    FALSE
  })
  if (!ok) unexpected[[kind]] <- unexpected[[kind]] + 1L
  if (i %% sample_every == 0L) {
    row <- data.frame(requests = i, rss_mib = rss_mib(),
                      seconds = proc.time()[["elapsed"]] - started)
    samples <- rbind(samples, row)
    cat(sprintf("%9d %9.1f %8.1f\n", i, row$rss_mib, row$seconds))
  }
}

stats <- morvel::mv_pool_stats(pool)
cat("pool:", paste(names(stats), stats, sep = "=", collapse = " "), "\n")
after_warmup <- samples$rss_mib[samples$requests == warmup]
last <- samples$rss_mib[nrow(samples)]
status <- 0L
if (length(after_warmup) == 1L) {
  growth <- last - after_warmup
  cat(sprintf("rss at %d: %.1f MiB, at %d: %.1f MiB, growth %.1f MiB (tolerance %.1f)\n",
              warmup, after_warmup, samples$requests[nrow(samples)], last, growth, tolerance_mib))
  if (growth > tolerance_mib) {
    cat("FAIL: resident memory grew after the warm-up\n")
    status <- 1L
  }
} else {
  cat("no sample at the end of the warm-up (warmup must be a multiple of sample_every)\n")
  status <- 1L
}
if (any(unexpected > 0L)) {
  cat("FAIL: unexpected outcomes:", paste(names(unexpected), unexpected, sep = "=",
                                          collapse = " "), "\n")
  status <- 1L
}
if (status == 0L) cat("soak passed\n")
quit(status = status)
