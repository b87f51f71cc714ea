# Lists of responses, as mv_perform_iterative() and mv_perform_parallel() return them: responses
# mixed with the conditions of failed requests (and, from a parallel batch that ended early, NULL
# for requests that never finished).

#' Work with a list of responses
#'
#' `mv_resps_successes()` keeps the responses of a list such as [mv_perform_iterative()] and
#' [mv_perform_parallel()] return, `mv_resps_failures()` the conditions of the requests that
#' failed. A response with an error status is a success here unless the request asked for status
#' errors with [mv_error_on_status()], which makes it a condition. `NULL` elements (requests of a
#' parallel batch that never finished) are in neither.
#'
#' `mv_resps_data()` applies `resp_data` to every response of the list (conditions and `NULL`
#' elements are passed over) and combines the results: atomic vectors are concatenated with
#' [c()], data frames bound by rows with [rbind()], lists concatenated into one list; results of
#' mixed kinds come back as a list with one element per response. `NULL` and empty results (an
#' empty page) are dropped.
#'
#' @param resps A list of responses and conditions.
#' @param resp_data A function of a response that returns its data, e.g.
#'   `function(resp) mv_resp_json(resp)$items`.
#' @return `mv_resps_successes()`, `mv_resps_failures()`: a list. `mv_resps_data()`: the combined
#'   data.
#' @examples
#' json <- c("Content-Type" = "application/json")
#' resps <- list(mv_response(200, json, '{"items": [{"id": 1}, {"id": 2}]}'),
#'               mv_response(200, json, '{"items": [{"id": 3}]}'))
#' mv_resps_data(resps, function(resp) mv_resp_json(resp)$items)
#' mv_resps_data(resps, function(resp) mv_resp_json(resp)$items$id)
#'
#' # With on_error = "return" the last element may be the condition of a failure.
#' out <- c(resps, list(simpleError("page 3 failed")))
#' length(mv_resps_successes(out))
#' vapply(mv_resps_failures(out), conditionMessage, "")
#' @export
mv_resps_successes <- function(resps) {
  check_resps(resps)
  resps[vapply(resps, inherits, TRUE, "mv_response")]
}

#' @rdname mv_resps_successes
#' @export
mv_resps_failures <- function(resps) {
  check_resps(resps)
  resps[vapply(resps, inherits, TRUE, "condition")]
}

#' @rdname mv_resps_successes
#' @export
mv_resps_data <- function(resps, resp_data) {
  check_resps(resps)
  if (!is.function(resp_data)) arg_error("resp_data", "a function of a response")
  call <- sys.call()
  data <- lapply(mv_resps_successes(resps), resp_data)
  data <- data[!vapply(data, is.null, TRUE)]
  if (length(data) == 0L) return(NULL)
  # An empty page reads as list() or character(0) even where the others give data frames: it
  # adds nothing, and must not turn the whole result into a list of pages.
  empty <- vapply(data, function(x) !is.data.frame(x) && length(x) == 0L, TRUE)
  if (all(empty)) return(data[[1L]])
  data <- data[!empty]
  if (all(vapply(data, is.data.frame, TRUE))) {
    return(tryCatch(do.call(rbind, unname(data)), error = function(e) {
      arg_stop("resp_data", sprintf(paste0("the data frames that `resp_data` returned cannot be ",
                                           "bound by rows: %s"), conditionMessage(e)), call)
    }))
  }
  if (all(vapply(data, is.atomic, TRUE)) || all(vapply(data, is_plain_list, TRUE))) {
    return(do.call(c, unname(data)))
  }
  data
}

is_plain_list <- function(x) is.list(x) && !is.object(x)

check_resps <- function(resps, call = sys.call(-1)) {
  ok <- is.list(resps) && !is.object(resps) &&
    all(vapply(resps, function(x) is.null(x) || inherits(x, c("mv_response", "condition")), TRUE))
  if (!ok) arg_error("resps", "a list of responses and conditions", call)
}
