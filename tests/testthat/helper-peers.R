# Loopback peers for the request tests. The test command (tools/test.sh) starts nginx
# (tools/peers/nginx.sh) and the scripted server (tools/peers/script_server.sh) and exports their
# ports; a developer running testthat alone without them gets skips instead of failures.
#
#   MORVEL_NGINX_PORT    nginx on 127.0.0.1 and [::1]
#   MORVEL_NGINX_ROOT    nginx's document root, for comparing served files byte for byte
#   MORVEL_SCRIPT_PORT   the scripted server on 127.0.0.1 (and [::1] when available)
#
# Whether a peer listens on [::1] too is recorded by its start script (see peer_ipv6()).

peer_port <- function(var) {
  value <- Sys.getenv(var, "")
  if (!nzchar(value)) {
    return(NA_integer_)
  }
  port <- suppressWarnings(as.integer(value))
  if (is.na(port) || port <= 0L || port > 65535L) {
    stop(sprintf("%s is not a port number: %s", var, value))
  }
  port
}

peers_available <- function() {
  !is.na(peer_port("MORVEL_NGINX_PORT")) && !is.na(peer_port("MORVEL_SCRIPT_PORT"))
}

skip_if_no_peers <- function() {
  if (!peers_available()) {
    testthat::skip("loopback peers are not running (set MORVEL_NGINX_PORT and MORVEL_SCRIPT_PORT)")
  }
  invisible(TRUE)
}

# The scripted server alone, for tests that need nothing else.
skip_if_no_script_server <- function() {
  if (is.na(peer_port("MORVEL_SCRIPT_PORT"))) {
    testthat::skip("the scripted server is not running (set MORVEL_SCRIPT_PORT)")
  }
  invisible(TRUE)
}

peer_url <- function(var, path, host) {
  port <- peer_port(var)
  if (is.na(port)) {
    stop(sprintf("%s is not set: the loopback peers are not running", var))
  }
  if (!startsWith(path, "/")) {
    path <- paste0("/", path)
  }
  sprintf("http://%s:%d%s", host, port, path)
}

# host may be "127.0.0.1" (the default), "[::1]" or "localhost" (loopback: ::1, 127.0.0.1 or both,
# as the machine's hosts file has it).
peer_nginx_url <- function(path = "/", host = "127.0.0.1") {
  peer_url("MORVEL_NGINX_PORT", path, host)
}

peer_script_url <- function(path = "/", host = "127.0.0.1") {
  peer_url("MORVEL_SCRIPT_PORT", path, host)
}

# The scripted server's count of the connections that carried track=<key> (tools/peers/
# script_server.py, /conn-count): c(open = , closed = ). A key of its own per test keeps other
# users of the server out of the count; the question itself goes on an untracked connection.
peer_conn_count <- function(key) {
  body <- rawToChar(c_perform(peer_script_url(paste0("/conn-count", peer_query(key = key))))$body)
  counts <- regmatches(body, regexec("^open (-?[0-9]+) closed ([0-9]+)\n$", body))[[1]]
  if (length(counts) != 3L) {
    stop(sprintf("the scripted server's /conn-count answered %s", encodeString(body, quote = "\"")))
  }
  c(open = as.numeric(counts[2]), closed = as.numeric(counts[3]))
}

# peer_conn_count() once it equals `want`, or as it is after `seconds`: the server counts a
# connection closed only when its thread has seen the end, a moment after the client let go.
peer_conn_count_settled <- function(key, want, seconds = 5) {
  deadline <- proc.time()[["elapsed"]] + seconds
  repeat {
    got <- peer_conn_count(key)
    if (identical(got, want) || proc.time()[["elapsed"]] > deadline) {
      return(got)
    }
    Sys.sleep(0.02)
  }
}

