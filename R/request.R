# The request builder: every function takes a request first and returns the changed request, so
# requests compose with the pipe. Nothing reaches the network until mv_perform(); mv_call_args()
# is the one place that turns a request into the named list C_mv_perform_request takes.

#' Build an HTTP request
#'
#' `mv_request()` starts a request for `url`; the other builders change one aspect of it and
#' return the changed request, so they compose with the pipe. Nothing is sent until
#' [mv_perform()].
#'
#' @param url The URL, a single string.
#' @return An object of class `mv_request`.
#' @export
mv_request <- function(url) {
  check_string(url, "url")
  structure(
    list(
      url = url,
      method = NULL,
      headers = structure(character(0), names = character(0)),
      body = NULL,
      body_type = NULL,
      body_kind = NULL,
      body_source = NULL,
      timeout = NULL,
      redirects = 10L,
      verify = TRUE,
      body_limit = NULL,
      user_agent = NULL,
      decompress = TRUE,
      proxy = NULL,
      tls = NULL,
      http_version = "auto",
      secret_params = NULL,
      secret_headers = NULL,
      trace = FALSE,
      pool = NULL,
      error_on_status = FALSE,
      retry = NULL
    ),
    class = "mv_request"
  )
}

# ---- argument checks: each error names the argument it is about ----

arg_error <- function(arg, what) {
  stop(sprintf("`%s` must be %s", arg, what), call. = FALSE)
}

check_request <- function(req, arg = "req") {
  if (!inherits(req, "mv_request")) arg_error(arg, "a request made by mv_request()")
}

check_string <- function(x, arg) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) arg_error(arg, "a single non-NA string")
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) arg_error(arg, "TRUE or FALSE")
}

check_number <- function(x, arg, min = 0) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x < min) {
    arg_error(arg, sprintf("a single number >= %s", format(min)))
  }
}

# Character vectors of names (secret parameters or headers): NULL or non-NA strings.
check_names_or_null <- function(x, arg) {
  if (!is.null(x) && (!is.character(x) || anyNA(x))) {
    arg_error(arg, "NULL or a character vector without NA")
  }
}

# Named ... arguments as a list; every one must have a non-empty name.
named_dots <- function(..., arg = "...") {
  values <- list(...)
  if (length(values) == 0L) return(values)
  nms <- names(values)
  if (is.null(nms) || any(!nzchar(nms)) || anyNA(nms)) {
    arg_error(arg, "named arguments")
  }
  values
}

# Percent-encoding of query and form components (RFC 3986 section 2.1): everything outside the
# unreserved set is encoded, so "&", "=", "+" and "/" survive as data.
url_encode <- function(x) {
  vapply(enc2utf8(as.character(x)), utils::URLencode, character(1), reserved = TRUE,
         USE.NAMES = FALSE)
}

# A scalar value of a query or form field: a single non-NA string, number or flag.
check_field_value <- function(value, name, arg) {
  if (!(is.character(value) || is.numeric(value) || is.logical(value)) ||
      length(value) != 1L || is.na(value)) {
    arg_error(sprintf("%s$%s", arg, name), "a single non-NA string, number or logical")
  }
}

encode_pairs <- function(values, arg) {
  values <- values[!vapply(values, is.null, logical(1))]
  if (length(values) == 0L) return(character(0))
  for (nm in names(values)) check_field_value(values[[nm]], nm, arg)
  text <- vapply(values, function(v) {
    if (is.numeric(v)) format(v, scientific = FALSE, trim = TRUE, digits = 15) else as.character(v)
  }, character(1))
  paste(url_encode(names(values)), url_encode(text), sep = "=")
}

# ---- the URL and the method ----

#' @describeIn mv_request Append query parameters: named values, percent-encoded; `NULL` values
#'   are dropped. Parameters already in the URL are kept.
#' @param req A request.
#' @param ... Named values (for headers, named strings).
#' @export
mv_url_query <- function(req, ...) {
  check_request(req)
  pairs <- encode_pairs(named_dots(..., arg = "..."), "...")
  if (length(pairs) == 0L) return(req)
  url <- req$url
  fragment <- ""
  hash <- regexpr("#", url, fixed = TRUE)
  if (hash > 0L) {
    fragment <- substring(url, hash)
    url <- substring(url, 1L, hash - 1L)
  }
  sep <- if (!grepl("?", url, fixed = TRUE)) "?" else if (grepl("[?&]$", url)) "" else "&"
  req$url <- paste0(url, sep, paste(pairs, collapse = "&"), fragment)
  req
}

