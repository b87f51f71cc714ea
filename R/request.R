# The request builder: every function takes a request first and returns the changed request, so
# requests compose with the pipe. Nothing reaches the network until mv_perform(); mv_call_args()
# is the one place that turns a request into the named list C_mv_perform_request takes.

#' Build an HTTP request
#'
#' `mv_request()` starts a request for `url`; the other builders change one aspect of it and
#' return the changed request, so they compose with the pipe. Nothing is sent until
#' [mv_perform()].
#'
#' Argument errors are conditions of class `mv_argument_error` (see [morvel_conditions]) whose
#' message names the function and the argument, e.g. "mv_timeout(): `total` must be a single
#' number >= 0.001".
#'
#' Printing a request, or `str()` of it, shows what will be sent with every secret redacted: the
#' credentials of the URL, secret query parameters, secret headers (such as `Authorization`) and
#' the secret fields of a form body. Other bodies are described, not shown. The request's own
#' fields (`req$url`, `req$headers`, `req$proxy`, a form's `req$body`) hold the redacted forms as
#' well; what is sent is kept in a sealed store that every way of looking at it, `dput()` and
#' `str(unclass(req))` included, shows only as `<sealed>`.
#'
#' @param url The URL, a single string.
#' @return An object of class `mv_request`.
#' @examples
#' req <- mv_request("https://example.org/search") |>
#'   mv_url_query(q = "r http client", page = 2) |>
#'   mv_headers(Accept = "application/json", Authorization = "Bearer not-shown") |>
#'   mv_timeout(10) |>
#'   mv_max_response_bytes(1e6)
#' req
#'
#' # A form body, and a secret of your own: both are redacted in print.
#' mv_request("https://example.org/login?sig=not-shown") |>
#'   mv_secrets(params = "sig") |>
#'   mv_body_form(user = "ann", password = "not-shown")
#'
#' # Path segments are encoded one by one ("/" in one is data); several values of a
#' # parameter go as `.multi` says.
#' mv_request("https://example.org/api") |>
#'   mv_url_path("users", "ann/b") |>
#'   mv_url_query(id = c(1, 2), .multi = "explode")
#'
#' # Mistakes are caught where they are made.
#' tryCatch(mv_timeout(req, -1), mv_argument_error = function(e) conditionMessage(e))
#' @export
mv_request <- function(url) {
  check_string(url, "url")
  req <- structure(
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
      retry = NULL,
      sealed = NULL
    ),
    class = "mv_request"
  )
  seal_request(req)
}

# Sets what the request sends (those of url, headers, proxy and body given; the others stay) into
# its sealed store, and the visible fields of those names to their redacted forms by the request's
# secret names. Called with none, it redacts again, after the secret names changed.
seal_request <- function(req, ...) {
  # The list is changed unclassed, which spares each assignment its method lookup: requests are
  # built on every call.
  r <- unclass(req)
  real <- unseal(r)
  if (is.null(real)) real <- list(url = r$url, headers = r$headers, proxy = r$proxy, body = r$body)
  changes <- list(...)
  if (length(changes) > 0L) real[names(changes)] <- changes
  form <- identical(r$body_kind, "form") && !is.null(real$body)
  r[c("sealed", "url", "headers", "proxy", "body")] <- list(
    seal(real),
    redact_url(real$url, r$secret_params),
    redact_headers(real$headers, r$secret_headers),
    if (is.character(real$proxy)) redact_url(real$proxy, NULL) else real$proxy,
    if (form) charToRaw(redact_form(real$body, r$secret_params)) else real$body
  )
  oldClass(r) <- "mv_request"
  r
}

# The header fields sent: the user's, plus the body's Content-Type unless the user set one;
# headers are the sealed ones, or the request's redacted ones for display.
request_headers <- function(req, headers = req$headers) {
  if (!is.null(req$body_type) && !("content-type" %in% tolower(names(headers)))) {
    headers <- c(headers, "Content-Type" = req$body_type)
  }
  headers
}

# A body on disk or from a function goes in the body function field: a function, or for a file
# or a form the list the library reads from disk itself (see body_parts_input.h), with the
# upload's progress function when there is one.
body_function_of <- function(req, upload_progress = NULL) {
  switch(req$body_kind %||% "",
    file = list(file = req$body_source, progress = upload_progress),
    multipart = c(sealed_field(req, "form"), list(progress = upload_progress)),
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
# C_mv_perform's arguments; the library reads the request's fields (see request_object.h). The pool is the request's own or the session's default; download is a
# path or NULL; body_callback, a function, takes the body piece by piece instead; stream leaves
# the body on the connection for C_mv_stream_read, and stream_timeout (seconds, NULL for the
# library's default) bounds each wait of a read from it.
mv_call_args <- function(req, download = NULL, stream = FALSE, stream_timeout = NULL,
                         body_callback = NULL, upload_progress = NULL) {
  check_request(req)
  req <- sign_request(req)
  pool <- .subset2(req, "pool")
  if (is.null(pool)) pool <- mv_default_pool()
  .Call(C_mv_call_args, req, .subset2(pool, "handle"),
        if (is.null(download)) NULL else path.expand(download), stream, stream_timeout,
        body_callback,
        if (is.null(.subset2(req, "body_kind"))) NULL else body_function_of(req, upload_progress))
}
