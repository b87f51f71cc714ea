# Page after page: each request is performed as mv_perform() would perform it, and the function
# the user gave decides from the response what the next request is. Nothing is sent in advance,
# so the loop holds at most one response in flight, and an early end never leaves work behind.

#' Perform a request page after page
#'
#' Performs `req`, then asks `next_req(resp, req)` for the request that fetches the next page,
#' given the response just received and the request that got it, and performs that one, until
#' `next_req` returns `NULL` or `max_reqs` requests have been made. Each request is performed as
#' [mv_perform()] performs it, with its own retries ([mv_retry()]), cache, throttle and status
#' rules ([mv_error_on_status()]). `next_req` is usually made by one of the helpers of
#' [mv_next_link()] for the common ways an API names its next page.
#'
#' When a request fails (a condition of the library, or an error status under
#' [mv_error_on_status()]), `on_error` decides: with `"stop"` the failure is signalled and the
#' responses so far are dropped; with `"return"` the responses so far are returned with the
#' failure's condition as the last element (see [mv_resps_successes()] to separate them). An
#' error of `next_req` itself, or a result that is neither a request nor `NULL`, is signalled
#' whatever `on_error` says.
#'
#' An interrupt stops at once, as in [mv_perform_parallel()]: the request in flight is cancelled,
#' the connection pool stays usable, and an `mv_interrupted_error` is signalled.
#'
#' @param req The first request, made by [mv_request()].
#' @param next_req A function of `resp` and `req` that returns the next request, or `NULL` to
#'   stop: [mv_next_link()], [mv_next_cursor()], [mv_next_offset()], or one of your own.
#' @param max_reqs The most requests to make (`Inf` for no limit).
#' @param on_error What a failed request does: `"stop"` (the default) signals the failure;
#'   `"return"` returns the responses so far with the failure's condition last.
#' @param progress Whether to show a progress bar counting the requests made (never when the
#'   option `morvel.progress` is `FALSE`). Its total is `max_reqs`, or the number of pages when
#'   `next_req` comes to know it (as [mv_next_offset()] does with `resp_pages`).
#' @return A list of `mv_response` objects in the order they were received; with
#'   `on_error = "return"` the last element may be a condition instead.
#' @examples
#' # An API of three pages, each linking to the next, answered by a mock so that no server is
#' # needed; a real server is paged the same way.
#' pages <- function(req) {
#'   page <- as.integer(sub(".*page=", "", req$url))
#'   link <- if (page < 3) sprintf('<https://api.example/items?page=%d>; rel="next"', page + 1)
#'   mv_response(200, c("Content-Type" = "application/json", Link = link),
#'               sprintf('{"items": [%d, %d]}', 2 * page - 1, 2 * page), url = req$url)
#' }
#' resps <- with_mv_mock(pages, {
#'   mv_perform_iterative(mv_request("https://api.example/items?page=1"), mv_next_link())
#' })
#' length(resps)
#' mv_resps_data(resps, function(resp) mv_resp_json(resp)$items)
#'
#' # next_req is an ordinary function: given the response of a page and the request that got it,
#' # it gives the request of the next page, or NULL after the last one.
#' req <- mv_request("https://api.example/items?per_page=2")
#' nxt <- mv_next_link()
#' page1 <- mv_response(200, c(Link = '<https://api.example/items?per_page=2&page=2>; rel="next"'))
#' nxt(page1, req)
#' nxt(mv_response(200), req)
#' @export
mv_perform_iterative <- function(req, next_req, max_reqs = 20, on_error = c("stop", "return"),
                                 progress = interactive()) {
  check_request(req)
  check_request_pool(req)
  if (!is.function(next_req)) {
    arg_error("next_req", "a function of (resp, req), such as one made by mv_next_link()")
  }
  check_number(max_reqs, "max_reqs", min = 1)
  on_error <- check_choice(on_error, c("stop", "return"), "on_error")
  check_flag(progress, "progress")
  call <- sys.call()
  bar <- NULL
  if (progress && !isFALSE(getOption("morvel.progress"))) {
    # Left open at its total: a total learnt late can be reached before the last next_req call.
    bar <- cli::cli_progress_bar(name = "Pages", total = if (is.finite(max_reqs)) max_reqs else NA,
                                 auto_terminate = FALSE, .envir = environment())
    on.exit(cli::cli_progress_done(id = bar), add = TRUE)
  }
  # The bar's total follows what next_req learns of the number of pages; the loop's own limit
  # stays max_reqs, so a wrong count from the server never cuts the pages short.
  on_total <- function(cnd) {
    if (!is.null(bar)) {
      cli::cli_progress_update(id = bar, set = n, total = max(n, min(max_reqs, cnd$pages)))
    }
  }
  resps <- list()
  n <- 0L
  repeat {
    resp <- if (on_error == "stop") mv_perform(req) else perform_or_failure(req)
    n <- n + 1L
    resps[[n]] <- resp
    if (!is.null(bar)) cli::cli_progress_update(id = bar, set = n)
    if (!inherits(resp, "mv_response") || n >= max_reqs) break
    req <- withCallingHandlers(next_req(resp, req), mv_pages_total = on_total)
    if (is.null(req)) break
    if (!inherits(req, "mv_request")) {
      arg_stop("next_req", sprintf(paste0("`next_req` must return a request made by ",
                                          "mv_request() or NULL, not %s"), describe_value(req)),
               call)
    }
  }
  resps
}

# mv_perform(req), or the condition of its failure; an interrupt is never a failure of one page:
# it stops the whole loop, as it stops a whole parallel batch.
perform_or_failure <- function(req) {
  # Signalled again outside the catch: inside it, the handler for mv_error would take it back.
  resp <- tryCatch(mv_perform(req), mv_error = function(e) e)
  if (inherits(resp, "mv_interrupted_error")) stop(resp)
  resp
}

# Tells mv_perform_iterative(), when it is listening, how many pages there are in all; elsewhere
# (a next_req helper called by hand) nobody listens and nothing happens.
signal_pages_total <- function(pages) {
  signalCondition(structure(class = c("mv_pages_total", "condition"),
                            list(message = "pages in all", call = NULL, pages = pages)))
  invisible(NULL)
}