#' @describeIn mv_request Set the method, e.g. `"POST"`; by default `"GET"`, or `"POST"` when
#'   there is a body.
#' @param method An HTTP method token.
#' @export
mv_method <- function(req, method) {
  check_request(req)
  check_string(method, "method")
  # RFC 9110 section 9.1: a method is a token.
  if (!grepl("^[!#$%&'*+.^_`|~0-9A-Za-z-]+$", method)) arg_error("method", "an HTTP token")
  req$method <- method
  req
}

# ---- headers ----

#' @describeIn mv_request Add headers; a later value replaces an earlier one of the same name
#'   (compared case-insensitively). A `NULL` value removes the header.
#' @export
mv_headers <- function(req, ...) {
  check_request(req)
  values <- named_dots(..., arg = "...")
  for (nm in names(values)) {
    value <- values[[nm]]
    keep <- tolower(names(req$headers)) != tolower(nm)
    if (is.null(value)) {
      req$headers <- req$headers[keep]
      next
    }
    if (!is.character(value) || length(value) != 1L || is.na(value)) {
      arg_error(sprintf("...$%s", nm), "a single non-NA string")
    }
    req$headers <- c(req$headers[keep], structure(value, names = nm))
  }
  req
}

#' @describeIn mv_request Set the User-Agent header the library sends.
#' @param ua A single string.
#' @export
mv_user_agent <- function(req, ua) {
  check_request(req)
  check_string(ua, "ua")
  req$user_agent <- ua
  req
}

# ---- bodies ----

set_body <- function(req, bytes, type, kind, source = NULL) {
  req$body <- bytes
  req$body_type <- type
  req$body_kind <- kind
  req$body_source <- source
  req
}

#' @describeIn mv_request Send raw bytes as the body, with an optional Content-Type.
#' @param raw A raw vector.
#' @param type The Content-Type, or `NULL` to send none (unless set with [mv_headers()]).
#' @export
mv_body_raw <- function(req, raw, type = NULL) {
  check_request(req)
  if (!is.raw(raw)) arg_error("raw", "a raw vector")
  if (!is.null(type)) check_string(type, "type")
  set_body(req, raw, type, "raw")
}

#' @describeIn mv_request Send text as the body, encoded as UTF-8.
#' @param text A single string.
#' @export
mv_body_text <- function(req, text, type = "text/plain; charset=utf-8") {
  check_request(req)
  check_string(text, "text")
  if (!is.null(type)) check_string(type, "type")
  set_body(req, charToRaw(enc2utf8(text)), type, "text")
}

#' @describeIn mv_request Send named values as an `application/x-www-form-urlencoded` body;
#'   names and values are percent-encoded and `NULL` values dropped.
#' @export
mv_body_form <- function(req, ...) {
  check_request(req)
  pairs <- encode_pairs(named_dots(..., arg = "..."), "...")
  set_body(req, charToRaw(paste(pairs, collapse = "&")), "application/x-www-form-urlencoded",
           "form")
}

#' @describeIn mv_request Send `data` as a JSON body, converted by [jsonlite::toJSON()]. Vectors
#'   of length 1 become scalars (`auto_unbox`); numbers keep all their digits; `NULL` and `NA`
#'   become `null`.
#' @param data An R object that jsonlite can convert.
#' @param auto_unbox Whether vectors of length 1 become JSON scalars.
#' @param json_args Further arguments to [jsonlite::toJSON()], a named list.
#' @export
mv_body_json <- function(req, data, auto_unbox = TRUE, json_args = list(),
                         type = "application/json") {
  check_request(req)
  check_flag(auto_unbox, "auto_unbox")
  if (!is.list(json_args)) arg_error("json_args", "a named list")
  if (!is.null(type)) check_string(type, "type")
  args <- utils::modifyList(list(x = data, auto_unbox = auto_unbox, digits = NA, null = "null",
                                 na = "null"), json_args)
  text <- tryCatch(do.call(jsonlite::toJSON, args), error = function(e) {
    stop(sprintf("`data` cannot be converted to JSON: %s", conditionMessage(e)), call. = FALSE)
  })
  set_body(req, charToRaw(enc2utf8(as.character(text))), type, "json")
}

