#!/usr/bin/env bash
# The main job: sets the machine up, builds and installs morvel, starts nginx on loopback and makes
# real requests from R, printing what came back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
bash tools/install.sh

peers_dir="$PWD/build/demo-peers"
stop_peers() {
  bash tools/peers/socks.sh stop "$peers_dir" || true
  bash tools/peers/script_server.sh stop "$peers_dir" || true
  bash tools/peers/nginx.sh stop "$peers_dir" || true
}
trap stop_peers EXIT
bash tools/peers/nginx.sh start "$peers_dir" 18081 18543   # plain 18081; TLS from 18543
bash tools/peers/script_server.sh start "$peers_dir" 18091 # logins, cookies, cacheable answers
bash tools/peers/socks.sh start "$peers_dir" 18910         # SOCKS5 18910, 18911 (with credentials)
export MORVEL_NGINX_PORT=$(cat "$peers_dir/nginx.port")
export MORVEL_SCRIPT_PORT=$(cat "$peers_dir/script.port")
export MORVEL_DEMO_DIR="$peers_dir"

Rscript - <<'RSCRIPT'
library(morvel)
port <- Sys.getenv("MORVEL_NGINX_PORT")
dir <- Sys.getenv("MORVEL_DEMO_DIR")
url <- function(path) sprintf("http://127.0.0.1:%s%s", port, path)
section <- function(title) cat(sprintf("\n== %s\n", title))

section("GET")
resp <- mv_request(url("/hello.txt")) |> mv_perform()
print(resp)
cat("text:", mv_resp_text(resp))
cat("timings (ms since the start; NA for a phase that did not happen):\n")
print(mv_resp_timings(resp), row.names = FALSE)

section("gzip-encoded JSON, decoded and parsed")
resp <- mv_request(url("/gzip/data.json")) |> mv_perform()
cat(sprintf("%d: %.0f gzip bytes on the wire, %d decoded\n", mv_resp_status(resp),
            resp$timings_ms[["body_bytes_wire"]], length(mv_resp_raw(resp))))
str(mv_resp_json(resp))

section("a redirect chain, traced (secrets redacted)")
resp <- mv_request(url("/r/1")) |> mv_url_query(access_token = "s3cret-token") |>
  mv_trace() |> mv_perform()
cat(sprintf("%d after %d redirects, at %s\n", mv_resp_status(resp), resp$redirects, mv_resp_url(resp)))
print(mv_resp_trace(resp), right = FALSE)

section("a download (renamed into place only when complete)")
target <- file.path(dir, "download", "big.bin")
dir.create(dirname(target), showWarnings = FALSE)
resp <- mv_request(url("/big.bin")) |> mv_perform(download = target)
print(resp)
cat(sprintf("saved %.0f bytes, md5 %s\n", file.size(target), tools::md5sum(target)))

section("a streamed body read line by line")
stream <- mv_request(url("/chunked.txt")) |> mv_stream_open()
cat("first lines:", mv_stream_read_lines(stream, 3), sep = "\n  ")
mv_stream_close(stream)

section("a body handed to a callback piece by piece; FALSE stops the transfer")
seen <- 0
resp <- mv_request(url("/big.bin")) |>
  mv_perform_stream(function(piece) {
    seen <<- seen + length(piece)
    seen < 65536
  })
cat(sprintf("status %d: stopped after %.0f bytes of %s\n", mv_resp_status(resp), seen,
            format(file.size(file.path(dir, "nginx-root", "big.bin")))))

ports <- read.table(file.path(dir, "nginx-tls.ports"), sep = "=", col.names = c("kind", "port"))
tls_url <- function(kind, path) sprintf("https://localhost:%d%s", ports$port[ports$kind == kind], path)
ca <- file.path(dir, "certs", "ca.pem")

section("HTTPS with HTTP/2 by ALPN; the second request reuses the pooled connection")
pool <- mv_pool_new()
req <- mv_request(tls_url("h2", "/hello.txt")) |> mv_tls(ca_file = ca) |> mv_pool(pool)
first <- mv_perform(req)
second <- mv_perform(req)
print(second)
str(mv_resp_tls(second))
cat(sprintf("reused: first %s, second %s\n", first$reused_connection, second$reused_connection))
print(mv_pool_stats(pool))