# Whether the peer at the port in `var` also listens on [::1]: TRUE or FALSE as its start script
# recorded it in MORVEL_PEERS_DIR/<prefix>.ipv6 ("yes" or "no", tools/peers/peer_lib.sh), e.g.
# peer_ipv6("nginx", "MORVEL_NGINX_PORT") or peer_ipv6("script", "MORVEL_SCRIPT_PORT"). NA when
# nothing is recorded, or when the record is of another instance (MORVEL_PEERS_DIR/<prefix>.port
# names another port than `var`).
peer_ipv6 <- function(prefix, var) {
  record <- peer_dir_file(paste0(prefix, ".ipv6"))
  if (is.na(record) || !file.exists(record)) {
    return(NA)
  }
  if (!identical(peer_port_file(paste0(prefix, ".port")), peer_port(var))) {
    return(NA)
  }
  answer <- readLines(record, n = 1L, warn = FALSE)
  if (!identical(answer, "yes") && !identical(answer, "no")) {
    stop(sprintf("%s holds neither \"yes\" nor \"no\"", record))
  }
  identical(answer, "yes")
}

# The scripted TLS server (tools/peers/tls_script.py in its http.test behaviour) on 127.0.0.1,
# at MORVEL_TLS_HTTP_PORT: the path picks the body's framing and whether a close_notify ends it.
# Its certificate is certs.sh's "good" one, so peer_tls_ca() verifies it.
skip_if_no_tls_script <- function() {
  if (is.na(peer_port("MORVEL_TLS_HTTP_PORT"))) {
    testthat::skip("the scripted TLS server is not running (set MORVEL_TLS_HTTP_PORT)")
  }
  invisible(TRUE)
}

peer_tls_script_url <- function(path = "/") {
  sub("^http:", "https:", peer_url("MORVEL_TLS_HTTP_PORT", path, "127.0.0.1"))
}

# A file of nginx's document root, e.g. peer_nginx_file("big.bin").
peer_nginx_file <- function(name) {
  root <- Sys.getenv("MORVEL_NGINX_ROOT", "")
  if (!nzchar(root)) {
    stop("MORVEL_NGINX_ROOT is not set: the loopback peers are not running")
  }
  file.path(root, name)
}

# Query parameters for the scripted server, percent-encoded (so "+" and "&" survive).
peer_query <- function(...) {
  args <- list(...)
  if (length(args) == 0L) {
    return("")
  }
  enc <- function(x) utils::URLencode(as.character(x), reserved = TRUE)
  paste0("?", paste(enc(names(args)), vapply(args, enc, character(1)), sep = "=", collapse = "&"))
}

# The fields of a request, named: the 22 of C_mv_perform's arguments in their order, then the
# named-only ones, with the values the tests use unless given; headers is a named character
# vector (or NULL) that gives header_names and header_values, which can also be given as they are.
perform_fields <- function(url, method = "GET", headers = NULL, body = NULL, timeout_ms = 10000,
                           max_redirects = 10, verify = TRUE, max_body_bytes = 0,
                           user_agent = NULL, decompress = TRUE, pool = NULL,
                           download_path = NULL, body_callback = NULL, proxy = FALSE, tls = NULL,
                           trace = FALSE, secret_names = NULL, http_version = NULL,
                           stream = FALSE, body_function = NULL, stream_timeout_ms = 0,
                           connect_timeout_ms = 0, idle_timeout_ms = 0,
                           header_names = NULL, header_values = NULL, cookies = NULL,
                           digest_auth = NULL, verbose = NULL) {
  if (!is.null(headers)) {
    header_names <- names(headers)
    if (is.null(header_names)) {
      header_names <- rep("", length(headers))
    }
    header_values <- as.character(unname(headers))
  }
  list(method = method, url = url, header_names = header_names, header_values = header_values,
       body = body, timeout_ms = timeout_ms, max_redirects = max_redirects, verify = verify,
       max_body_bytes = max_body_bytes, user_agent = user_agent, decompress = decompress,
       pool = pool, download_path = download_path, body_callback = body_callback, proxy = proxy,
       tls = tls, trace = trace, secret_names = secret_names, http_version = http_version,
       stream = stream, body_function = body_function, stream_timeout_ms = stream_timeout_ms,
       connect_timeout_ms = connect_timeout_ms, idle_timeout_ms = idle_timeout_ms,
       cookies = cookies, digest_auth = digest_auth, verbose = verbose)
}