#' @describeIn mv_request Send the contents of a file as the body. The file is read in pieces
#'   while the request is sent (never whole into memory), so the body goes chunked over HTTP/1.1
#'   (as DATA frames over HTTP/2). It is read afresh for every attempt of [mv_retry()]; a 307 or
#'   308 redirect, which would have to resend it, fails with `mv_body_not_replayable`.
#' @param path A readable file.
#' @export
mv_body_file <- function(req, path, type = "application/octet-stream") {
  check_request(req)
  check_string(path, "path")
  path <- path.expand(path)
  if (!file.exists(path) || dir.exists(path)) arg_error("path", "an existing file")
  if (file.access(path, 4L) != 0L) arg_error("path", "a readable file")
  if (!is.null(type)) check_string(type, "type")
  set_body(req, NULL, type, "file", source = path)
}

#' @describeIn mv_request Send a body produced piece by piece by `fn`, called with no arguments
#'   until it returns `NULL`; each call returns a raw vector (of any length; `raw(0)` means "not
#'   yet"). The body is sent chunked and cannot be sent twice: a 307 or 308 redirect fails with
#'   `mv_body_not_replayable` and a retry never repeats it once sending began.
#' @param fn A function of no arguments.
#' @export
mv_body_function <- function(req, fn, type = NULL) {
  check_request(req)
  if (!is.function(fn)) arg_error("fn", "a function of no arguments")
  if (!is.null(type)) check_string(type, "type")
  set_body(req, NULL, type, "function", source = fn)
}

# A body function over a file: 64 KiB pieces, NULL at the end. Its "close" attribute closes the
# file early, for a request that ended before the end of the body.
file_body_reader <- function(path) {
  state <- new.env(parent = emptyenv())
  state$con <- NULL
  state$done <- FALSE
  close_file <- function() {
    if (!is.null(state$con)) close(state$con)
    state$con <- NULL
    state$done <- TRUE
    invisible(NULL)
  }
  reader <- function() {
    if (state$done) return(NULL)
    if (is.null(state$con)) state$con <- file(path, open = "rb")
    piece <- readBin(state$con, "raw", 65536L)
    if (length(piece) == 0L) {
      close_file()
      return(NULL)
    }
    piece
  }
  attr(reader, "close") <- close_file
  reader
}

# Whether the body can be sent again (for retries): everything but a body function.
body_replayable <- function(req) {
  !identical(req$body_kind, "function")
}

# ---- limits and behaviour ----

