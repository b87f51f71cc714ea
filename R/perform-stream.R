# Performing a request with its body handed to an R function piece by piece as it arrives,
# instead of being kept in the response.

#' Perform a request, passing the body to a callback
#'
#' Sends the request like [mv_perform()], but hands the response body to `callback` piece by
#' piece as it arrives instead of keeping it: each piece is a raw vector of the decoded body (see
#' [mv_decompress()]), in order, so the pieces concatenate to the whole body. The callback returns
#' `FALSE` to stop the transfer early; any other value (`TRUE`, `NULL`, ...) lets it go on. A
#' stopped transfer is not a failure: the response is returned, and its connection is not reused.
#'
#' The body has no size limit unless the request sets one with [mv_max_response_bytes()]. An R
#' error inside the callback ends the request and comes out of `mv_perform_stream()` unchanged. With
#' [mv_error_on_status()], a 4xx or 5xx status is signalled once the transfer has ended (the
#' callback has then seen the error body). The request is sent once: [mv_retry()] does not apply,
#' since the callback may already have taken part of the body. To read a body in pieces at your
#' own pace instead, see [mv_stream_open()].
#'
#' @param req A request made by [mv_request()].
#' @param callback A function of one argument, a raw vector, called with each piece of the body.
#' @return An object of class `mv_response` (see [mv_perform()]) with an empty body.
#' @examples
#' # Count the bytes instead of keeping them.
#' n <- 0
#' count <- function(piece) {
#'   n <<- n + length(piece)
#'   TRUE
#' }
#' # A mock's body (see with_mv_mock()) comes in pieces as a server's would.
#' with_mv_mock(function(req) mv_response(200, body = as.raw(rep(1, 1e5))), {
#'   resp <- mv_perform_stream(mv_request("https://example.org/"), count)
#' })
#' n
#' # A port on the local machine where nothing listens: the request fails before any piece.
#' e <- tryCatch(mv_perform_stream(mv_request("http://127.0.0.1:1/"), count),
#'               mv_error = function(e) e)
#' class(e)
#' \dontrun{
#' resp <- mv_perform_stream(mv_request("https://example.org/"), count)
#' mv_resp_status(resp)
#' n
#' }
#' @export
mv_perform_stream <- function(req, callback) {
  check_request(req)
  check_request_pool(req)
  if (!is.function(callback)) arg_error("callback", "a function of one argument")
  resp <- if (is.null(the$mock)) NULL else mock_perform_stream(req, callback)
  if (is.null(resp)) resp <- perform_once(req, body_callback = callback)
  resp$attempts <- 1L
  if (isTRUE(req$error_on_status)) mv_check_status(resp)
  resp
}