section("many requests at once: one engine, one HTTP/2 connection shared by every stream")
pool <- mv_pool_new()
reqs <- lapply(1:50, function(i) {
  mv_request(tls_url("h2", sprintf("/hello.txt?i=%d", i))) |> mv_tls(ca_file = ca) |> mv_pool(pool)
})
started <- Sys.time()
resps <- mv_perform_parallel(reqs, max_active = 50, progress = FALSE)
cat(sprintf("%d responses in %.0f ms, statuses %s, versions %s\n", length(resps),
            1000 * as.numeric(difftime(Sys.time(), started, units = "secs")),
            paste(unique(vapply(resps, mv_resp_status, 1L)), collapse = ","),
            paste(unique(vapply(resps, mv_resp_version, "")), collapse = ",")))
cat(sprintf("connections opened: %d\n", mv_pool_stats(pool)[["misses"]]))
mixed <- list(mv_request(url("/hello.txt")), mv_request("http://127.0.0.1:1/") |> mv_timeout(5),
              mv_request(url("/missing")) |> mv_error_on_status())
out <- mv_perform_parallel(mixed, on_error = "continue", progress = FALSE)
cat("with on_error = \"continue\":", paste(vapply(out, function(x) class(x)[[1]], ""),
                                         collapse = ", "), "\n")

if (requireNamespace("promises", quietly = TRUE) && requireNamespace("later", quietly = TRUE)) {
  section("a promise: the request runs while the event loop is idle")
  done <- FALSE
  p <- mv_perform_promise(mv_request(url("/hello.txt")))
  promises::then(p, function(resp) {
    cat(sprintf("resolved: %d %s", mv_resp_status(resp), mv_resp_text(resp)))
    done <<- TRUE
  })
  while (!done) later::run_now(0.1)
}

section("failures are typed conditions")
show_error <- function(expr) {
  e <- tryCatch(expr, error = identity)
  cat(sprintf("class: %s\nmessage: %s\n", paste(class(e), collapse = ", "), conditionMessage(e)))
  invisible(e)
}
show_error(mv_request(tls_url("expired", "/hello.txt")) |> mv_tls(ca_file = ca) |> mv_perform())
e <- show_error(mv_request("http://alice:s3cret@127.0.0.1:1/?access_token=abc") |> mv_perform())
cat(sprintf("url: %s  phase: %s\n", e$url, e$phase))
show_error(mv_request(url("/missing")) |> mv_error_on_status() |> mv_perform())

show_error(mv_request(url("/hello.txt")) |> mv_timeout(-1))

section("time limits: a server that takes the request and never answers")
# A listening socket that R never accepts on: the kernel completes the connect and takes the
# request, and no answer ever comes, so the wait for the head meets the limit.
silent <- NULL
for (silent_port in 18098:18110) {
  silent <- tryCatch(serverSocket(silent_port), error = function(e) NULL)
  if (!is.null(silent)) break
}
if (!is.null(silent)) {
  e <- show_error(mv_request(sprintf("http://127.0.0.1:%d/", silent_port)) |>
                    mv_timeout(0.5) |> mv_perform())
  cat(sprintf("phase: %s\n", e$phase))
  close(silent)
}

script <- function(path) sprintf("http://127.0.0.1:%s%s", Sys.getenv("MORVEL_SCRIPT_PORT"), path)
digest_of <- function(path) {
  out <- system2("sha256sum", path, stdout = TRUE)
  sub(" .*$", "", out)
}

section("cookies: a login sets a session cookie on a redirect; the jar sends it back")
jar <- mv_cookie_jar()
resp <- mv_request(script("/login")) |> mv_body_form(user = "ann") |> mv_cookies(jar) |>
  mv_perform()
cat(sprintf("%d after %d redirect: %s", mv_resp_status(resp), resp$redirects, mv_resp_text(resp)))
print(jar)                                        # values are never shown
print(mv_cookies_get(jar)[, c("domain", "path", "name", "http_only")])

section("Digest authentication: the library answers the server's challenge on the same connection")
resp <- mv_request(script("/digest")) |> mv_auth_digest("ann", "s3cret") |> mv_perform()
cat(sprintf("%d: %s", mv_resp_status(resp), mv_resp_text(resp)))
print(mv_request(script("/digest")) |> mv_auth_digest("ann", "s3cret"))   # no secret shown

section("a multipart upload streamed from disk, with its Content-Length; the server's checksums")
upload <- tempfile(fileext = ".csv")
writeLines(sprintf("%d,%d", 1:20000, (1:20000)^2), upload)
resp <- mv_request(script("/form-parts")) |>
  mv_body_multipart(note = "squares", data = mv_form_file(upload, type = "text/csv")) |>
  mv_perform(progress = FALSE)
parts <- mv_resp_json(resp)
cat(sprintf("Content-Length %s, chunked %s\n", parts$content_length, parts$chunked))
received <- as.data.frame(parts$parts)
cat(sprintf("  %-5s %7d bytes  sha256 %s...\n", received$name, as.integer(received$size),
            substr(received$sha256, 1, 16)), sep = "")
