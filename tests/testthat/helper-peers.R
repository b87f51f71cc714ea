# Loopback peers for the request tests. The test command (tools/test.sh) starts nginx
# (tools/peers/nginx.sh) and the scripted server (tools/peers/script_server.sh) and exports their
# ports; a developer running testthat alone without them gets skips instead of failures.
#
#   MORVEL_NGINX_PORT    nginx on 127.0.0.1 and [::1]
#   MORVEL_NGINX_ROOT    nginx's document root, for comparing served files byte for byte
#   MORVEL_SCRIPT_PORT   the scripted server on 127.0.0.1 (and [::1] when available)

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

# host may be "127.0.0.1" (the default), "[::1]" or "localhost" (which resolves to ::1 first).
peer_nginx_url <- function(path = "/", host = "127.0.0.1") {
  peer_url("MORVEL_NGINX_PORT", path, host)
}

peer_script_url <- function(path = "/", host = "127.0.0.1") {
  peer_url("MORVEL_SCRIPT_PORT", path, host)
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

# C_mv_perform with its 22 positional arguments in call order; headers is a named character
# vector (or NULL).
mv_perform <- function(url, method = "GET", headers = NULL, body = NULL, timeout_ms = 10000,
                       max_redirects = 10, verify = TRUE, max_body_bytes = 0, user_agent = NULL,
                       decompress = TRUE, pool = NULL, download_path = NULL, body_callback = NULL,
                       proxy = FALSE, tls = NULL, trace = FALSE, secret_names = NULL,
                       http_version = NULL, stream = FALSE, body_function = NULL,
                       stream_timeout_ms = 0) {
  header_names <- NULL
  header_values <- NULL
  if (!is.null(headers)) {
    header_names <- names(headers)
    if (is.null(header_names)) {
      header_names <- rep("", length(headers))
    }
    header_values <- as.character(unname(headers))
  }
  .Call(morvel:::C_mv_perform, method, url, header_names, header_values, body, timeout_ms,
        max_redirects, verify, max_body_bytes, user_agent, decompress, pool, download_path,
        body_callback, proxy, tls, trace, secret_names, http_version, stream, body_function,
        stream_timeout_ms)
}
