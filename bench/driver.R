# The benchmark proper, started by bench/run.sh once nginx is up (it passes everything in BENCH_*
# variables). For every row it runs morvel, R curl (and for the parallel rows httr2) and the limit
# in turn, several rounds, checks each measurement against nginx's access log, and prints one
# table at the end.

env <- function(name) Sys.getenv(name)
work <- env("BENCH_WORK")
quick <- env("BENCH_QUICK") == "1"
only <- env("BENCH_ONLY")
rounds <- as.integer(env("BENCH_ROUNDS"))
ca <- env("BENCH_CA")
client_script <- env("BENCH_CLIENT")
access_log <- file.path(work, "access.log")
root <- file.path(work, "root")

# Each R measurement runs this long (transfers: at least once); wrk takes whole seconds only.
r_seconds <- if (quick) 0.3 else 1.2
tool_seconds <- if (quick) "300ms" else "1200ms"
wrk_seconds <- "1s"
big_count <- if (quick) 2L else 8L   # 100 MiB transfers per command-line curl measurement
gz_count <- if (quick) 4L else 40L   # 10 MiB gzip transfers likewise
# Requests in one batch of the parallel rows; --quick cuts them to a fifth.
par_delay_count <- if (quick) 60L else 300L
par_small_count <- if (quick) 200L else 1000L

origin <- function(scheme, port) sprintf("%s://127.0.0.1:%s", scheme, env(port))
h1 <- origin("http", "BENCH_PORT_H1")
h2c <- origin("http", "BENCH_PORT_H2C")
tls <- origin("https", "BENCH_PORT_TLS")
tls_resume <- origin("https", "BENCH_PORT_TLS_RESUME")

mib <- 1048576
size_text <- file.size(file.path(root, "text10m.txt"))

# ---- rows ----

# A row: name, unit, the client mode, URL, expected body length (decoded), the per-client
# settings, the limit (a function returning list(value, n, note) or an error), and what the log
# must show: protocol, TLS version, and how connections are used ("one": everything on one
# connection; "each": one request per connection; "any": not checked; a number: exactly that
# many connections carried the row's requests; "<=n": at most n did). Parallel rows also give the batch (`count`
# requests, at most `active` at once, `multiplex` for HTTP/2), the number of requests the log
# must show in flight at the busiest moment (`in_flight`, for delayed responses only: fewer means
# the client did not keep the row's concurrency, more that it went beyond it) and the targets
# for morvel's ratios. `resumed`: every request of the row (the warm-up left out) must have
# resumed a TLS session; otherwise none may have.
row <- function(name, unit, mode, url, expect, morvel = "", curl = "", limit, proto, tls_version,
                conns = "one", curl_conns = conns, limit_conns = conns, httr2_conns = curl_conns,
                encoding = "-",
                note = "", warm = "", clients = c("morvel", "curl", "limit"), count = NA,
                active = NA, multiplex = FALSE, in_flight = NA, targets = NULL, resumed = FALSE) {
  list(name = name, unit = unit, mode = mode, url = url, expect = expect, morvel = morvel,
       curl = curl, limit = limit, proto = proto, tls = tls_version, conns = conns, resumed = resumed,
       curl_conns = curl_conns, limit_conns = limit_conns, httr2_conns = httr2_conns,
       encoding = encoding, note = note,
       warm = warm, clients = clients, count = count, active = active, multiplex = multiplex,
       in_flight = in_flight, targets = targets)
}

run_tool <- function(cmd, args) {
  out <- suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  list(out = out, status = if (is.null(status)) 0L else status)
}

grab <- function(out, pattern) {
  line <- grep(pattern, out, value = TRUE, perl = TRUE)
  if (length(line) == 0L) return(NA_real_)
  as.numeric(sub(pattern, "\\1", line[1L], perl = TRUE))
}

