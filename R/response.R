# Performing a request and reading its response. A response is the native result list with the
# request's URL as given and the secret names it was made with, so that printing it redacts the
# same names the library redacted.

#' Perform a request
#'
#' Sends the request (following redirects as the request allows) and returns the final response.
#' Failures are conditions of class `mv_error` (see the condition classes of the package); a
#' response with any status, 4xx and 5xx included, is returned.
#'
#' @param req A request made by [mv_request()].
#' @param download A file path to write the body to, or `NULL` to keep it in memory. The file is
#'   replaced only by a complete 2xx response; a failed download leaves no partial file and keeps
#'   an existing one.
#' @return An object of class `mv_response`.
#' @export
mv_perform <- function(req, download = NULL) {
  check_request(req)
  if (!is.null(download)) check_string(download, "download")
  args <- mv_call_args(req, download = download)
  result <- do.call(.Call, c(list(C_mv_perform), unname(args)))
  result$request_url <- req$url
  result$secret_params <- req$secret_params
  result$secret_headers <- req$secret_headers
  result$download <- download
  structure(result, class = "mv_response")
}

check_response <- function(resp, arg = "resp") {
  if (!inherits(resp, "mv_response")) arg_error(arg, "a response returned by mv_perform()")
}

#' Read a response
#'
#' Accessors of a response from [mv_perform()].
#'
#' @param resp A response.
#' @return `mv_status()`: the status code (integer).
#' @export
mv_status <- function(resp) {
  check_response(resp)
  resp$status
}

#' @rdname mv_status
#' @param name A header name, compared case-insensitively.
#' @return `mv_header()`: the first value of the header, or `NA` when there is none.
#' @export
mv_header <- function(resp, name) {
  check_response(resp)
  check_string(name, "name")
  field_value(resp$headers, name)
}

field_value <- function(fields, name) {
  i <- which(tolower(names(fields)) == tolower(name))
  if (length(i) == 0L) NA_character_ else unname(fields[[i[1L]]])
}

#' @rdname mv_status
#' @return `mv_resp_headers()`: every header field in order, a named character vector.
#' @export
mv_resp_headers <- function(resp) {
  check_response(resp)
  resp$headers
}

#' @rdname mv_status
#' @return `mv_resp_trailers()`: the trailer fields (HTTP/1.1 chunked or HTTP/2), a named
#'   character vector, empty when there were none.
#' @export
mv_resp_trailers <- function(resp) {
  check_response(resp)
  resp$trailers
}

#' @rdname mv_status
#' @return `mv_resp_raw()`: the body as a raw vector (empty after a download).
#' @export
mv_resp_raw <- function(resp) {
  check_response(resp)
  resp$body
}

# The charset parameter of a Content-Type (RFC 9110 section 8.3.1), unquoted, or NA.
content_charset <- function(content_type) {
  if (is.na(content_type)) return(NA_character_)
  params <- strsplit(content_type, ";", fixed = TRUE)[[1L]][-1L]
  for (p in trimws(params)) {
    eq <- regexpr("=", p, fixed = TRUE)
    if (eq > 0L && tolower(trimws(substring(p, 1L, eq - 1L))) == "charset") {
      value <- trimws(substring(p, eq + 1L))
      value <- sub('^"(.*)"$', "\\1", value)
      if (nzchar(value)) return(value)
    }
  }
  NA_character_
}

#' @rdname mv_status
#' @param encoding The body's character encoding; `NULL` takes the charset of the Content-Type
#'   and UTF-8 when it names none.
#' @return `mv_resp_text()`: the body as a single string in UTF-8.
#' @export
mv_resp_text <- function(resp, encoding = NULL) {
  check_response(resp)
  if (is.null(encoding)) {
    encoding <- content_charset(field_value(resp$headers, "Content-Type"))
    if (is.na(encoding)) encoding <- "UTF-8"
  } else {
    check_string(encoding, "encoding")
  }
  text <- iconv(list(resp$body), from = encoding, to = "UTF-8")
  if (is.na(text)) {
    stop(sprintf("the body is not valid %s text (set `encoding`, or read it with mv_resp_raw())",
                 encoding), call. = FALSE)
  }
  enc2utf8(text)
}

#' @rdname mv_status
#' @return `mv_resp_url()`: the final URL, after redirects.
#' @export
mv_resp_url <- function(resp) {
  check_response(resp)
  resp$url
}

#' @rdname mv_status
#' @return `mv_resp_version()`: `"HTTP/1.1"`, `"HTTP/1.0"` or `"HTTP/2"`.
#' @export
mv_resp_version <- function(resp) {
  check_response(resp)
  if (identical(resp$http_major, 2L)) "HTTP/2" else sprintf("HTTP/%d.%d", resp$http_major, resp$http_minor)
}

#' @rdname mv_status
#' @return `mv_resp_timings()`: named numeric, milliseconds from the start of the request to the
#'   end of each phase (`dns`, `connect`, `tls`, `request_write`, `ttfb`, `response_read`,
#'   `total`); `NA` for a phase that did not happen (a reused connection has no `connect`).
#' @export
mv_resp_timings <- function(resp) {
  check_response(resp)
  timings <- resp$timings_ms
  timings[setdiff(names(timings), c("body_bytes_wire", "body_bytes_decoded"))]
}

#' @rdname mv_status
#' @return `mv_resp_trace()`: with tracing on (see [mv_trace()]), a data frame with one row per
#'   event (`event`, `at_ms`, `n`, `detail`; URLs in it are redacted) and the attribute
#'   `dropped`, the events that did not fit; `NULL` otherwise.
#' @export
mv_resp_trace <- function(resp) {
  check_response(resp)
  trace <- resp$trace
  if (is.null(trace)) return(NULL)
  df <- data.frame(event = trace$event, at_ms = trace$at_ms, n = trace$n, detail = trace$detail,
                   stringsAsFactors = FALSE)
  attr(df, "dropped") <- trace$dropped
  df
}

#' @export
print.mv_response <- function(x, ...) {
  cat("<mv_response>\n")
  cat(x$method, " ", redact_url(x$url, x$secret_params), "\n", sep = "")
  cat(sprintf("Status: %d (%s)\n", x$status, mv_resp_version(x)))
  if (x$redirects > 0L) cat(sprintf("Redirects: %d\n", x$redirects))
  if (!is.null(x$tls_version)) cat(sprintf("TLS: %s, %s\n", x$tls_version, x$tls_cipher))
  headers <- redact_headers(x$headers, x$secret_headers)
  if (length(headers) > 0L) {
    cat("Headers:\n")
    cat(format_headers(headers), sep = "\n")
  }
  if (!is.null(x$download)) {
    cat(sprintf("Body: written to %s\n", x$download))
  } else {
    cat(sprintf("Body: %d bytes\n", length(x$body)))
  }
  invisible(x)
}
