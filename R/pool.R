# Connection pools. Every request goes through a pool: the request's own (mv_pool()) or the
# session's default one, made on first use, so repeated requests to one host reuse their
# connections without the user asking.

the <- new.env(parent = emptyenv())

#' Connection pools
#'
#' `mv_pool_new()` makes a pool of idle connections for requests that name it with [mv_pool()];
#' requests that name none share the session's default pool, `mv_default_pool()`, made on first
#' use with the default settings. `mv_pool_stats()` counts what a pool has done and
#' `mv_pool_config()` gives its settings.
#'
#' A pool holds live connections, so it does not outlive its R session: one saved with
#' [saveRDS()] and read back prints as no longer usable, and [mv_perform()] refuses a request that
#' names it (an `mv_argument_error`); give the request a new pool.
#'
#' @param max_idle The most idle connections kept in all, at least 1. (To keep none, give each
#'   request a fresh pool, or empty a pool with `mv_pool_clear()`.)
#' @param max_per_host The most connections to one origin: the idle ones kept, and over HTTP/1.1
#'   the ones [mv_perform_parallel()] keeps busy at once. At least 1.
#' @param idle_timeout Seconds an idle connection is kept, at least 0.001.
#' @param keepalive_time Seconds an idle HTTP/2 connection may rest before it is reused without a
#'   check: a connection idle longer must first answer an HTTP/2 PING (a peer or a middlebox may
#'   have dropped it silently), and one that does not is discarded for another or a new connection.
#'   0 (the default) never sends the PING. This is not TCP keep-alive, and it does not apply to
#'   HTTP/1.1 connections.
#' @param keepalive_timeout The longest wait, in seconds, for the acknowledgement of that PING
#'   (never beyond the request's own deadline); 0 means 20 seconds.
#' @return `mv_pool_new()` and `mv_default_pool()`: an object of class `mv_pool`.
#' @examples
#' pool <- mv_pool_new(max_idle = 4, idle_timeout = 10)
#' pool
#' mv_pool_config(pool)
#' mv_pool_stats(pool)[c("idle", "hits", "misses")]
#'
#' # Requests that name the pool share its connections.
#' req <- mv_request("https://example.org/") |> mv_pool(pool)
#' req
#' mv_pool_clear(pool)
#' @export
mv_pool_new <- function(max_idle = 16, max_per_host = 6, idle_timeout = 30, keepalive_time = 0,
                        keepalive_timeout = 20) {
  # The library reads 0 as "the default", so 0 here would quietly mean 16 or 30 s: refused.
  check_number(max_idle, "max_idle", min = 1)
  check_number(max_per_host, "max_per_host", min = 1)
  check_number(idle_timeout, "idle_timeout", min = 0.001)
  check_number(keepalive_time, "keepalive_time", min = 0)
  check_number(keepalive_timeout, "keepalive_timeout", min = 0)
  call <- sys.call()
  ms <- function(seconds, arg) {
    if (seconds * 1000 > .Machine$integer.max) arg_error(arg, "at most 2147483 seconds", call)
    as.integer(round(seconds * 1000))
  }
  counts <- function(n, arg) {
    if (n > .Machine$integer.max) arg_error(arg, "at most 2147483647", call)
    as.integer(n)
  }
  handle <- .Call(C_mv_pool_new, counts(max_idle, "max_idle"),
                  counts(max_per_host, "max_per_host"), ms(idle_timeout, "idle_timeout"),
                  ms(keepalive_time, "keepalive_time"), ms(keepalive_timeout, "keepalive_timeout"))
  structure(list(handle = handle), class = "mv_pool")
}

#' @rdname mv_pool_new
#' @export
mv_default_pool <- function() {
  pool <- the$default_pool
  if (is.null(pool) || !isTRUE(.Call(C_mv_pool_valid, pool$handle))) {
    pool <- mv_pool_new()
    the$default_pool <- pool
  }
  pool
}

#' @rdname mv_pool_new
#' @param pool A pool.
#' @return `mv_pool_stats()`: a named numeric vector (idle connections, hits, misses and
#'   discards by reason). `mv_pool_config()`: a named numeric vector of the settings (times in
#'   milliseconds).
#' @export
mv_pool_stats <- function(pool) {
  check_usable_pool(pool)
  .Call(C_mv_pool_stats, pool$handle)
}

#' @rdname mv_pool_new
#' @return `mv_pool_clear()`: `pool`, invisibly, after closing its idle connections.
#' @export
mv_pool_clear <- function(pool) {
  check_pool(pool)
  .Call(C_mv_pool_clear, pool$handle)
  invisible(pool)
}

#' @rdname mv_pool_new
#' @export
mv_pool_config <- function(pool) {
  check_usable_pool(pool)
  .Call(C_mv_pool_config, pool$handle)
}

#' @export
print.mv_pool <- function(x, ...) {
  stats <- .Call(C_mv_pool_stats, x$handle)
  if (is.null(stats)) {
    cat("<mv_pool> ", pool_unusable_text, "\n", sep = "")
  } else {
    cat(sprintf("<mv_pool> %d idle, %d hits, %d misses\n", as.integer(stats[["idle"]]),
                as.integer(stats[["hits"]]), as.integer(stats[["misses"]])))
  }
  invisible(x)
}