limit_wrk <- function(url, close = FALSE) {
  function() {
    args <- c("-t1", "-c1", paste0("-d", wrk_seconds),
              if (close) c("-H", shQuote("Connection: close")), url)
    r <- run_tool("wrk", args)
    rate <- grab(r$out, "^Requests/sec:\\s+([0-9.]+).*$")
    n <- grab(r$out, "^\\s*([0-9]+) requests in .*$")
    bad <- grep("Non-2xx|Socket errors", r$out, value = TRUE)
    if (is.na(rate)) return(list(error = paste(r$out, collapse = " ")))
    if (length(bad) > 0L) return(list(error = paste(trimws(bad), collapse = "; ")))
    list(value = rate, n = n)
  }
}

h2load_failures <- function(out) {
  done <- grep("^requests:", out, value = TRUE)
  failed <- as.numeric(sub("^.* ([0-9]+) failed.*$", "\\1", done))
  if (length(done) == 0L || is.na(failed) || failed > 0) paste(out, collapse = " ") else NULL
}

# h2load's overall request rate and the requests it made, or an error.
h2load_rate <- function(r) {
  rate <- grab(r$out, "^finished in [^,]+, ([0-9.]+) req/s.*$")
  err <- h2load_failures(r$out)
  if (!is.null(err) || is.na(rate)) return(list(error = err %||% "no rate"))
  list(value = rate, n = grab(r$out, "^requests: .* ([0-9]+) succeeded.*$"))
}

limit_h2load <- function(url) {
  function() h2load_rate(run_tool("h2load", c("-t1", "-c1", "-m1", "-D", tool_seconds, url)))
}

# h2load doing a parallel row's batch: `count` requests over `conns` connections, `streams` at
# once on each; its time runs from the first connect to the last response.
limit_h2load_batch <- function(url, count, conns, streams, h1 = FALSE) {
  function() {
    h2load_rate(run_tool("h2load", c("-t1", "-c", conns, "-m", streams, "-n", count,
                                     if (h1) "--h1", url)))
  }
}

# h2load cannot reconnect: a connection that the server closes (even with a clean GOAWAY) ends
# its client, and nothing else in Debian's C tools speaks HTTP/2 with a connection per request
# (wrk and ab speak HTTP/1 only; command-line curl reuses connections within one run and a
# process per request measures process start-up). So h2load makes one client per request, one
# new connection each, started one at a time every `period` (longer than a connection lasts, so
# they do not overlap), and the limit is the mean of its per-client rate: 1 / (the time from the
# start of the connect to the end of the response). It leaves out closing the connection, so it
# flatters the limit a little.
limit_h2load_new <- function(url) {
  function() {
    period_ms <- 5
    count <- max(20L, as.integer(as.numeric(sub("ms$", "", tool_seconds)) / period_ms))
    r <- run_tool("h2load", c("-t1", "-m1", "-c", count, "-n", count, "-r", "1",
                              "--rate-period", paste0(period_ms, "ms"), url))
    line <- grep("^req/s\\s*:", r$out, value = TRUE)
    err <- h2load_failures(r$out)
    if (!is.null(err) || length(line) == 0L) return(list(error = err %||% "no per-client rate"))
    fields <- strsplit(trimws(sub("^req/s\\s*:", "", line)), "\\s+")[[1L]]
    list(value = as.numeric(fields[3L]), n = count)
  }
}

# Command-line curl, `count` transfers in one process (one connection), timed by curl's own
# time_total per transfer so that process start-up is left out.
limit_curl <- function(url, count, bytes_each, extra = character(0), to_file = FALSE) {
  function() {
    outs <- if (to_file) file.path(work, "dl", sprintf("limit-%d.bin", seq_len(count)))
            else rep("/dev/null", count)
    on.exit(if (to_file) unlink(outs))
    args <- c("-s", "-S", "--fail", extra, if (startsWith(url, "https:")) c("--cacert", ca),
              "-w", shQuote("%{time_total} %{size_download}\\n"),
              as.vector(rbind("-o", outs, url)))
    r <- run_tool("curl", args)
    if (r$status != 0L) return(list(error = paste(r$out, collapse = " ")))
    fields <- do.call(rbind, strsplit(trimws(r$out), "\\s+"))
    seconds <- sum(as.numeric(fields[, 1L]))
    list(value = count * bytes_each / seconds / 1e6, n = count)
  }
}