#' @describeIn mv_request The whole request's time limit in seconds, redirects included.
#' @param seconds A positive number.
#' @export
mv_timeout <- function(req, seconds) {
  check_request(req)
  check_number(seconds, "seconds", min = 0.001)
  if (seconds * 1000 > .Machine$integer.max) arg_error("seconds", "at most 2147483 seconds")
  req$timeout <- seconds
  req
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

#' @describeIn mv_request The largest (decoded) response body accepted, in bytes.
#' @param bytes A number >= 1.
#' @export
mv_body_limit <- function(req, bytes) {
  check_request(req)
  check_number(bytes, "bytes", min = 1)
  req$body_limit <- bytes
  req
}

#' @describeIn mv_request Whether to decode gzip and deflate response bodies (on by default).
#' @param decompress `TRUE` or `FALSE`.
#' @export
mv_decompress <- function(req, decompress) {
  check_request(req)
  check_flag(decompress, "decompress")
  req$decompress <- decompress
  req
}

#' @describeIn mv_request A proxy URL, or `FALSE` for no proxy whatever the environment says.
#'   Without it the proxy environment variables apply.
#' @param proxy A proxy URL or `FALSE`.
#' @export
mv_proxy <- function(req, proxy) {
  check_request(req)
  if (!(identical(proxy, FALSE) || (is.character(proxy) && length(proxy) == 1L && !is.na(proxy)))) {
    arg_error("proxy", "a single proxy URL or FALSE")
  }
  req$proxy <- proxy
  req
}

#' @describeIn mv_request TLS settings (see the topic `morvel_tls`).
#' @param ca_file A CA bundle (PEM) that replaces the system's trust.
#' @param ca_extra A CA bundle (PEM) trusted in addition to the system's.
#' @param pins Public-key pins, each `"sha256//"` and a base64 SHA-256.
#' @param min_version The lowest TLS version: `"1.2"` or `"1.3"`.
#' @param revocation `TRUE` to ask for revocation checking of the server's chain (only where the
#'   TLS backend can do it; see [mv_build_info()]).
#' @export
mv_tls <- function(req, ca_file = NULL, ca_extra = NULL, pins = NULL, min_version = NULL,
                   revocation = NULL) {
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
  tls <- if (length(tls) == 0L) NULL else tls
  # What this build's TLS backend cannot honour is refused now rather than at the first request;
  # the library checks again when it connects.
  if (!is.null(tls)) .Call(C_mv_tls_check, tls, req$verify)
  req$tls <- tls
  req
}

#' @describeIn mv_request HTTP/2 preference: `"auto"` (by ALPN over TLS), `"required"`
#'   (HTTP/2 only; by prior knowledge over plain TCP) or `"off"` (HTTP/1.1 only).
#' @param version One of `"auto"`, `"required"`, `"off"`.
#' @export
mv_http_version <- function(req, version = c("auto", "required", "off")) {
  check_request(req)
  if (!is.character(version) || anyNA(version)) arg_error("version", "\"auto\", \"required\" or \"off\"")
  req$http_version <- tryCatch(
    match.arg(version, c("auto", "required", "off")),
    error = function(e) arg_error("version", "\"auto\", \"required\" or \"off\"")
  )
  req
}

#' @describeIn mv_request Extra names of query parameters and headers to treat as secret (in
#'   traces, errors and printing), in addition to the built-in ones.
#' @param params,headers Character vectors of names, or `NULL`.
#' @export
mv_secrets <- function(req, params = NULL, headers = NULL) {
  check_request(req)
  check_names_or_null(params, "params")
  check_names_or_null(headers, "headers")
  req$secret_params <- unique(c(req$secret_params, params))
  req$secret_headers <- unique(c(req$secret_headers, headers))
  req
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

# ---- serialisation ----

# The method sent: the one set, else POST when there is a body, else GET.
request_method <- function(req) {
  if (!is.null(req$method)) req$method else if (!is.null(req$body_kind)) "POST" else "GET"
}

# The header fields sent: the user's, plus the body's Content-Type unless the user set one.
request_headers <- function(req) {
  headers <- req$headers
  if (!is.null(req$body_type) && !("content-type" %in% tolower(names(headers)))) {
    headers <- c(headers, "Content-Type" = req$body_type)
  }
  headers
}

secret_names_of <- function(req) {
  list(req$secret_params, req$secret_headers)
}

# A body on disk or from a function goes through the body function; a file is opened afresh for
# every call.
body_function_of <- function(req) {
  switch(req$body_kind %||% "",
    file = file_body_reader(req$body_source),
    "function" = req$body_source,
    NULL
  )
}

# The request's limit, else none for a download, a stream or a body callback (the body goes to
# disk, or to the reader or the callback piece by piece), else the library's default (0, 16 MiB).
body_limit_of <- function(req, unbounded = FALSE) {
  if (!is.null(req$body_limit)) as.numeric(req$body_limit) else if (unbounded) Inf else 0
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# The request as the named list of C_mv_perform_request, one element per field, in the order of
# C_mv_perform's arguments. The pool is the request's own or the session's default; download is a
# path or NULL; body_callback, a function, takes the body piece by piece instead; stream leaves
# the body on the connection for C_mv_stream_read, and stream_timeout (seconds, NULL for the
# library's default) bounds each wait of a read from it.
mv_call_args <- function(req, download = NULL, stream = FALSE, stream_timeout = NULL,
                         body_callback = NULL) {
  check_request(req)
  # This runs for every request: fields are read from the unclassed list, which spares `$` its
  # method lookup, and the helpers are inlined where they are one line.
  r <- unclass(req)
  pool <- if (is.null(r$pool)) mv_default_pool() else r$pool
  headers <- if (is.null(r$body_type)) r$headers else request_headers(req)
  has_headers <- length(headers) > 0L
  list(
    method = if (!is.null(r$method)) r$method else if (!is.null(r$body_kind)) "POST" else "GET",
    url = r$url,
    header_names = if (has_headers) names(headers) else NULL,
    header_values = if (has_headers) unname(headers) else NULL,
    body = r$body,
    timeout_ms = if (is.null(r$timeout)) 0L else as.integer(round(r$timeout * 1000)),
    max_redirects = r$redirects,
    verify = r$verify,
    max_body_bytes = body_limit_of(r, unbounded = !is.null(download) || stream ||
                                     !is.null(body_callback)),
    user_agent = r$user_agent,
    decompress = r$decompress,
    pool = .subset2(pool, "handle"),
    download_path = if (is.null(download)) NULL else path.expand(download),
    body_callback = body_callback,
    proxy = r$proxy,
    tls = r$tls,
    trace = r$trace,
    secret_names = list(r$secret_params, r$secret_headers),
    http_version = if (identical(r$http_version, "auto")) NULL else r$http_version,
    stream = stream,
    body_function = if (is.null(r$body_kind)) NULL else body_function_of(r),
    stream_timeout_ms = if (is.null(stream_timeout)) 0L else as.integer(round(stream_timeout * 1000))
  )
}

# ---- printing ----

redact_url <- function(url, params) {
  .Call(C_mv_redact_url, url, params)
}

# Header values for display: those whose name is secret become "<redacted>".
redact_headers <- function(headers, extra) {
  if (length(headers) == 0L) return(headers)
  secret <- .Call(C_mv_is_secret_header, names(headers), extra)
  headers[secret] <- "<redacted>"
  headers
}

format_headers <- function(headers) {
  if (length(headers) == 0L) return(character(0))
  paste0("  ", names(headers), ": ", unname(headers))
}

#' @export
print.mv_request <- function(x, ...) {
  cat("<mv_request>\n")
  cat(request_method(x), " ", redact_url(x$url, x$secret_params), "\n", sep = "")
  headers <- redact_headers(request_headers(x), x$secret_headers)
  if (length(headers) > 0L) {
    cat("Headers:\n")
    cat(format_headers(headers), sep = "\n")
  }
  if (identical(x$body_kind, "file")) {
    cat(sprintf("Body: file %s\n", x$body_source))
  } else if (identical(x$body_kind, "function")) {
    cat("Body: from a function\n")
  } else if (!is.null(x$body)) {
    cat(sprintf("Body: %d bytes (%s)\n", length(x$body), x$body_kind))
    if (identical(x$body_kind, "form")) {
      cat("  ", .Call(C_mv_redact_form, rawToChar(x$body), x$secret_params), "\n", sep = "")
    }
  }
  options <- c(
    if (!is.null(x$timeout)) sprintf("timeout %gs", x$timeout),
    sprintf("redirects %d", x$redirects),
    if (!isTRUE(x$verify)) "verify off",
    if (!is.null(x$body_limit)) sprintf("body limit %s bytes", format(x$body_limit)),
    if (!isTRUE(x$decompress)) "decompress off",
    if (identical(x$proxy, FALSE)) "no proxy"
    else if (is.character(x$proxy)) paste("proxy", redact_url(x$proxy, NULL)),
    if (!is.null(x$tls)) paste("tls:", paste(names(x$tls), collapse = ", ")),
    if (!identical(x$http_version, "auto")) paste("http2", x$http_version),
    if (isTRUE(x$trace)) "trace",
    if (isTRUE(x$error_on_status)) "status errors",
    if (!is.null(x$retry)) sprintf("retry up to %d tries", as.integer(x$retry$max_tries)),
    if (!is.null(x$pool)) "own pool"
  )
  cat("Options: ", paste(options, collapse = "; "), "\n", sep = "")
  invisible(x)
}
