# Throttling: one schedule per realm for the whole session, so that every request to a realm,
# one at a time or in a batch, keeps to its rate. Each realm keeps only the time at which its next
# request would be on schedule (the generic cell rate algorithm, a token bucket in one number).

#' Throttle requests to a rate
#'
#' Makes every attempt of the request (retries included) wait until it is within `rate` requests
#' per second for its realm, counting every request of the R session to that realm: those of
#' [mv_perform()], of streams and downloads, and those of [mv_perform_parallel()], whose requests
#' start no sooner than their turn (the others of the batch go on meanwhile). Up to `capacity`
#' requests may go at once after a quiet spell, then the rate holds. A wait can be interrupted.
#' [mv_perform_promise()] does not wait for its turn.
#'
#' @param req A request made by [mv_request()].
#' @param rate Requests per second, a number > 0 (`10 / 60` is ten a minute).
#' @param capacity How many requests may go at once after a quiet spell: a whole number >= 1.
#' @param realm The name of the schedule shared: by default the URL's host, so that requests to
#'   one server share one.
#' @return The changed request.
#' @examples
#' req <- mv_request("https://example.org/api") |> mv_throttle(rate = 2)
#' req
#' @export
mv_throttle <- function(req, rate, capacity = 1, realm = NULL) {
  check_request(req)
  check_number(rate, "rate", min = 0)
  if (rate <= 0 || !is.finite(rate)) arg_error("rate", "a finite number > 0")
  check_number(capacity, "capacity", min = 1)
  if (capacity != trunc(capacity) || !is.finite(capacity)) {
    arg_error("capacity", "a whole number >= 1")
  }
  if (is.null(realm)) realm <- url_host(req$url)
  check_string(realm, "realm")
  req$throttle <- list(rate = rate, capacity = capacity, realm = realm)
  req
}

# The host of a URL, lower case, or the URL itself when it has none the pattern can see.
url_host <- function(url) {
  host <- sub("^[A-Za-z][A-Za-z0-9+.-]*://([^/?#@]*@)?(\\[[^]/?#]*\\]|[^:/?#]*).*$", "\\2", url)
  tolower(if (nzchar(host)) host else url)
}

# Seconds until the request's turn, taking the turn. 0 for a request without a throttle.
throttle_reserve <- function(req, now = as.numeric(Sys.time())) {
  throttle <- .subset2(req, "throttle")
  if (is.null(throttle)) return(0)
  schedules <- the$throttle
  if (is.null(schedules)) schedules <- the$throttle <- new.env(parent = emptyenv())
  interval <- 1 / throttle$rate
  due <- max(now, schedules[[throttle$realm]] %||% now)
  wait <- max(0, due - (throttle$capacity - 1) * interval - now)
  assign(throttle$realm, due + interval, envir = schedules)
  wait
}

throttle_wait <- function(req) {
  wait <- throttle_reserve(req)
  if (wait > 0) Sys.sleep(wait)
  invisible()
}

# After a batch that ended early, the turns its unsent requests took are given back: the realm's
# schedule resumes as if one request had just gone.
throttle_release <- function(reqs, now = as.numeric(Sys.time())) {
  schedules <- the$throttle
  if (is.null(schedules)) return(invisible())
  for (req in reqs) {
    throttle <- .subset2(req, "throttle")
    if (is.null(throttle)) next
    due <- schedules[[throttle$realm]]
    limit <- now + 1 / throttle$rate
    if (!is.null(due) && due > limit) assign(throttle$realm, limit, envir = schedules)
  }
  invisible()
}