`%||%` <- function(x, y) if (is.null(x)) y else x

f100 <- "/f100.bin"
f16k <- "/f16k.bin"
f1m <- "/f1m.bin"
f100m <- "/f100m.bin"
text <- "/text10m.txt"

ka_sizes <- list(c("100B", f100, 100), c("16K", f16k, 16384))
ka_rows <- function(tag, base, morvel, curl, limit, proto, tls_version, sizes = ka_sizes) {
  lapply(sizes, function(s) {
    row(sprintf("%s-ka-%s", tag, s[1L]), "req/s", "keepalive", paste0(base, s[2L]),
        as.numeric(s[3L]), morvel, curl, limit(paste0(base, s[2L])), proto, tls_version)
  })
}

# Many requests handed over at once: over HTTP/1.1 on six connections, or over TLS with HTTP/2,
# up to 100 streams on one connection; each response delayed 50 ms by the server, or 100 B
# straight from a file. R curl gets a pool of six connections to the host (multiplexing for
# HTTP/2), morvel and httr2 the same max_active, h2load the same concurrency. httr2 keeps up to
# six requests in flight but, slower per request than its connections when nothing delays the
# responses, may finish a request before it needs a sixth connection: for it the log must show
# at most six (and the delayed rows, where all six are busy, show that it does use six).
par_rows <- function(kind, path, count, targets, in_flight) {
  lapply(list(list(tag = "h1", base = h1, version = "", active = 6L, proto = "HTTP/1.1",
                    tls = "-", conns = 6L),
              list(tag = "h2tls", base = tls, version = "3", active = 100L, proto = "HTTP/2.0",
                    tls = "TLSv1.3", conns = 1L)),
         function(p) {
           h2 <- p$tag == "h2tls"
           url <- paste0(p$base, path)
           row(sprintf("par-%s-%s", p$tag, kind), "req/s", "parallel", url, 100, "", p$version,
               limit_h2load_batch(url, count, if (h2) 1L else 6L, if (h2) 100L else 1L,
                                  h1 = !h2),
               p$proto, p$tls, conns = p$conns,
               httr2_conns = if (h2) p$conns else sprintf("<=%d", p$conns),
               warm = paste0(p$base, f16k),
               clients = c("morvel", "curl", "httr2", "limit"), count = count,
               active = p$active, multiplex = h2,
               in_flight = if (in_flight) min(count, p$active) else NA,
               targets = targets)
         })
}