# C_mv_perform with the fields of perform_fields() as its 22 positional arguments: the one place
# the tests call it.
c_perform <- function(url, ...) {
  fields <- unname(perform_fields(url, ...))[seq_len(22L)]
  do.call(.Call, c(list(morvel:::C_mv_perform), fields))
}

# C_mv_perform_request with the same fields as one named list.
c_perform_request <- function(url, ...) {
  .Call(morvel:::C_mv_perform_request, perform_fields(url, ...))
}

# The Accept-Encoding field sent by default: every coding the build decodes except deflate.
accept_encoding_field <- function() {
  codings <- strsplit(morvel::mv_build_info()$compression, ", ", fixed = TRUE)[[1]]
  paste("Accept-Encoding:", paste(setdiff(codings, "deflate"), collapse = ", "))
}

# HTTPS and proxy peers. The test command starts nginx's TLS servers (tools/peers/nginx.sh, with
# certificates from tools/peers/certs.sh), two tinyproxy instances (tools/peers/tinyproxy.sh)
# and the scripted proxy (tools/peers/proxy_script.sh), all writing into one directory, and
# exports it:
#
#   MORVEL_PEERS_DIR     the directory holding nginx-tls.ports (name=port lines), certs/,
#                        tinyproxy.port, tinyproxy-auth.port and proxy_script.port
#
# Without it (or without those files) the tests that need these peers are skipped.

peer_dir_file <- function(...) {
  dir <- Sys.getenv("MORVEL_PEERS_DIR", "")
  if (!nzchar(dir)) {
    return(NA_character_)
  }
  file.path(dir, ...)
}

# The port in a one-line port file of MORVEL_PEERS_DIR, or NA when it is not there.
peer_port_file <- function(name) {
  path <- peer_dir_file(name)
  if (is.na(path) || !file.exists(path)) {
    return(NA_integer_)
  }
  port <- suppressWarnings(as.integer(readLines(path, n = 1L, warn = FALSE)))
  if (length(port) != 1L || is.na(port) || port <= 0L || port > 65535L) {
    stop(sprintf("%s does not hold a port number", path))
  }
  port
}

# Named integer vector of the TLS ports (names as in tools/peers/nginx.sh: "good", "expired",
# "not-yet-valid", "other-host", "self-signed", "cn-only", "ip-not-in-san", "client-auth-eku",
# "unknown-ca", "tls12", "tls13", "h2", "h2c", "mtls"); empty when the TLS peers are not running.
peer_tls_ports <- function() {
  path <- peer_dir_file("nginx-tls.ports")
  if (is.na(path) || !file.exists(path)) {
    return(stats::setNames(integer(0), character(0)))
  }
  lines <- readLines(path, warn = FALSE)
  lines <- lines[nzchar(lines)]
  parts <- strsplit(lines, "=", fixed = TRUE)
  stats::setNames(as.integer(vapply(parts, `[`, "", 2L)), vapply(parts, `[`, "", 1L))
}

tls_peers_available <- function() {
  ca <- peer_dir_file("certs", "ca.pem")
  length(peer_tls_ports()) > 0L && !is.na(ca) && file.exists(ca)
}

skip_if_no_tls_peers <- function() {
  if (!tls_peers_available()) {
    testthat::skip("TLS peers are not running (set MORVEL_PEERS_DIR; see tools/test.sh)")
  }
  invisible(TRUE)
}

proxy_peers_available <- function() {
  !is.na(peer_port_file("tinyproxy.port")) && !is.na(peer_port_file("tinyproxy-auth.port")) &&
    !is.na(peer_port_file("proxy_script.port"))
}

