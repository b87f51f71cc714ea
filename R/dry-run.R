# Looking at a request before sending it. The head comes from the library's own head builder (the
# one the wire gets), so what is shown cannot drift from what is sent.

#' Show what a request would send
#'
#' `mv_dry_run()` prints the head that [mv_perform()] would send for the request's first hop, and
#' a summary of its body, without opening a connection or looking up a name. The head is built by
#' the same code that builds it for the wire, so it holds everything that goes out: the request
#' line, then every field in the order sent, the builders' fields together with the ones the
#' library adds itself (`Host`, `User-Agent`, `Accept`, `Accept-Encoding`, `Connection`, the
#' framing: `Content-Length` or `Transfer-Encoding: chunked`), the cookies of a jar
#' ([mv_cookies()]), the `Authorization` of [mv_auth_basic()] or [mv_auth_bearer()], and for
#' plain `http://` through an HTTP proxy the absolute URL on the request line and the proxy's
#' `Proxy-Authorization`.
#'
#' The head is shown in its HTTP/1.1 form. A request that goes over HTTP/2 carries the same
#' fields, with the method, scheme, authority (the `Host` value) and path as pseudo-header
#' fields and without `Connection` and `Transfer-Encoding`. Only the first hop is shown: the hops
#' of redirects depend on the responses. A body function ([mv_body_function()]) is not called
#' (its body goes chunked, of unknown length), a file is only measured, and a signing function
#' ([mv_auth_sign()]) is called, as it would be. The conditional fields that [mv_cache()] adds
#' from a stored response are not shown.
#'
#' @param req A request made by [mv_request()].
#' @param redact `TRUE` (the default) shows secret values (the credentials and secret query
#'   parameters of the URL, the values of secret fields such as `Authorization`, `Cookie` and
#'   `Proxy-Authorization`) as `<redacted>`, as printing a request does. `FALSE` shows them as
#'   they would be sent: the output and the returned list then hold your secrets.
#' @param quiet `TRUE` returns the list without printing.
#' @return Invisibly, a list of `method`, `url` (redacted when `redact` is `TRUE`), `target` (the
#'   request line's target), `headers` (a named character vector of the fields in the order sent,
#'   redacted when `redact` is `TRUE`) and `body`, a list of `kind` (`"none"`, `"raw"`, `"text"`,
#'   `"json"`, `"form"`, `"file"`, `"multipart"` or `"function"`), `type` (its Content-Type or
#'   `NA`), `length` (bytes sent, `NA` when unknown), `chunked` (`TRUE` for a body of unknown
#'   length), `path` (a file body's path, else `NA`) and `parts` (a multipart body's field names,
#'   else `NULL`).
#' @examples
#' req <- mv_request("https://api.example.org/items?page=2") |>
#'   mv_headers(Accept = "application/json") |>
#'   mv_auth_bearer("not-shown") |>
#'   mv_body_json(list(name = "widget", size = 3))
#' mv_dry_run(req)
#'
#' # The list tells a test exactly what would go out.
#' sent <- mv_dry_run(req, quiet = TRUE)
#' sent$headers[["Content-Length"]]
#'
#' # A body made by a function goes chunked; the function is not called.
#' mv_request("http://example.org/upload") |>
#'   mv_body_function(function() NULL) |>
#'   mv_dry_run()
#' @export
mv_dry_run <- function(req, redact = TRUE, quiet = FALSE) {
  check_request(req)
  check_flag(redact, "redact")
  check_flag(quiet, "quiet")
  args <- mv_call_args(req)
  head <- .Call(C_mv_dry_run, args)
  parsed <- parse_request_head(head)
  url <- sealed_field(req, "url")
  target <- parsed$target
  headers <- parsed$headers
  if (redact) {
    url <- redact_url(url, req$secret_params)
    target <- redact_url(target, req$secret_params)
    headers <- redact_headers(headers, req$secret_headers)
  }
  out <- list(method = parsed$method, url = url, target = target, headers = headers,
              body = dry_run_body(req, parsed$headers))
  if (!quiet) {
    cat(format_dry_run(out, parsed$version), sep = "\n")
  }
  invisible(out)
}

# The request line and fields of a serialized head (CRLF line ends, fields "Name: value").
parse_request_head <- function(head) {
  lines <- strsplit(rawToChar(head), "\r\n", fixed = TRUE)[[1L]]
  lines <- lines[nzchar(lines)]
  request_line <- strsplit(lines[[1L]], " ", fixed = TRUE)[[1L]]
  fields <- lines[-1L]
  colon <- regexpr(":", fields, fixed = TRUE)
  headers <- trimws(substring(fields, colon + 1L), which = "left")
  names(headers) <- substring(fields, 1L, colon - 1L)
  list(method = request_line[[1L]], target = request_line[[2L]], version = request_line[[3L]],
       headers = headers)
}

# What the body is, from the request and the fields its head frames it with.
dry_run_body <- function(req, headers) {
  kind <- req$body_kind %||% "none"
  length_field <- field_value(headers, "Content-Length")
  chunked <- !is.na(field_value(headers, "Transfer-Encoding"))
  form <- if (identical(kind, "multipart")) sealed_field(req, "form")
  list(kind = kind, type = field_value(headers, "Content-Type"),
       length = if (is.na(length_field)) NA_real_ else as.numeric(length_field),
       chunked = chunked,
       path = if (identical(kind, "file")) req$body_source else NA_character_,
       parts = if (!is.null(form)) vapply(form$fields, function(f) f$name, character(1)))
}

format_dry_run <- function(x, version) {
  b <- x$body
  size <- if (b$chunked) "chunked, length unknown"
          else if (!is.na(b$length)) sprintf("%s bytes", format(b$length, scientific = FALSE))
  type <- if (!is.na(b$type)) b$type
  what <- switch(b$kind,
    none = "none",
    file = sprintf("file %s", b$path),
    multipart = sprintf("multipart form, parts %s", paste(b$parts, collapse = ", ")),
    "function" = "from a function",
    b$kind
  )
  summary <- if (identical(b$kind, "none") && (is.na(b$length) || b$length == 0)) "Body: none"
             else paste0("Body: ", paste(c(what, size, type), collapse = ", "))
  c(paste(x$method, x$target, version), format_headers(x$headers, ""), "",
    summary)
}