rows <- c(
  ka_rows("h1", h1, "", "", limit_wrk, "HTTP/1.1", "-",
          c(ka_sizes, list(c("1M", f1m, 1048576)))),
  ka_rows("https1", tls, "off", "2", limit_wrk, "HTTP/1.1", "TLSv1.3"),
  ka_rows("h2tls", tls, "", "3", limit_h2load, "HTTP/2.0", "TLSv1.3",
          c(ka_sizes, list(c("1M", f1m, 1048576)))),
  ka_rows("h2c", h2c, "required", "5", limit_h2load, "HTTP/2.0", "-"),
  list(
    row("h1-new", "req/s", "newconn", paste0(h1, f100), 100, "", "",
        limit_wrk(paste0(h1, f100), close = TRUE), "HTTP/1.1", "-", conns = "each"),
    row("https1-new", "req/s", "newconn", paste0(tls, f100), 100, "off", "2",
        limit_wrk(paste0(tls, f100), close = TRUE), "HTTP/1.1", "TLSv1.3", conns = "each"),
    row("h2tls-new", "req/s", "newconn", paste0(tls, f100), 100, "", "3",
        limit_h2load_new(paste0(tls, f100)), "HTTP/2.0", "TLSv1.3", conns = "each",
        note = "limit: h2load per-connection rate"),
    # A new connection per request that resumes the previous one's TLS session. No limit: none
    # of Debian's C tools resumes across the connections of one run (h2load and wrk make full
    # handshakes; command-line curl reuses the connection instead).
    row("https1-new-resume", "req/s", "newresume", paste0(tls_resume, f100), 100, "off", "2",
        NULL, "HTTP/1.1", "TLSv1.3", conns = "each", warm = paste0(tls_resume, f16k),
        clients = c("morvel", "curl"), resumed = TRUE),
    row("h2tls-new-resume", "req/s", "newresume", paste0(tls_resume, f100), 100, "", "3",
        NULL, "HTTP/2.0", "TLSv1.3", conns = "each", warm = paste0(tls_resume, f16k),
        clients = c("morvel", "curl"), resumed = TRUE),
    row("h1-mem-100M", "MB/s", "memory", paste0(h1, f100m), 100 * mib, "", "",
        limit_curl(paste0(h1, f100m), big_count, 100 * mib), "HTTP/1.1", "-",
        warm = paste0(h1, f100)),
    row("h2tls-mem-100M", "MB/s", "memory", paste0(tls, f100m), 100 * mib, "", "3",
        limit_curl(paste0(tls, f100m), big_count, 100 * mib, "--http2"), "HTTP/2.0", "TLSv1.3",
        warm = paste0(tls, f100)),
    row("h1-file-100M", "MB/s", "file", paste0(h1, f100m), 100 * mib, "", "",
        limit_curl(paste0(h1, f100m), big_count, 100 * mib, to_file = TRUE), "HTTP/1.1", "-",
        note = "morvel fsyncs before the rename", warm = paste0(h1, f100)),
    row("h1-gzip-10M", "MB/s", "gzip", paste0(h1, text), size_text, "", "",
        limit_curl(paste0(h1, text), gz_count, size_text, "--compressed"), "HTTP/1.1", "-",
        encoding = "gzip", note = "MB/s of decoded body", warm = paste0(h1, f100)),
    row("h1-stream-100M", "MB/s", "stream", paste0(h1, f100m), 100 * mib, "", "",
        limit_curl(paste0(h1, f100m), big_count, 100 * mib), "HTTP/1.1", "-",
        curl_conns = "any", warm = paste0(h1, f100))
  ),
  par_rows("delay50", "/delay50", par_delay_count, c(curl = 1, limit = 0.9), in_flight = TRUE),
  par_rows("100B", f100, par_small_count, c(curl = 2, limit = 0.5), in_flight = FALSE)
)
if (nzchar(only)) rows <- Filter(function(r) grepl(only, r$name), rows)
if (length(rows) == 0L) stop("no row matches --only ", only, call. = FALSE)

httr2_lib <- env("BENCH_HTTR2_LIB")
if (any(vapply(rows, function(r) "httr2" %in% r$clients, TRUE))) {
  setup <- run_tool("Rscript", c(env("BENCH_HTTR2_SETUP"), shQuote(httr2_lib)))
  if (setup$status != 0L) {
    stop("httr2 could not be made ready: ", paste(setup$out, collapse = "\n"), call. = FALSE)
  }
}

# ---- measurements ----

run_r <- function(client, r) {
  dest <- file.path(work, "dl", sprintf("%s.bin", client))
  # httr2 drives R curl, so it asks for a protocol the way R curl does.
  args <- c(paste0("client=", client), paste0("mode=", r$mode), paste0("url=", r$url),
            paste0("version=", if (client == "morvel") r$morvel else r$curl),
            paste0("ca=", ca), paste0("seconds=", r_seconds), sprintf("expect=%.0f", r$expect),
            paste0("warm=", r$warm), if (r$mode == "file") paste0("dest=", dest),
            if (r$mode == "parallel") {
              c(paste0("count=", r$count), paste0("active=", r$active),
                paste0("multiplex=", as.integer(r$multiplex)), paste0("lib=", httr2_lib))
            })
  out <- run_tool("Rscript", c(client_script, shQuote(args)))$out
  kv <- regmatches(out, regexpr("=", out), invert = TRUE)
  kv <- kv[lengths(kv) == 2L]
  res <- stats::setNames(lapply(kv, `[`, 2L), vapply(kv, `[`, "", 1L))
  if (!is.null(res$error) || is.null(res$n)) {
    return(list(error = res$error %||% paste(out, collapse = " ")))
  }
  num <- function(x) as.numeric(res[[x]] %||% NA)
  n <- num("n")
  value <- if (r$unit == "req/s") n / num("elapsed") else num("bytes") / num("elapsed") / 1e6
  list(value = value, n = n, cpu_us = num("cpu") / n * 1e6,
       peak_mib = (num("hwm_kb") - num("base_kb")) / 1024, pool_hits = num("pool_hits"),
       pool_misses = num("pool_misses"), pool = res$pool, parallel = res$parallel)
}

