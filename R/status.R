# HTTP status errors: a response whose status is 400 or more can be turned into a classed
# condition, either on request (mv_check_status()) or for every response of a request that asked
# for it (mv_error_on_status()). The classes come from the library's own table (codes 22 and 23),
# so one handler for "mv_error" catches transport failures and status errors alike.

#' Turn error statuses into R errors
#'
#' By default [mv_perform()] returns every response, whatever its status. After
#' `mv_error_on_status()` it calls `mv_check_status()` on the final response (after redirects
#' and any retries of [mv_retry()]), so a 4xx or 5xx status becomes an error.
#'
#' `mv_check_status()` returns a response whose status is below 400 unchanged. A 4xx status
#' signals a condition of class `mv_http_client_error`, a 5xx status one of class
#' `mv_http_server_error`; both inherit from `mv_http_status_error`, `mv_error` and
#' `morvel_error`. The message names the status, its reason phrase, the method and the final
#' URL, with secret query parameters redacted, e.g. `"HTTP 404 Not Found: GET
#' https://example.org/missing"`. The condition carries the fields `code` (22 for a client
#' error, 23 for a server error), `status`, `method`, `url` (redacted), `phase` (`"none"`),
#' `native_source` (`""`), `native_code` (`0`) and `response`, the whole response, so a handler
#' can still read its headers and body.
#'
#' @param req A request made by [mv_request()].
#' @param error `TRUE` to signal status errors, `FALSE` to return every response.
#' @return `mv_error_on_status()`: the changed request.
#' @examples
#' req <- mv_request("https://example.org/missing") |> mv_error_on_status()
#' req
#' # A mock's 404 (see with_mv_mock()) raises as a server's would.
#' with_mv_mock(function(req) mv_response(404, body = "not here"), tryCatch(
#'   mv_perform(req),
#'   mv_http_client_error = function(e) mv_resp_status(e$response)
#' ))
#' @export
mv_error_on_status <- function(req, error = TRUE) {
  check_request(req)
  check_flag(error, "error")
  req$error_on_status <- error
  req
}

#' @rdname mv_error_on_status
#' @param resp A response from [mv_perform()].
#' @return `mv_check_status()`: `resp`, invisibly, when its status is below 400; otherwise it
#'   signals an error.
#' @export
mv_check_status <- function(resp) {
  check_response(resp)
  condition <- status_condition(resp)
  if (is.null(condition)) return(invisible(resp))
  stop(condition)
}

# The condition of an error status (4xx or 5xx), or NULL for any other response.
status_condition <- function(resp) {
  status <- resp$status
  if (status < 400L) return(NULL)
  code <- if (status < 500L) 22L else 23L
  method <- resp$method %||% "GET"
  url <- redact_url(resp$url %||% resp$request_url, resp$secret_params)
  reason <- status_reason(status)
  label <- if (is.na(reason)) sprintf("HTTP %d", status) else sprintf("HTTP %d %s", status, reason)
  structure(
    class = .Call(C_mv_condition_classes, code),
    list(
      message = sprintf("%s: %s %s", label, method, url),
      call = NULL,
      code = code,
      status = status,
      method = method,
      url = url,
      phase = "none",
      native_source = "",
      native_code = 0L,
      response = resp
    )
  )
}

# Reason phrases of the error statuses: RFC 9110 section 15.5 and 15.6, plus those that
# RFC 6585 section 3 to 6 adds. Servers may send any phrase (RFC 9112 section 4), so messages use
# these rather than the one received.
status_reasons <- c(
  "400" = "Bad Request",
  "401" = "Unauthorized",
  "402" = "Payment Required",
  "403" = "Forbidden",
  "404" = "Not Found",
  "405" = "Method Not Allowed",
  "406" = "Not Acceptable",
  "407" = "Proxy Authentication Required",
  "408" = "Request Timeout",
  "409" = "Conflict",
  "410" = "Gone",
  "411" = "Length Required",
  "412" = "Precondition Failed",
  "413" = "Content Too Large",
  "414" = "URI Too Long",
  "415" = "Unsupported Media Type",
  "416" = "Range Not Satisfiable",
  "417" = "Expectation Failed",
  "421" = "Misdirected Request",
  "422" = "Unprocessable Content",
  "426" = "Upgrade Required",
  "428" = "Precondition Required",
  "429" = "Too Many Requests",
  "431" = "Request Header Fields Too Large",
  "500" = "Internal Server Error",
  "501" = "Not Implemented",
  "502" = "Bad Gateway",
  "503" = "Service Unavailable",
  "504" = "Gateway Timeout",
  "505" = "HTTP Version Not Supported",
  "511" = "Network Authentication Required"
)

# The reason phrase of a status, or NA for one without a registered phrase.
status_reason <- function(status) {
  unname(status_reasons[as.character(status)])
}
