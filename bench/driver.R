# The benchmark proper, started by bench/run.sh once nginx is up (it passes everything in BENCH_*
# variables). For every row it runs morvel, R curl and the limit in turn, several rounds, checks
# each measurement against nginx's access log, and prints one table at the end.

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

origin <- function(scheme, port) sprintf("%s://127.0.0.1:%s", scheme, env(port))
h1 <- origin("http", "BENCH_PORT_H1")
h2c <- origin("http", "BENCH_PORT_H2C")
tls <- origin("https", "BENCH_PORT_TLS")

mib <- 1048576
size_text <- file.size(file.path(root, "text10m.txt"))

# ---- rows ----

# A row: name, unit, the client mode, URL, expected body length (decoded), the per-client
# settings, the limit (a function returning list(value, n, note) or an error), and what the log
# must show: protocol, TLS version, and how connections are used ("one": everything on one
# connection; "each": one request per connection; "any": not checked).
row <- function(name, unit, mode, url, expect, morvel = "", curl = "", limit, proto, tls_version,
                conns = "one", curl_conns = conns, limit_conns = conns, encoding = "-",
                note = "", warm = "") {
  list(name = name, unit = unit, mode = mode, url = url, expect = expect, morvel = morvel,
       curl = curl, limit = limit, proto = proto, tls = tls_version, conns = conns,
       curl_conns = curl_conns, limit_conns = limit_conns, encoding = encoding, note = note,
       warm = warm)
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

limit_h2load <- function(url) {
  function() {
    r <- run_tool("h2load", c("-t1", "-c1", "-m1", "-D", tool_seconds, url))
    rate <- grab(r$out, "^finished in [^,]+, ([0-9.]+) req/s.*$")
    err <- h2load_failures(r$out)
    if (!is.null(err) || is.na(rate)) return(list(error = err %||% "no rate"))
    list(value = rate, n = grab(r$out, "^requests: .* ([0-9]+) succeeded.*$"))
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
f100m <- "/f100m.bin"
text <- "/text10m.txt"

ka_rows <- function(tag, base, morvel, curl, limit, proto, tls_version) {
  lapply(list(c("100B", f100, 100), c("16K", f16k, 16384)), function(s) {
    row(sprintf("%s-ka-%s", tag, s[1L]), "req/s", "keepalive", paste0(base, s[2L]),
        as.numeric(s[3L]), morvel, curl, limit(paste0(base, s[2L])), proto, tls_version)
  })
}

rows <- c(
  ka_rows("h1", h1, "", "", limit_wrk, "HTTP/1.1", "-"),
  ka_rows("https1", tls, "off", "2", limit_wrk, "HTTP/1.1", "TLSv1.3"),
  ka_rows("h2tls", tls, "", "3", limit_h2load, "HTTP/2.0", "TLSv1.3"),
  ka_rows("h2c", h2c, "required", "5", limit_h2load, "HTTP/2.0", "-"),
  list(
    row("h1-new", "req/s", "newconn", paste0(h1, f100), 100, "", "",
        limit_wrk(paste0(h1, f100), close = TRUE), "HTTP/1.1", "-", conns = "each"),
    row("https1-new", "req/s", "newconn", paste0(tls, f100), 100, "off", "2",
        limit_wrk(paste0(tls, f100), close = TRUE), "HTTP/1.1", "TLSv1.3", conns = "each"),
    row("h2tls-new", "req/s", "newconn", paste0(tls, f100), 100, "", "3",
        limit_h2load_new(paste0(tls, f100)), "HTTP/2.0", "TLSv1.3", conns = "each",
        note = "limit: h2load per-connection rate"),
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
  )
)
if (nzchar(only)) rows <- Filter(function(r) grepl(only, r$name), rows)
if (length(rows) == 0L) stop("no row matches --only ", only, call. = FALSE)

# ---- measurements ----

run_r <- function(client, r) {
  dest <- file.path(work, "dl", sprintf("%s.bin", client))
  args <- c(paste0("client=", client), paste0("mode=", r$mode), paste0("url=", r$url),
            paste0("version=", if (client == "morvel") r$morvel else r$curl),
            paste0("ca=", ca), paste0("seconds=", r_seconds), sprintf("expect=%.0f", r$expect),
            paste0("warm=", r$warm), if (r$mode == "file") paste0("dest=", dest))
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
       pool_misses = num("pool_misses"), pool = res$pool)
}

# The access log since the last call (the log is emptied after reading: nginx appends, so the
# next line lands at the start again).
take_log <- function() {
  Sys.sleep(0.05)
  lines <- readLines(access_log)
  close(file(access_log, open = "w"))
  if (length(lines) == 0L) return(NULL)
  fields <- strsplit(lines, " ", fixed = TRUE)
  fields <- fields[lengths(fields) == 10L]
  m <- do.call(rbind, fields)
  data.frame(conn = m[, 2L], conn_requests = as.integer(m[, 3L]), proto = m[, 4L], tls = m[, 5L],
             reused = m[, 6L], status = m[, 7L], encoding = m[, 9L], uri = m[, 10L],
             stringsAsFactors = FALSE)
}

# What the log shows of one measurement, and whether it is what the row claims.
check_log <- function(log, r, client) {
  if (is.null(log)) return(list(ok = FALSE, why = "no requests logged"))
  main <- log[log$uri == sub("^https?://[^/]+", "", r$url), , drop = FALSE]
  conns <- length(unique(log$conn))
  want <- switch(client, morvel = r$conns, curl = r$curl_conns, limit = r$limit_conns)
  why <- c(
    if (any(log$proto != r$proto)) paste("protocol", paste(unique(log$proto), collapse = ",")),
    if (any(log$tls != r$tls)) paste("TLS", paste(unique(log$tls), collapse = ",")),
    if (any(log$reused == "r")) "resumed TLS session",
    if (any(log$status != "200")) paste("status", paste(unique(log$status), collapse = ",")),
    if (r$encoding != "-" && any(main$encoding != r$encoding)) {
      paste("encoding", paste(unique(main$encoding), collapse = ","))
    },
    if (want == "one" && conns != 1L) sprintf("%d connections", conns),
    if (want == "each" && any(log$conn_requests != 1L)) "a connection was reused"
  )
  list(ok = length(why) == 0L, why = paste(why, collapse = "; "), conns = conns,
       requests = nrow(main), proto = paste(unique(log$proto), collapse = ","),
       tls = paste(unique(log$tls), collapse = ","))
}

clients <- c("morvel", "curl", "limit")
results <- list()
started <- proc.time()[[3]]
for (r in rows) {
  cat(sprintf("%-16s", r$name))
  take_log()
  res <- list()
  for (round in seq_len(rounds)) {
    for (client in clients) {
      m <- if (client == "limit") r$limit() else run_r(client, r)
      m$check <- check_log(take_log(), r, client)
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

header <- c("row", "unit", "morvel", "curl", "limit", "morvel/curl [range]",
            "morvel/limit [range]", "cpu us/req m", "cpu us/req c", "peak MiB m", "peak MiB c",
            "note")
table <- list()
errors <- character(0)
verify <- character(0)
for (name in names(results)) {
  r <- results[[name]]$row
  res <- results[[name]]$res
  mv <- values(res$morvel)
  cu <- values(res$curl)
  li <- values(res$limit)
  peaks <- r$mode %in% c("memory", "file", "gzip", "stream")
  note <- r$note
  if (identical(r$mode, "newconn")) {
    note <- paste(c(if (nzchar(note)) note, "morvel: pool emptied after each request"),
                  collapse = "; ")
  }
  table[[name]] <- c(
    name, r$unit, fmt_num(med(mv)), fmt_num(med(cu)), fmt_num(med(li)), fmt_ratio(mv, cu),
    fmt_ratio(mv, li), fmt_num(med(values(res$morvel, "cpu_us"))),
    fmt_num(med(values(res$curl, "cpu_us"))),
    if (peaks) fmt_num(max(values(res$morvel, "peak_mib"), na.rm = FALSE)) else "",
    if (peaks) fmt_num(max(values(res$curl, "peak_mib"), na.rm = FALSE)) else "",
    note
  )
  for (client in clients) {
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
    conns <- vapply(checks, function(ch) as.numeric(ch$conns %||% NA), 0)
    reqs <- vapply(checks, function(ch) as.numeric(ch$requests %||% NA), 0)
    hits <- if (client == "morvel") sum(values(ms, "pool_hits"), na.rm = TRUE) else NA
    verify <- c(verify, sprintf(
      "%-16s %-6s %-8s TLS %-7s conns/round %-12s requests/round %-14s %s%s",
      name, client, seen("proto"), seen("tls"), paste(range(conns), collapse = "-"),
      paste(range(reqs), collapse = "-"),
      if (length(bad) == 0L) "ok"
      else paste(if (failed > 0L) "FAILS:" else "MISMATCH:", paste(bad, collapse = " | ")),
      if (!is.na(hits) && r$mode == "newconn") sprintf(" (pool hits %d)", as.integer(hits)) else ""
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
  "log verification (nginx access log, per client, over all rounds):", verify,
  if (length(errors) > 0L) c("", "failures:", errors)
)
cat("\n", report, sep = "\n")
writeLines(report, file.path(env("BENCH_OUT"), if (quick) "last-quick.txt" else "last.txt"))