cat(sprintf("  (local file sha256 %s...)\n", substr(digest_of(upload), 1, 16)))

section("brotli and zstd bodies, decoded under the same bomb limits as gzip")
for (coding in c("br", "zstd")) {
  resp <- mv_request(script(sprintf("/encoded?coding=%s&n=1000", coding))) |> mv_perform()
  cat(sprintf("%-4s %5.0f bytes on the wire, %6d decoded\n", coding,
              resp$timings_ms[["body_bytes_wire"]], length(mv_resp_raw(resp))))
}

section("a private cache: fresh answers without a request, stale ones revalidated with 304")
cache_dir <- file.path(tempdir(), "demo-cache")
cached <- mv_request(script("/cacheable?key=demo&cc=max-age%3D60")) |> mv_cache(cache_dir)
for (i in 1:2) {
  resp <- mv_perform(cached)
  cat(sprintf("%-7s %s", resp$cache, mv_resp_text(resp)))
}
revalidated <- mv_request(url("/hello.txt")) |> mv_cache(cache_dir)
for (i in 1:2) cat(sprintf("%s ", mv_perform(revalidated)$cache))
cat("\n")

section("throttling: five requests at 20 a second, the whole session keeping to it")
throttled <- mv_request(url("/hello.txt")) |> mv_throttle(rate = 20)
took <- system.time(for (i in 1:5) mv_perform(throttled))[["elapsed"]]
cat(sprintf("5 requests in %.2f s (at least 0.20)\n", took))

section("mutual TLS: a client certificate for a server that asks for one")
mtls <- mv_request(tls_url("mtls", "/client-dn")) |> mv_tls(ca_file = ca)
cat(sprintf("without: %d\n", mv_resp_status(mv_perform(mtls))))
resp <- mv_perform(mv_tls(mtls, ca_file = ca,
                          client_cert = file.path(dir, "certs", "client-auth-eku.pem"),
                          client_key = file.path(dir, "certs", "client-auth-eku.enc.key"),
                          key_password = "morvel-key-pass"))
cat(sprintf("with:    %d %s\n", mv_resp_status(resp), mv_resp_text(resp)))

section("a SOCKS5 proxy with credentials, which resolves the host name itself")
resp <- mv_request(tls_url("good", "/hello.txt")) |> mv_tls(ca_file = ca) |>
  mv_proxy("socks5h://socksuser:Socks-Pass_7@127.0.0.1:18911") |> mv_perform()
cat(sprintf("%d through the proxy (%s): %s", mv_resp_status(resp), resp$proxy_used,
            mv_resp_text(resp)))

section("retries: a refused connection is retried with backoff, then reported")
e <- show_error(mv_request("http://127.0.0.1:1/") |> mv_retry(max_tries = 3, backoff = 0.05) |>
                  mv_perform())
cat(sprintf("attempts: %d\n", e$attempts))
section("URLs through the library's own parser: segments encoded, several values per name")
req <- mv_request(script("/echo")) |> mv_url_path("users", "ann/b") |>
  mv_url_query(id = c(1, 2), .multi = "explode")
cat(req$url, "\n")
str(mv_url_parse("https://ann:pw@api.example:8443/v1/items?page=2&tag=a%20b#top")[
  c("scheme", "host", "port", "path", "query", "fragment")])

section("a dry run: the exact head the request would send, without connecting")
mv_dry_run(mv_request(script("/echo")) |> mv_auth_basic("ann", "s3cret") |>
             mv_body_json(list(id = 7)))

section("verbose: heads and events as the request runs, redacted")
invisible(mv_request(script("/redirect?to=/echo")) |> mv_auth_bearer("tok-123") |>
            mv_verbose() |> mv_perform())

section("pages: the Link field's next page until the last, then the items joined")
resps <- mv_perform_iterative(mv_request(script("/pages?n=4")), mv_next_link())
cat(sprintf("%d pages: items %s\n", length(resps),
            paste(mv_resps_data(resps, function(r) mv_resp_json(r)$items), collapse = " ")))

section("a mock answers instead of the network: how code that uses morvel is tested")
animal <- function(id) mv_resp_json(mv_perform(mv_request(paste0("https://zoo.example/animals/", id))))
with_mv_mock(function(req) mv_response(200, c("Content-Type" = "application/json"),
                                       sprintf('{"url": "%s", "name": "otter"}', req$url)),
             print(animal(7)))
cat("last request:", mv_last_request()$url, "\n")
RSCRIPT
