# How a request is performed: its time limits, redirects, certificate checks, the largest response
# body, decoding, proxy, TLS, HTTP version, extra secret names, tracing and the pool. Each option
# is checked when it is set, so a mistake fails where it was made rather than at mv_perform().

#' Time limits of a request
#'
#' A request has three time limits, each of which fails it with an `mv_timeout_error` whose
#' message names the limit that expired (and whose `phase` says where it was):
#'
#' * `total`: the whole request, from the start to the last byte of the body, redirects and a
#'   download or a progress bar included. There is none unless you set one, so a large transfer
#'   that keeps receiving data is never cut short. A stream from [mv_stream_open()] counts its
#'   reads as part of the request.
#' * `connect`: each new connection, from name resolution through the TCP connect and a proxy
#'   tunnel to the TLS handshake; 10 seconds by default. A connection reused from the pool has no
#'   connect phase.
#' * `idle`: the longest time in which no byte is sent or received on the connection; 30 seconds
#'   by default. It ends a transfer that has stalled, however long the transfer has run.
#'
#' The limits apply alike with and without a progress bar ([mv_perform()]'s `progress`). With
#' [mv_retry()] every attempt has its own limits.
#'
#' @param req A request made by [mv_request()].
#' @param total,connect,idle Seconds (at least 0.001, at most 2147483), `Inf` for no limit, or
#'   `NULL` to leave the limit as it is. `total` is also the first argument after `req`, so
#'   `mv_timeout(req, 10)` sets the total deadline.
#' @param seconds The former name of `total`, still accepted.
#' @return The changed request.
#' @examples
#' req <- mv_request("https://example.org/big.bin")
#' # At most 5 minutes in all, 3 seconds to connect, and never 10 seconds without a byte.
#' mv_timeout(req, 300, connect = 3, idle = 10)
#' # Only the connect deadline; the defaults hold for the others.
#' mv_timeout(req, connect = 2)
#' # Without an idle limit (the total deadline then bounds a stalled transfer, if you set one).
#' mv_timeout(req, idle = Inf)
#'
#' # Nothing listens on port 1 of the local machine: refused at once, long before any limit.
#' tryCatch(mv_perform(mv_timeout(mv_request("http://127.0.0.1:1/"), 5)),
#'          mv_error = function(e) class(e)[[1]])
#' @export
mv_timeout <- function(req, total = NULL, connect = NULL, idle = NULL, seconds = NULL) {
  check_request(req)
  if (is.null(total)) total <- seconds
  # No total deadline is the default, so Inf is kept as the default is.
  total <- limit_value(total, "total", req$timeout)
  req["timeout"] <- list(if (identical(total, Inf)) NULL else total)
  # Kept only once set, so that a request without them looks as it always did.
  req$connect_timeout <- limit_value(connect, "connect", req$connect_timeout)
  req$idle_timeout <- limit_value(idle, "idle", req$idle_timeout)
  req
}

# A limit as kept in the request: NULL leaves the current one, Inf means none.
limit_value <- function(x, arg, current, call = sys.call(-1)) {
  if (is.null(x)) return(current)
  if (is.numeric(x) && length(x) == 1L && identical(as.numeric(x), Inf)) return(Inf)
  check_seconds(x, arg, call = call)
  x
}

# A limit in the milliseconds of the request fields: 0 for the library's default, NA for none.
limit_ms <- function(x) {
  if (is.null(x)) 0L else if (is.infinite(x)) NA_integer_ else as.integer(round(x * 1000))
}

#' @describeIn mv_request The most redirects to follow; 0 returns a redirect response as it is.
#' @param n A whole number >= 0.
#' @export
mv_redirects <- function(req, n) {
  check_request(req)
  check_number(n, "n", min = 0)
  if (n != trunc(n) || n > .Machine$integer.max) arg_error("n", "a whole number")
  req$redirects <- as.integer(n)
  req
}

#' @describeIn mv_request Whether to verify the server's TLS certificate (on by default).
#' @param verify `TRUE` or `FALSE`.
#' @export
mv_verify <- function(req, verify) {
  check_request(req)
  check_flag(verify, "verify")
  req$verify <- verify
  req
}

#' @describeIn mv_request The largest response body accepted, in bytes, after decoding: a
#'   longer one fails with `mv_body_limit_error`. Without it a response kept in memory may have
#'   16 MiB, and a download or a stream has no limit.
#' @param bytes A number >= 1.
#' @export
mv_max_response_bytes <- function(req, bytes) {
  check_request(req)
  check_number(bytes, "bytes", min = 1)
  req$body_limit <- bytes
  req
}

