# The last request and response of the session, for looking at what just happened. Every perform
# records them as it goes (in `the`), at the cost of an assignment or two.

#' The last request and response
#'
#' `mv_last_request()` returns the last request performed in this session, by any way of
#' performing: [mv_perform()], the request of [mv_perform_parallel()] that finished last,
#' [mv_perform_promise()], [mv_perform_stream()] and [mv_stream_open()], mocked ones (see
#' [with_mv_mock()]) included. It is the request as it was sent: after [mv_retry()], the last
#' attempt's; for a stored response that [mv_cache()] revalidated, the conditional request.
#' `mv_last_response()` returns the response it received, or `NULL` when it received none (it
#' failed, or is still in flight). A response that [mv_error_on_status()] turned into an error
#' is still the last response. For a stream it is the response head.
#'
#' Both print, and show in `str()`, with every secret redacted, like any request and response.
#'
#' @return `mv_last_request()`: a request, or `NULL` before the first. `mv_last_response()`: a
#'   response, or `NULL`.
#' @examples
#' with_mv_mock(function(req) mv_response(404), {
#'   tryCatch(mv_perform(mv_request("https://api.example/items/7") |> mv_error_on_status()),
#'            mv_http_client_error = function(e) NULL)
#' })
#' mv_last_request()
#' mv_resp_status(mv_last_response())
#' @export
mv_last_request <- function() {
  req <- the$last_request
  # mv_perform() records what it is given before it looks at it, for speed: an argument it then
  # refused is no request.
  if (inherits(req, "mv_request")) req else NULL
}

#' @rdname mv_last_request
#' @export
mv_last_response <- function() {
  if (!inherits(the$last_request, "mv_request")) return(NULL)
  the$last_response
}
