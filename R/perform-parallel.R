# Many requests at once. The library runs them all on one engine, on this thread: each request is
# a resumable routine of its own, and one wait covers every connection in flight, so a slow
# server holds up only its own requests. As each request ends the library calls back here, where
# the request's own rules apply: its retries (requeued after their wait, which holds up no other
# request), its status errors, and what `on_error` says about the batch.

#' Perform many requests at once
#'
#' Sends every request of `reqs` and returns their responses in the same order. At most
#' `max_active` run at once. Requests to one host share the connections of their pool: over
#' HTTP/1.1 each connection carries one request at a time, up to the pool's connections per host
#' (`max_per_host` of [mv_pool_new()]); over HTTP/2 the first connection to an origin is made
#' alone, and the others then open streams on it, up to the server's limit of concurrent streams.
#' A request that the server refused unprocessed (an HTTP/2 `REFUSED_STREAM`, or a GOAWAY that
#' did not include it) is sent again on another connection when its body can be sent again.
#' Each request keeps everything of its own: its limits and deadlines, redirects, decoding, body,
#' trace, [mv_retry()] and [mv_error_on_status()]. A retry waits without holding up the other
#' requests.
#'
#' An interrupt stops the whole batch at once: every request is cancelled, no partial download is
#' left, the connection pool stays usable, and an `mv_interrupted_error` is signalled.
#'
#' @param reqs A list of requests made by [mv_request()].
#' @param max_active How many requests may run at once (at most 512).
#' @param on_error What a failed request (a condition, or an error status under
#'   [mv_error_on_status()]) does to the batch. `"stop"`, the default: the batch ends and the
#'   failure is signalled. `"return"`: the batch ends, and the list is returned with the
#'   failure's condition in its place and `NULL` for every request that had not finished.
#'   `"continue"`: every request runs, and each failure's condition takes its place in the list.
#' @param progress Whether to show a progress bar counting finished requests (never when the
#'   option `morvel.progress` is `FALSE`).
#' @param paths `NULL`, or one file path per request: each body is written to its own file as it
#'   arrives, never kept in memory, under the rules of `download` in [mv_perform()].
#' @return A list as long as `reqs`, of `mv_response` objects, and of conditions or `NULL` as
#'   `on_error` says.
#' @examples
#' \dontrun{
#' reqs <- lapply(1:20, function(i) mv_request(paste0("https://example.org/item/", i)))
#' resps <- mv_perform_parallel(reqs, max_active = 6)
#' vapply(resps, mv_resp_status, integer(1))
#' }
#' # Nothing listens on port 1 of the local machine: with "continue", each failure's condition
#' # takes its place in the list.
#' reqs <- list(mv_request("http://127.0.0.1:1/a") |> mv_timeout(5),
#'              mv_request("http://127.0.0.1:1/b") |> mv_timeout(5))
#' out <- mv_perform_parallel(reqs, on_error = "continue", progress = FALSE)
#' vapply(out, function(x) class(x)[1], character(1))
#' @export
mv_perform_parallel <- function(reqs, max_active = 10, on_error = c("stop", "return", "continue"),
                                progress = interactive(), paths = NULL) {
  if (!is.list(reqs) || inherits(reqs, "mv_request")) {
    arg_error("reqs", "a list of requests made by mv_request()")
  }
  for (i in seq_along(reqs)) check_request(reqs[[i]], arg = sprintf("reqs[[%d]]", i))
  # A batch mostly shares a few pools: each one is looked at once.
  checked <- list()
  for (i in seq_along(reqs)) {
    pool <- .subset2(reqs[[i]], "pool")
    if (is.null(pool) || any(vapply(checked, identical, TRUE, pool))) next
    check_request_pool(reqs[[i]], arg = sprintf("reqs[[%d]]", i))
    checked[[length(checked) + 1L]] <- pool
  }
  check_number(max_active, "max_active", min = 1)
  on_error <- check_choice(on_error, c("stop", "return", "continue"), "on_error")
  check_flag(progress, "progress")
  if (!is.null(paths)) {
    if (!is.character(paths) || length(paths) != length(reqs) || anyNA(paths)) {
      arg_error("paths", "NULL or a character vector with one path per request")
    }
    if (anyDuplicated(path.expand(paths))) {
      arg_stop("paths", "`paths` must not name one file twice", sys.call())
    }
  }
  n <- length(reqs)
  if (n == 0L) return(list())
  if (!is.null(the$mock)) return(mock_perform_parallel(reqs, max_active, on_error, progress, paths))
  bar <- NULL
  if (progress && !isFALSE(getOption("morvel.progress"))) {
    bar <- cli::cli_progress_bar(name = "Requests", total = n, .envir = environment())
    on.exit(cli::cli_progress_done(id = bar), add = TRUE)
  }

  path_of <- function(i) if (is.null(paths)) NULL else paths[[i]]
  args_of <- function(i) {
    args <- mv_call_args(reqs[[i]], download = path_of(i))
    # The requests run side by side: each line of a verbose one says which request it is.
    if (!is.null(args$verbose)) args$verbose$prefix <- sprintf("[%d] ", i)
    args
  }

  tries <- rep(1L, n)
  # The requests of a batch are queued together, and max_seconds counts from then.
  started <- Sys.time()
  failure <- NULL
  # The results live in an environment: a superassignment into a list would copy the whole list
  # for every request that ends.
  results <- new.env(parent = emptyenv())
  on_done <- function(i, result) {
    outcome <- attempt_outcome(reqs[[i]], result, tries[[i]], path_of(i), started)
    if (!is.na(outcome$delay)) {
      tries[[i]] <<- tries[[i]] + 1L
      return(list(delay = max(outcome$delay, throttle_reserve(reqs[[i]])), request = args_of(i)))
    }
    assign(as.character(i), outcome$value, envir = results)
    last_exchange_begin(reqs[[i]])
    last_exchange_end(if (outcome$failed) outcome$value$response else outcome$value)
    if (!is.null(bar)) cli::cli_progress_update(id = bar)
    if (outcome$failed && on_error != "continue") {
      failure <<- outcome$value
      return(FALSE)
    }
    NULL
  }
  # Each throttled request takes its turn now and starts no sooner; turns a batch that ended early
  # did not use are given back.
  delays <- vapply(reqs, throttle_reserve, 0)
  on.exit(if (length(ls(results)) < n) throttle_release(reqs), add = TRUE)
  .Call(C_mv_perform_parallel, lapply(seq_len(n), args_of), as.integer(max_active), on_done,
        if (any(delays > 0)) delays else NULL)
  if (!is.null(failure) && on_error == "stop") stop(failure)
  out <- mget(as.character(seq_len(n)), envir = results, ifnotfound = list(NULL))
  names(out) <- NULL
  out
}