#' @describeIn mv_request The former name of `mv_max_response_bytes()`, kept as an alias: it
#'   limits the response body, not the request body.
#' @export
mv_body_limit <- mv_max_response_bytes

#' @describeIn mv_request Whether to decode gzip, deflate, br and zstd response bodies (on by
#'   default; br and zstd when the build has them, see [mv_build_info()]). Off, the request asks
#'   for `identity` and a body the server encodes anyway arrives as sent.
#' @param decompress `TRUE` or `FALSE`.
#' @export
mv_decompress <- function(req, decompress) {
  check_request(req)
  check_flag(decompress, "decompress")
  req$decompress <- decompress
  req
}

#' @describeIn mv_request A proxy URL, or `FALSE` for no proxy whatever the environment says.
#'   An `http://` proxy carries https through a CONNECT tunnel; an `https://` proxy does the same
#'   over TLS to the proxy (port 443 by default), which is verified as a server is, by the
#'   request's [mv_tls()] trust and [mv_verify()] (the pins and client certificate are the
#'   origin's only); a SOCKS5 proxy (`socks5://` or
#'   `socks5h://`, port 1080 by default) connects on for every scheme, and is always the one to
#'   resolve the request's host name (no name is looked up on this machine). Either may take a user
#'   name and password in the URL (`socks5h://user:pass@host`), which are never displayed.
#'   Without it the proxy environment variables apply: `https_proxy` for https URLs, `http_proxy`
#'   for http ones, then `all_proxy`, each in lower or upper case (but never `HTTP_PROXY`), with
#'   the exemptions of `no_proxy` (or `NO_PROXY`): a comma-separated list where `*` exempts every
#'   host, a name exempts itself and its subdomains (`example.org`, `.example.org`), `name:port`
#'   or `[v6]:port` only that port, an address only itself, and a range in CIDR form
#'   (`10.0.0.0/8`, `192.168.1.0/24`, `::1/128`, `[fd00::]/8`) every address in it on every port.
#'   Ranges match addresses written in the URL; names are not resolved to be matched.
#' @param proxy A proxy URL or `FALSE`.
#' @export
mv_proxy <- function(req, proxy) {
  check_request(req)
  if (!(identical(proxy, FALSE) || (is.character(proxy) && length(proxy) == 1L && !is.na(proxy)))) {
    arg_error("proxy", "a single proxy URL or FALSE")
  }
  seal_request(req, proxy = proxy)
}

#' @describeIn mv_request TLS settings (see the topic `morvel_tls`).
#' @param ca_file A CA bundle (PEM) that replaces the system's trust.
#' @param ca_extra A CA bundle (PEM) trusted in addition to the system's.
#' @param pins Public-key pins, each `"sha256//"` and a base64 SHA-256.
#' @param min_version The lowest TLS version: `"1.2"` or `"1.3"`.
#' @param revocation `TRUE` to ask for revocation checking of the server's chain (only where the
#'   TLS backend can do it; see [mv_build_info()]).
#' @param resume `FALSE` to make every new connection a full TLS handshake, neither offering nor
#'   keeping sessions for resumption (by default sessions are resumed within a pool).
#' @param client_cert A client certificate (PEM, with any intermediate certificates after it)
#'   presented to servers that ask for one (mutual TLS).
#' @param client_key The certificate's private key (PEM); `NULL` when it is in `client_cert`'s
#'   file.
#' @param key_password The key's passphrase, when it is encrypted. It is kept out of every
#'   display of the request, never traced, and never part of an error message.
#' @export
mv_tls <- function(req, ca_file = NULL, ca_extra = NULL, pins = NULL, min_version = NULL,
                   revocation = NULL, resume = NULL, client_cert = NULL, client_key = NULL,
                   key_password = NULL) {
  check_request(req)
  tls <- list()
  if (!is.null(ca_file)) {
    check_string(ca_file, "ca_file")
    tls$ca_file <- path.expand(ca_file)
  }
  if (!is.null(ca_extra)) {
    check_string(ca_extra, "ca_extra")
    tls$ca_extra <- path.expand(ca_extra)
  }
  if (!is.null(pins)) {
    if (!is.character(pins) || length(pins) == 0L || anyNA(pins)) {
      arg_error("pins", "a character vector of \"sha256//<base64>\" pins")
    }
    tls$pins <- pins
  }
  if (!is.null(min_version)) {
    version <- as.character(min_version)
    code <- c("1.2" = 12L, "1.3" = 13L, "12" = 12L, "13" = 13L)[version]
    if (length(version) != 1L || is.na(code)) arg_error("min_version", "\"1.2\" or \"1.3\"")
    tls$min_version <- unname(code)
  }
  if (!is.null(revocation)) {
    check_flag(revocation, "revocation")
    tls$revocation <- revocation
  }
  if (!is.null(resume)) {
    check_flag(resume, "resume")
    tls$resume <- resume
  }
  if (!is.null(client_cert)) {
    check_string(client_cert, "client_cert")
    tls$client_cert <- path.expand(client_cert)
  }
  if (!is.null(client_key)) {
    check_string(client_key, "client_key")
    if (is.null(client_cert)) {
      arg_stop("client_key", "`client_key` needs `client_cert`", sys.call())
    }
    tls$client_key <- path.expand(client_key)
  }
  if (!is.null(key_password)) {
    check_string(key_password, "key_password")
    if (is.null(client_cert)) {
      arg_stop("key_password", "`key_password` needs `client_cert`", sys.call())
    }
  }
  tls <- if (length(tls) == 0L) NULL else tls
  # What this build's TLS backend cannot honour is refused now rather than at the first request;
  # the library checks again when it connects.
  if (!is.null(tls)) .Call(C_mv_tls_check, tls, req$verify)
  req$tls <- tls
  # Every call replaces the TLS settings, the passphrase among them.
  seal_request(req, key_password = key_password)
}