# The access log since the last call (the log is emptied after reading: nginx appends, so the
# next line lands at the start again).
take_log <- function() {
  Sys.sleep(0.05)
  lines <- readLines(access_log)
  close(file(access_log, open = "w"))
  if (length(lines) == 0L) return(NULL)
  fields <- strsplit(lines, " ", fixed = TRUE)
  fields <- fields[lengths(fields) == 12L]
  m <- do.call(rbind, fields)
  end <- as.numeric(m[, 11L])
  data.frame(conn = m[, 2L], conn_requests = as.integer(m[, 3L]), proto = m[, 4L], tls = m[, 5L],
             reused = m[, 6L], status = m[, 7L], encoding = m[, 9L], uri = m[, 10L],
             start = round(end - as.numeric(m[, 12L]), 3L), end = end, stringsAsFactors = FALSE)
}

# The most requests in flight at once, from nginx's times (to the millisecond): a request that
# ends in the millisecond another starts does not overlap it.
peak_in_flight <- function(start, end) {
  at <- c(end, start)
  step <- c(rep(-1L, length(end)), rep(1L, length(start)))
  max(cumsum(step[order(at, step)]))
}

# What the log shows of one measurement, and whether it is what the row claims. A client that
# ran a parallel row's batch one request at a time (`sequential`) must have used one connection.
check_log <- function(log, r, client, sequential = FALSE) {
  if (is.null(log)) return(list(ok = FALSE, why = "no requests logged"))
  main <- log[log$uri == sub("^https?://[^/]+", "", r$url), , drop = FALSE]
  want <- switch(client, morvel = r$conns, curl = r$curl_conns, httr2 = r$httr2_conns,
                 limit = r$limit_conns)
  if (sequential) want <- 1L
  bound <- if (is.character(want) && startsWith(want, "<=")) as.integer(substring(want, 3L)) else NA
  # A parallel batch's warm-up is on a connection of its own: count those of the batch only.
  conns <- length(unique(if (is.numeric(want) || !is.na(bound)) main$conn else log$conn))
  flight <- if (!is.na(r$in_flight) && nrow(main) > 0L) peak_in_flight(main$start, main$end)
            else NA
  why <- c(
    if (any(log$proto != r$proto)) paste("protocol", paste(unique(log$proto), collapse = ",")),
    if (any(log$tls != r$tls)) paste("TLS", paste(unique(log$tls), collapse = ",")),
    if (!isTRUE(r$resumed) && any(log$reused == "r")) "resumed TLS session",
    if (isTRUE(r$resumed) && (nrow(main) == 0L || any(main$reused != "r"))) {
      sprintf("%d of %d requests resumed no TLS session", sum(main$reused != "r"), nrow(main))
    },
    if (any(log$status != "200")) paste("status", paste(unique(log$status), collapse = ",")),
    if (r$encoding != "-" && any(main$encoding != r$encoding)) {
      paste("encoding", paste(unique(main$encoding), collapse = ","))
    },
    if (identical(want, "one") && conns != 1L) sprintf("%d connections", conns),
    if (identical(want, "each") && any(log$conn_requests != 1L)) "a connection was reused",
    if (is.numeric(want) && conns != want) sprintf("%d connections, not %d", conns, want),
    if (!is.na(bound) && conns > bound) sprintf("%d connections, more than %d", conns, bound),
    if (!is.na(r$count) && nrow(main) != r$count) sprintf("%d requests logged", nrow(main)),
    if (!is.na(flight) && flight != (if (sequential) 1L else r$in_flight)) {
      sprintf("%d in flight at most", flight)
    }
  )
  list(ok = length(why) == 0L, why = paste(why, collapse = "; "), conns = conns,
       requests = nrow(main), proto = paste(unique(log$proto), collapse = ","),
       tls = paste(unique(log$tls), collapse = ","), in_flight = flight)
}

