# Requests as promises. The library keeps one engine for them across calls; a `later` callback
# runs it for a moment at a time (at most a few milliseconds, so the R session stays responsive)
# and settles the promises of the requests that ended. Several promises in flight share that
# engine and the connections of their pools.

#' Perform a request without blocking, as a promise
#'
#' Starts the request and returns a [promises::promise()] at once. The request runs while R's
#' event loop (that of [later::later()], which Shiny and other `later` users drive) is idle; the
#' promise is resolved with the `mv_response` once the request ends, or rejected with its
#' condition. Everything of [mv_perform()] holds: the request's limits, redirects, decoding,
#' [mv_retry()] (whose waits are `later` callbacks, holding up nothing) and
#' [mv_error_on_status()] (a rejection with the status condition). Promises in flight at the same
#' time run on one engine and share the connections of their pools, HTTP/2 sessions included.
#'
#' Needs the packages promises and later.
#'
#' @param req A request made by [mv_request()].
#' @param path `NULL`, or a file path to write the body to, under the rules of `download` in
#'   [mv_perform()].
#' @return A promise.
#' @examples
#' \dontrun{
#' p <- mv_perform_promise(mv_request("https://example.org/"))
#' promises::then(p, function(resp) print(mv_resp_status(resp)))
#' }
#' # Nothing listens on port 1 of the local machine: the promise is rejected with the condition.
#' if (requireNamespace("promises", quietly = TRUE) && requireNamespace("later", quietly = TRUE)) {
#'   seen <- NULL
#'   p <- mv_perform_promise(mv_request("http://127.0.0.1:1/") |> mv_timeout(5))
#'   promises::catch(p, function(e) seen <<- class(e)[[1]])
#'   while (is.null(seen)) later::run_now(0.1)
#'   seen
#' }
#' @export
mv_perform_promise <- function(req, path = NULL) {
  check_request(req)
  check_request_pool(req)
  if (!is.null(path)) check_string(path, "path")
  for (pkg in c("promises", "later")) {
    if (!requireNamespace(pkg, quietly = TRUE)) {
      stop(structure(
        class = c("mv_error", "morvel_error", "error", "condition"),
        list(message = sprintf("mv_perform_promise() needs the package %s; install it first", pkg),
             call = sys.call())
      ))
    }
  }
  mocked <- if (is.null(the$mock)) NULL else mock_perform_promise(req, path)
  if (!is.null(mocked)) return(mocked)
  promises::promise(function(resolve, reject) {
    async_start(list(req = req, path = path, resolve = resolve, reject = reject, attempt = 1L,
                     started = Sys.time()))
  })
}

# Queues one attempt of job's request and makes sure the engine is being run.
async_start <- function(job) {
  args <- mv_call_args(job$req, download = job$path)
  id <- .Call(C_mv_async_add, args)
  if (is.null(the$async)) the$async <- new.env(parent = emptyenv())
  assign(format(id, scientific = FALSE), job, envir = the$async)
  async_schedule()
}

async_schedule <- function() {
  if (isTRUE(the$async_scheduled)) return(invisible())
  the$async_scheduled <- TRUE
  later::later(async_poll, 0)
}

# One run of the engine: waits at most 2 ms for something to happen, settles what ended, and
# comes back at once while anything is left.
async_poll <- function() {
  the$async_scheduled <- FALSE
  out <- .Call(C_mv_async_run, 2L)
  for (k in seq_along(out$ids)) async_settle(out$ids[[k]], out$results[[k]])
  if (out$pending > 0) async_schedule()
}

async_settle <- function(id, result) {
  key <- format(id, scientific = FALSE)
  job <- get(key, envir = the$async)
  rm(list = key, envir = the$async)
  # An error of is_transient rejects the promise: raised here, it would reach only later's loop.
  outcome <- tryCatch(attempt_outcome(job$req, result, job$attempt, job$path, job$started),
                      error = function(e) list(delay = NA_real_, value = e, failed = TRUE))
  if (!is.na(outcome$delay)) {
    job$attempt <- job$attempt + 1L
    later::later(function() tryCatch(async_start(job), error = function(e) job$reject(e)),
                 outcome$delay)
  } else if (outcome$failed) {
    last_exchange_begin(job$req)
    last_exchange_end(outcome$value$response)
    job$reject(outcome$value)
  } else {
    last_exchange_begin(job$req)
    last_exchange_end(outcome$value)
    job$resolve(outcome$value)
  }
  invisible()
}