skip_if_no_proxy_peers <- function() {
  if (!proxy_peers_available()) {
    testthat::skip("proxy peers are not running (set MORVEL_PEERS_DIR; see tools/test.sh)")
  }
  invisible(TRUE)
}

# https://<host>:<port><path> for a certificate kind of peer_tls_ports(). host may be
# "localhost" (the default; resolves to ::1 first, and only "good" listens on [::1]),
# "127.0.0.1" or "[::1]". The kind "h2c" is cleartext HTTP/2 by prior knowledge and gets http://.
peer_tls_url <- function(kind = "good", path = "/", host = "localhost") {
  ports <- peer_tls_ports()
  if (length(ports) == 0L) {
    stop("MORVEL_PEERS_DIR has no nginx-tls.ports: the TLS peers are not running")
  }
  if (!kind %in% names(ports)) {
    stop(sprintf("no TLS peer of kind '%s' (known: %s)", kind,
                 paste(names(ports), collapse = ", ")))
  }
  if (!startsWith(path, "/")) {
    path <- paste0("/", path)
  }
  scheme <- if (identical(kind, "h2c")) "http" else "https"
  sprintf("%s://%s:%d%s", scheme, host, ports[[kind]], path)
}

peer_tls_file <- function(name) {
  path <- peer_dir_file("certs", name)
  if (is.na(path) || !file.exists(path)) {
    stop(sprintf("certificate file %s is missing: the TLS peers are not running", name))
  }
  path
}

# The test CA bundle that verifies every CA-signed kind (for the `ca_file` TLS option).
peer_tls_ca <- function() {
  peer_tls_file("ca.pem")
}

# The CA that signed the "unknown-ca" kind; no peer trusts it unless a test adds it.
peer_tls_unknown_ca <- function() {
  peer_tls_file("untrusted-ca.pem")
}

# The leaf certificate a kind's server sends (PEM), e.g. for trusting the self-signed one.
peer_tls_cert <- function(kind = "good") {
  if (kind %in% c("tls12", "tls13", "h2")) {
    kind <- "good"
  }
  peer_tls_file(paste0(kind, ".pem"))
}

# The public-key pin of a kind's leaf: "sha256//" and the base64 SHA-256 of its
# SubjectPublicKeyInfo.
peer_tls_pin <- function(kind = "good") {
  if (kind %in% c("tls12", "tls13", "h2")) {
    kind <- "good"
  }
  readLines(peer_tls_file(paste0(kind, ".pin")), n = 1L, warn = FALSE)
}

# The Basic credentials that the "tinyproxy-auth" proxy demands. tinyproxy accepts only letters,
# digits, "-", "." and "_" in them; credentials with reserved characters are checked against the
# scripted proxy, which echoes what it received (see tools/peers/proxy_script.py).
peer_proxy_credentials <- function() {
  list(user = "proxyuser", password = "Proxy-Pass.word_9")
}

# Proxy URL for "tinyproxy" (no credentials), "tinyproxy-auth" (credentials in the URL; with
# credentials = FALSE without them, to provoke 407), or "script" (the scripted proxy, whose
# behaviour the target host chooses). user and password, when given, replace the credentials and
# are written into the URL as they are (percent-encode them yourself to test decoding).
peer_proxy_url <- function(kind = c("tinyproxy", "tinyproxy-auth", "script"), credentials = TRUE,
                           user = NULL, password = NULL) {
  kind <- match.arg(kind)
  file <- switch(kind,
    "tinyproxy" = "tinyproxy.port",
    "tinyproxy-auth" = "tinyproxy-auth.port",
    "script" = "proxy_script.port"
  )
  port <- peer_port_file(file)
  if (is.na(port)) {
    stop(sprintf("MORVEL_PEERS_DIR has no %s: the proxy peers are not running", file))
  }
  if (is.null(user) && identical(kind, "tinyproxy-auth") && isTRUE(credentials)) {
    cred <- peer_proxy_credentials()
    user <- cred$user
    password <- cred$password
  }
  userinfo <- ""
  if (!is.null(user)) {
    userinfo <- if (is.null(password)) paste0(user, "@") else paste0(user, ":", password, "@")
  }
  sprintf("http://%s127.0.0.1:%d", userinfo, port)
}