http_versions <- c("auto", "required", "off")

#' @describeIn mv_request HTTP/2 preference: `"auto"` (by ALPN over TLS), `"required"`
#'   (HTTP/2 only; by prior knowledge over plain TCP) or `"off"` (HTTP/1.1 only).
#' @param version One of `"auto"`, `"required"`, `"off"`.
#' @export
mv_http_version <- function(req, version = c("auto", "required", "off")) {
  check_request(req)
  req$http_version <- check_choice(version, http_versions, "version")
  req
}

#' @describeIn mv_request Extra names of query parameters and headers to treat as secret (in
#'   traces, errors and printing), in addition to the built-in ones. The built-in header names
#'   include `Authorization`, `Proxy-Authorization`, `Cookie`, `Set-Cookie`, `X-Api-Key`,
#'   `Api-Key`, `X-Auth-Token`, `Private-Token`, `X-Goog-Api-Key` and `X-Amz-Security-Token`; the
#'   parameter names include `access_token`, `token`, `password`, `client_secret`, `key`, `sig`
#'   and the presigned-URL fields `X-Amz-Signature` and `X-Amz-Credential`. Names match whole, in
#'   any case, percent-encoded or not, and a bracketed name is secret when its base or a part in
#'   brackets is (`token[]`, `user[password]`). Secret `name=value` pairs are redacted in the
#'   query and also in the fragment (`#access_token=...`), the rest of the fragment is kept, and
#'   the user name and password of a URL or proxy are never shown, with or without a scheme.
#'   Redaction changes only what is shown: everything is sent as given. Over HTTP/2, header
#'   fields with a secret name (built in, or given here) are sent never-indexed, so no HPACK
#'   table keeps them.
#' @param params,headers Character vectors of names, or `NULL`.
#' @export
mv_secrets <- function(req, params = NULL, headers = NULL) {
  check_request(req)
  check_names_or_null(params, "params")
  check_names_or_null(headers, "headers")
  req$secret_params <- unique(c(req$secret_params, params))
  req$secret_headers <- unique(c(req$secret_headers, headers))
  seal_request(req)
}

#' @describeIn mv_request Record a trace of the request's events (see [mv_resp_trace()]).
#' @param trace `TRUE` or `FALSE`.
#' @export
mv_trace <- function(req, trace = TRUE) {
  check_request(req)
  check_flag(trace, "trace")
  req$trace <- trace
  req
}

#' @describeIn mv_request Use a connection pool made by [mv_pool_new()] instead of the
#'   session's default pool.
#' @param pool A pool from [mv_pool_new()].
#' @export
mv_pool <- function(req, pool) {
  check_request(req)
  check_pool(pool, "pool")
  req$pool <- pool
  req
}
