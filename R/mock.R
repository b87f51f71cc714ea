# Responses made in R, for tests and examples that must run without a network.

#' Make a response without a request
#'
#' `mv_response()` builds a response object that every `mv_resp_*()` reader takes like one from
#' [mv_perform()]: the status, the header fields and the body are the ones given, the version is
#' HTTP/1.1, and nothing was timed or traced. It is what a mock returns (see [with_mv_mock()]),
#' and the way to try code that reads responses without a server.
#'
#' @param status The status code, a whole number from 100 to 999.
#' @param headers The header fields: a named character vector or list (`c("Content-Type" =
#'   "text/plain")`), or unnamed `"Name: value"` strings; `NULL` for none. A name may repeat.
#' @param body The body: a raw vector, or a string (sent as its UTF-8 bytes).
#' @param url The URL the response says it came from.
#' @param method The request method it answers.
#' @return A response (class `mv_response`).
#' @examples
#' resp <- mv_response(200, c("Content-Type" = "application/json"), '{"id": 7}')
#' mv_resp_status(resp)
#' mv_resp_json(resp)$id
#' mv_response(404, "Content-Type: text/plain", "not here")
#' @export
mv_response <- function(status = 200L, headers = NULL, body = raw(), url = "https://example.com/",
                        method = "GET") {
  if (!is.numeric(status) || length(status) != 1L || is.na(status) || status != round(status) ||
      status < 100 || status > 999) {
    arg_error("status", "one whole number from 100 to 999")
  }
  call <- sys.call()
  headers <- response_headers_arg(headers, call)
  if (is.character(body)) {
    if (length(body) != 1L || is.na(body)) arg_error("body", "a raw vector or one string")
    body <- charToRaw(enc2utf8(body))
  } else if (!is.raw(body)) {
    arg_error("body", "a raw vector or one string")
  }
  check_string(url, "url")
  check_string(method, "method")
  result <- list(status = as.integer(status), headers = headers, body = body, url = url,
                 tls_version = NULL, redirects = 0L, tls_cipher = NULL, remote_ip = NULL,
                 trust_backend = NULL, reused_connection = FALSE, proxy_used = FALSE,
                 http_minor = 1L, timings_ms = NULL, trace = NULL, http_major = 1L,
                 trailers = character(0), stream = NULL, method = toupper(method),
                 tls_resumed = FALSE)
  as_response(result, mv_request(url))
}

# Header fields given to mv_response() as a named character vector.
response_headers_arg <- function(headers, call) {
  if (is.null(headers)) return(stats::setNames(character(0), character(0)))
  if (is.list(headers)) {
    if (!all(vapply(headers, function(v) is.character(v) && length(v) == 1L && !is.na(v), TRUE))) {
      arg_error("headers", "a list of single strings", call)
    }
    headers <- unlist(headers)
  }
  if (!is.character(headers) || anyNA(headers)) {
    arg_error("headers", "a character vector or a list of strings", call)
  }
  if (length(headers) == 0L) return(stats::setNames(character(0), character(0)))
  nm <- names(headers)
  if (is.null(nm) || all(!nzchar(nm))) {
    colon <- regexpr(":", headers, fixed = TRUE)
    if (any(colon < 2L)) {
      arg_error("headers", "\"Name: value\" strings when it has no names", call)
    }
    nm <- substr(headers, 1L, colon - 1L)
    headers <- trimws(substring(headers, colon + 1L))
  } else if (any(!nzchar(nm))) {
    arg_error("headers", "named for every field or for none", call)
  }
  if (any(grepl("[^!#$%&'*+.^_`|~0-9A-Za-z-]", nm)) || any(grepl("[\r\n\001-\010\016-\037]", headers))) {
    arg_stop("headers", "`headers` holds a field name or value that HTTP does not allow", call)
  }
  stats::setNames(unname(headers), nm)
}