# What the scripted proxy last received, as raw bytes: "connect" for the last CONNECT request
# head, "request" for the last proxied request head of any kind. Asked of the proxy directly.
peer_proxy_last <- function(what = c("connect", "request")) {
  what <- match.arg(what)
  port <- peer_port_file("proxy_script.port")
  if (is.na(port)) {
    stop("MORVEL_PEERS_DIR has no proxy_script.port: the proxy peers are not running")
  }
  con <- socketConnection("127.0.0.1", port, blocking = TRUE, open = "r+b", timeout = 10)
  on.exit(close(con))
  request <- sprintf("GET /last-%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", what)
  writeBin(charToRaw(request), con)
  # The proxy closes after answering, so the reply is everything up to end of file.
  reply <- raw(0)
  repeat {
    chunk <- readBin(con, "raw", 65536L)
    if (length(chunk) == 0L) break
    reply <- c(reply, chunk)
  }
  head_end <- grepRaw("\r\n\r\n", reply, fixed = TRUE)
  if (length(head_end) == 0L) {
    stop("the scripted proxy did not answer")
  }
  body_start <- head_end + 4L
  if (body_start > length(reply)) {
    return(raw(0))
  }
  reply[body_start:length(reply)]
}

# Base64 of a string without a package dependency, for checking Basic credentials.
jsonlite_free_base64 <- function(text) {
  alphabet <- c(LETTERS, letters, 0:9, "+", "/")
  bytes <- as.integer(charToRaw(text))
  pad <- (3 - length(bytes) %% 3) %% 3
  bytes <- c(bytes, rep(0L, pad))
  out <- character(0)
  for (i in seq(1, length(bytes), by = 3)) {
    n <- bytes[i] * 65536 + bytes[i + 1] * 256 + bytes[i + 2]
    out <- c(out, alphabet[(n %/% 262144) %% 64 + 1], alphabet[(n %/% 4096) %% 64 + 1],
             alphabet[(n %/% 64) %% 64 + 1], alphabet[n %% 64 + 1])
  }
  if (pad > 0) out[(length(out) - pad + 1):length(out)] <- "="
  paste(out, collapse = "")
}

# HTTP/2 peers and connection pools. The test command also starts nghttpd
# (tools/peers/nghttpd.sh: TLS with ALPN h2, and cleartext HTTP/2 by prior knowledge) and the
# scripted HTTP/2 server (tools/peers/h2_script.sh, with its small keep-alive HTTP/1.1 server),
# writing into MORVEL_PEERS_DIR:
#
#   nghttpd-tls.port, nghttpd-h2c.port   nghttpd; its document root is nghttpd-root/
#   h2_script.port                       the scripted HTTP/2 server (prior knowledge)
#   h2_script_h1.port                    its HTTP/1.1 server for connections it gives up
#
# nginx's HTTP/2 ports are the kinds "h2" (TLS) and "h2c" (prior knowledge) of peer_tls_ports().

nghttpd_available <- function() {
  ca <- peer_dir_file("certs", "ca.pem")
  !is.na(peer_port_file("nghttpd-tls.port")) && !is.na(peer_port_file("nghttpd-h2c.port")) &&
    !is.na(ca) && file.exists(ca)
}

skip_if_no_nghttpd <- function() {
  if (!nghttpd_available()) {
    testthat::skip("nghttpd is not running (set MORVEL_PEERS_DIR; see tools/test.sh)")
  }
  invisible(TRUE)
}