results <- list()
started <- proc.time()[[3]]
for (r in rows) {
  cat(sprintf("%-18s", r$name))
  take_log()
  res <- list()
  for (round in seq_len(rounds)) {
    for (client in r$clients) {
      m <- if (client == "limit") r$limit() else run_r(client, r)
      m$check <- check_log(take_log(), r, client, sequential = identical(m$parallel, "0"))
      m$round <- round
      res[[client]][[round]] <- m
      cat(if (!is.null(m$error)) "x" else if (!m$check$ok) "!" else ".")
    }
  }
  cat(sprintf(" %.0fs\n", proc.time()[[3]] - started))
  results[[r$name]] <- list(row = r, res = res)
}

saveRDS(results, file.path(env("BENCH_OUT"), "last-results.rds"))

# ---- the table ----

values <- function(ms, field = "value") {
  vapply(ms, function(m) if (is.null(m$error)) as.numeric(m[[field]] %||% NA) else NA_real_, 0)
}

fmt_num <- function(x) {
  if (is.na(x)) return("fails")
  if (x >= 100) formatC(x, format = "f", digits = 0, big.mark = "") else formatC(x, format = "f", digits = 1)
}

fmt_ratio <- function(a, b) {
  per_round <- a / b
  if (all(is.na(per_round))) return("-")
  sprintf("%.2f [%.2f-%.2f]", stats::median(a, na.rm = TRUE) / stats::median(b, na.rm = TRUE),
          min(per_round, na.rm = TRUE), max(per_round, na.rm = TRUE))
}

med <- function(x) if (all(is.na(x))) NA_real_ else stats::median(x, na.rm = TRUE)

# The httr2 columns appear only when a row ran httr2.
with_httr2 <- any(vapply(results, function(x) "httr2" %in% x$row$clients, TRUE))
header <- c("row", "unit", "morvel", "curl", if (with_httr2) "httr2", "limit",
            "morvel/curl [range]", if (with_httr2) "morvel/httr2 [range]", "morvel/limit [range]",
            "cpu us/req m", "cpu us/req c", if (with_httr2) "cpu us/req h", "peak MiB m",
            "peak MiB c", "note")
