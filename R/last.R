# The last request and response of the session, for looking at what just happened. The library
# keeps them (src/binding/last_exchange.cpp): the one-call perform records them there at the cost
# of two stores, and the R paths through the two functions below.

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
mv_last_request <- function() .Call(C_mv_last_exchange, 0L)

#' @rdname mv_last_request
#' @export
mv_last_response <- function() .Call(C_mv_last_exchange, 1L)

# req is the last request, with no response yet.
last_exchange_begin <- function(req) invisible(.Call(C_mv_last_exchange_begin, req))

# resp (NULL for none) is the response of the last request.
last_exchange_end <- function(resp) invisible(.Call(C_mv_last_exchange_end, resp))