# "tls" gives https://, "h2c" (cleartext HTTP/2, needs http_version = "required") http://. nghttpd
# listens on 127.0.0.1 only; its certificate is the "good" one, so "localhost" works over TLS too.
peer_nghttpd_url <- function(kind = c("tls", "h2c"), path = "/", host = "127.0.0.1") {
  kind <- match.arg(kind)
  port <- peer_port_file(paste0("nghttpd-", kind, ".port"))
  if (is.na(port)) {
    stop(sprintf("MORVEL_PEERS_DIR has no nghttpd-%s.port: nghttpd is not running", kind))
  }
  if (!startsWith(path, "/")) {
    path <- paste0("/", path)
  }
  sprintf("%s://%s:%d%s", if (kind == "tls") "https" else "http", host, port, path)
}

# A file of nghttpd's document root, e.g. peer_nghttpd_file("big.bin").
peer_nghttpd_file <- function(name) {
  path <- peer_dir_file("nghttpd-root", name)
  if (is.na(path) || !file.exists(path)) {
    stop(sprintf("nghttpd file %s is missing: nghttpd is not running", name))
  }
  path
}

h2_script_available <- function() {
  !is.na(peer_port_file("h2_script.port")) && !is.na(peer_port_file("h2_script_h1.port"))
}

skip_if_no_h2_script <- function() {
  if (!h2_script_available()) {
    testthat::skip("the scripted HTTP/2 server is not running (set MORVEL_PEERS_DIR; see tools/test.sh)")
  }
  invisible(TRUE)
}

# http://127.0.0.1:<port><path> of the scripted HTTP/2 server (prior knowledge: pass
# http_version = "required"), or with h1 = TRUE of its keep-alive HTTP/1.1 server.
peer_h2_script_url <- function(path = "/", h1 = FALSE) {
  file <- if (isTRUE(h1)) "h2_script_h1.port" else "h2_script.port"
  port <- peer_port_file(file)
  if (is.na(port)) {
    stop(sprintf("MORVEL_PEERS_DIR has no %s: the scripted HTTP/2 server is not running", file))
  }
  if (!startsWith(path, "/")) {
    path <- paste0("/", path)
  }
  sprintf("http://127.0.0.1:%d%s", port, path)
}

# A connection pool handle; 0 (or less) keeps a setting's default.
c_pool_new <- function(max_idle = 0, max_per_host = 0, idle_timeout_ms = 0, keepalive_time_ms = 0,
                     keepalive_timeout_ms = 0) {
  .Call(morvel:::C_mv_pool_new, max_idle, max_per_host, idle_timeout_ms, keepalive_time_ms,
        keepalive_timeout_ms)
}

# The nine counters of a pool as a named double vector (NULL for an unusable handle).
c_pool_stats <- function(pool) {
  .Call(morvel:::C_mv_pool_stats, pool)
}

# The MD5 of a raw vector, through a temporary file (base R has no digest of memory).
raw_md5 <- function(bytes) {
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(bytes, path)
  unname(tools::md5sum(path))
}

# A header value of a result's "headers" or "trailers" vector by case-insensitive name; NA when
# it is not there.
header_value <- function(fields, name) {
  i <- which(tolower(names(fields)) == tolower(name))
  if (length(i) == 0L) NA_character_ else unname(fields[[i[1]]])
}

# Elapsed seconds of evaluating expr, with its value or condition: list(value, error, seconds).
timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- NULL
  error <- tryCatch({
    value <- expr
    NULL
  }, error = function(e) e)
  list(value = value, error = error, seconds = proc.time()[["elapsed"]] - t0)
}

# A SOCKS5 proxy URL of the microsocks peers (tools/peers/socks.sh): "open" or "auth" (which
# takes user "socksuser", password "Socks-Pass_7"); NA when they are not running.
peer_socks_port <- function(kind = c("open", "auth")) {
  kind <- match.arg(kind)
  peer_port_file(if (kind == "open") "socks.port" else "socks-auth.port")
}

skip_if_no_socks_peers <- function() {
  if (is.na(peer_socks_port("open")) || is.na(peer_socks_port("auth"))) {
    testthat::skip("SOCKS5 peers are not running (set MORVEL_PEERS_DIR; see tools/test.sh)")
  }
  invisible(TRUE)
}