table <- list()
errors <- character(0)
verify <- character(0)
targets <- character(0)
for (name in names(results)) {
  r <- results[[name]]$row
  res <- results[[name]]$res
  mv <- values(res$morvel)
  cu <- values(res$curl)
  li <- values(res$limit)
  ht <- if ("httr2" %in% r$clients) values(res$httr2) else NULL
  peaks <- r$mode %in% c("memory", "file", "gzip", "stream")
  note <- r$note
  if (identical(r$mode, "newconn")) {
    note <- paste(c(if (nzchar(note)) note, "morvel: pool emptied after each request"),
                  collapse = "; ")
  }
  if (identical(r$mode, "newresume")) {
    note <- paste(c(if (nzchar(note)) note,
                    "server closes each connection after one request; TLS sessions resumed"),
                  collapse = "; ")
  }
  if (any(vapply(res$morvel, function(m) identical(m$parallel, "0"), TRUE))) {
    note <- paste(c(if (nzchar(note)) note,
                    "morvel: sequential (mv_perform_parallel not yet available)"),
                  collapse = "; ")
  }
  table[[name]] <- c(
    name, r$unit, fmt_num(med(mv)), fmt_num(med(cu)),
    if (with_httr2) (if (is.null(ht)) "" else fmt_num(med(ht))),
    if ("limit" %in% r$clients) fmt_num(med(li)) else "-",
    fmt_ratio(mv, cu), if (with_httr2) (if (is.null(ht)) "" else fmt_ratio(mv, ht)),
    fmt_ratio(mv, li), fmt_num(med(values(res$morvel, "cpu_us"))),
    fmt_num(med(values(res$curl, "cpu_us"))),
    if (with_httr2) (if (is.null(ht)) "" else fmt_num(med(values(res$httr2, "cpu_us")))),
    if (peaks) fmt_num(max(values(res$morvel, "peak_mib"), na.rm = FALSE)) else "",
    if (peaks) fmt_num(max(values(res$curl, "peak_mib"), na.rm = FALSE)) else "",
    note
  )
  if (length(r$targets) > 0L) {
    got <- vapply(names(r$targets), function(other) {
      med(mv) / med(values(res[[other]]))
    }, 0)
    targets <- c(targets, sprintf("%-18s %s", name, paste(sprintf(
      "morvel/%s %s, target >= %.2f: %s", names(r$targets), vapply(got, function(g) {
        if (is.na(g)) "-" else sprintf("%.2f", g)
      }, ""), r$targets, ifelse(!is.na(got) & got >= r$targets, "met", "not met")),
      collapse = "; ")))
  }
  for (client in r$clients) {
    ms <- res[[client]]
    for (m in ms) {
      if (!is.null(m$error)) {
        errors <- c(errors, sprintf("%s %s round %d: %s", name, client, m$round,
                                    substr(m$error, 1L, 300L)))
      }
    }
    checks <- lapply(ms, `[[`, "check")
    failed <- sum(vapply(ms, function(m) !is.null(m$error), TRUE))
    bad <- unique(unlist(lapply(checks, function(ch) if (!ch$ok) ch$why)))
    if (failed > 0L) bad <- c(sprintf("failed in %d of %d rounds", failed, length(ms)), bad)
    seen <- function(f) paste(unique(unlist(lapply(checks, `[[`, f))), collapse = ",")
    per_round <- function(f) {
      x <- vapply(checks, function(ch) as.numeric(ch[[f]] %||% NA), 0)
      paste(range(x), collapse = "-")
    }
    hits <- if (client == "morvel") sum(values(ms, "pool_hits"), na.rm = TRUE) else NA
    verify <- c(verify, sprintf(
      "%-18s %-6s %-8s TLS %-7s conns/round %-12s requests/round %-14s %s%s%s",
      name, client, seen("proto"), seen("tls"), per_round("conns"), per_round("requests"),
      if (is.na(r$in_flight)) "" else sprintf("in flight %-8s ", per_round("in_flight")),
      if (length(bad) == 0L) "ok"
      else paste(if (failed > 0L) "FAILS:" else "MISMATCH:", paste(bad, collapse = " | ")),
      if (!is.na(hits) && r$mode %in% c("newconn", "newresume")) {
        sprintf(" (pool hits %d)", as.integer(hits))
      } else ""
    ))
  }
}

tab <- do.call(rbind, c(list(header), table))
widths <- apply(tab, 2L, function(col) max(nchar(col, type = "width")))
lines <- apply(tab, 1L, function(cells) {
  padded <- mapply(function(cell, width) formatC(cell, width = -width), cells, widths)
  trimws(paste(padded, collapse = "  "), which = "right")
})
lines <- c(lines[1L], strrep("-", max(nchar(lines))), lines[-1L])
report <- c(
  sprintf("morvel benchmark: %d rounds, %s, %s", rounds, if (quick) "quick" else "full",
          format(Sys.time(), "%Y-%m-%d %H:%M:%S")),
  sprintf("median of rounds; ratios are morvel's median over the other's, [min-max] of the per-round ratios; higher is faster"),
  "", lines, "",
  if (length(targets) > 0L) c("targets (morvel's median over the other's):", targets, ""),
  "log verification (nginx access log, per client, over all rounds):", verify,
  if (length(errors) > 0L) c("", "failures:", errors)
)
cat("\n", report, sep = "\n")
writeLines(report, file.path(env("BENCH_OUT"), if (quick) "last-quick.txt" else "last.txt"))
