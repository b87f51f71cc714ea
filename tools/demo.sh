#!/usr/bin/env bash
# The main job: sets the machine up, builds and installs morvel, starts nginx on loopback and makes
# real requests from R, printing what came back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
bash tools/install.sh

peers_dir="$PWD/build/demo-peers"
trap 'bash tools/peers/nginx.sh stop "$peers_dir" || true' EXIT
bash tools/peers/nginx.sh start "$peers_dir" 18081 18543   # plain 18081; TLS from 18543
export MORVEL_NGINX_PORT=$(cat "$peers_dir/nginx.port")
export MORVEL_DEMO_DIR="$peers_dir"

Rscript - <<'RSCRIPT'
port <- Sys.getenv("MORVEL_NGINX_PORT")
url <- function(path) sprintf("http://127.0.0.1:%s%s", port, path)
perform <- function(u, method = "GET", download_path = NULL, trace = FALSE, pool = NULL,
                    tls = NULL) {
  .Call(morvel:::C_mv_perform, method, u, NULL, NULL, NULL, 10000L, 10L, TRUE, 0, NULL, TRUE,
        pool, download_path, NULL, FALSE, tls, trace, NULL, NULL, FALSE, NULL, 0L)
}
show <- function(title, r) {
  cat(sprintf("\n== %s\n%s %d  HTTP/%d.%d  %s  redirects=%d  remote=%s\n", title, r$method,
              r$status, r$http_major, r$http_minor, r$url, r$redirects, r$remote_ip))
  cat(sprintf("  %s: %s\n", names(r$headers), r$headers), sep = "")
  t <- r$timings_ms
  cat("  timings (ms):", paste(names(t)[1:7], ifelse(is.na(t[1:7]), "NA", t[1:7]), sep = "=", collapse = " "), "\n")
  cat(sprintf("  body: %.0f bytes on the wire, %.0f decoded\n", t[["body_bytes_wire"]], t[["body_bytes_decoded"]]))
}

r <- perform(url("/hello.txt"))
show("GET", r)
cat("  text:", rawToChar(r$body))

r <- perform(url("/gzip/text.txt"))
show("gzip body (decoded)", r)
cat("  first line:", strsplit(rawToChar(r$body[1:200]), "\n")[[1]][1], "\n")

r <- perform(url("/r/1"), trace = TRUE)
show("redirect chain", r)
print(as.data.frame(r$trace[c("event", "at_ms", "n", "detail")]), right = FALSE)

target <- file.path(Sys.getenv("MORVEL_DEMO_DIR"), "download", "big.bin")
dir.create(dirname(target), showWarnings = FALSE)
r <- perform(url("/big.bin"), download_path = target)
show("download", r)
cat(sprintf("  saved to %s (%.0f bytes, md5 %s)\n", target, file.size(target), tools::md5sum(target)))

dir <- Sys.getenv("MORVEL_DEMO_DIR")
ports <- read.table(file.path(dir, "nginx-tls.ports"), sep = "=", col.names = c("kind", "port"))
tls_port <- function(kind) ports$port[ports$kind == kind]
ca <- list(ca_file = file.path(dir, "certs", "ca.pem"))
pool <- .Call(morvel:::C_mv_pool_new, 0, 0, 0, 0, 0)
r1 <- perform(sprintf("https://localhost:%d/hello.txt", tls_port("h2")), pool = pool, tls = ca)
r2 <- perform(sprintf("https://localhost:%d/hello.txt", tls_port("h2")), pool = pool, tls = ca)
show("HTTPS with HTTP/2 by ALPN, second request on the pooled connection", r2)
cat(sprintf("  tls: %s %s (trust: %s); reused: first %s, second %s\n", r2$tls_version, r2$tls_cipher,
            r2$trust_backend, r1$reused_connection, r2$reused_connection))
cat("  pool:", paste(names(.Call(morvel:::C_mv_pool_stats, pool)), unlist(.Call(morvel:::C_mv_pool_stats, pool)),
                     sep = "=", collapse = " "), "\n")
e <- tryCatch(perform(sprintf("https://localhost:%d/hello.txt", tls_port("expired")), tls = ca), error = identity)
cat(sprintf("\n== an expired certificate\n  class: %s\n  message: %s\n", paste(class(e), collapse = ", "),
            conditionMessage(e)))

e <- tryCatch(perform("http://alice:s3cret@127.0.0.1:1/?access_token=abc"), error = identity)
cat(sprintf("\n== a refused request\n  class: %s\n  message: %s\n  url: %s\n",
            paste(class(e), collapse = ", "), conditionMessage(e), e$url))
e <- tryCatch(perform(url("/nothing-listens-here"), method = "GET\r\nX-Injected: 1"), error = identity)
cat(sprintf("  class: %s\n  message: %s\n", class(e)[1], conditionMessage(e)))
RSCRIPT
