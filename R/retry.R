# Retries of whole requests. retry_loop() runs the attempts; retry_decision() holds every rule
# about whether and when to try again and touches neither the network nor the clock beyond the
# `now` it is given, so the rules are tested case by case.

#' Retry failed requests
#'
#' Makes [mv_perform()] try a request again, up to `max_tries` attempts in all, when a failure is
#' likely to be passing and trying again cannot do harm.
#'
#' A failure (an R condition from the request) is retried when its kind is one that may pass:
#' a name that did not resolve (`mv_dns_error`), a connection that was not opened
#' (`mv_connect_error`), a time limit that passed (`mv_timeout_error`) or a failed socket or
#' stream operation (`mv_io_error`), and when sending the request again cannot do harm: the
#' method is idempotent (`GET`, `HEAD`, `OPTIONS`, `TRACE`, `PUT`, `DELETE`; RFC 9110 section
#' 9.2.2) and the body can be sent again (a body from [mv_body_function()] is never sent twice),
#' or else nothing of the request was sent (the failure came while resolving the name,
#' connecting or setting up TLS) and the request follows no redirects ([mv_redirects()] 0; after
#' a redirect, an earlier server may have received it already, and the failure does not say which
#' server it came from). Other failures, R errors and interrupts are never retried, nor are the
#' status errors of [mv_error_on_status()], which are signalled only after the last attempt.
#'
#' A response is retried only when its status is 429 (Too Many Requests) or 503 (Service
#' Unavailable), it carries a `Retry-After` field (a number of seconds, or a date; RFC 9110
#' section 10.2.3) asking for a wait of at most `max_retry_after` seconds, and the method is
#' idempotent with a body that can be sent again. The wait is then the one the server asked for.
#' Every other response is returned as it is.
#'
#' Otherwise the wait before the k-th retry is drawn uniformly between 0 and
#' `min(max_backoff, backoff * 2^(k - 1))` seconds ("full jitter"), so that many clients that
#' failed together do not come back together. An interrupt during the wait stops at once.
#'
#' Each attempt has the whole time limit of [mv_timeout()]. When the tries run out, the last
#' response is returned, or the last failure is signalled again with the field `attempts` added.
#' A response records in `attempts` how many attempts were made.
#'
#' @param req A request made by [mv_request()].
#' @param max_tries The most attempts in all, a whole number >= 1 (1 means no retries).
#' @param backoff Seconds: the largest wait before the first retry, doubled for each later one.
#' @param max_backoff Seconds: no wait drawn from `backoff` exceeds it.
#' @param max_retry_after Seconds: a response asking for a longer wait is returned instead of
#'   retried.
#' @return The changed request.
#' @examples
#' req <- mv_request("https://example.org/") |> mv_retry(max_tries = 5, backoff = 1)
#' req
#' @export
mv_retry <- function(req, max_tries = 3, backoff = 0.5, max_backoff = 30, max_retry_after = 60) {
  check_request(req)
  check_number(max_tries, "max_tries", min = 1)
  if (max_tries != trunc(max_tries) || max_tries > .Machine$integer.max) {
    arg_error("max_tries", "a whole number >= 1")
  }
  check_finite(backoff, "backoff")
  check_finite(max_backoff, "max_backoff")
  check_number(max_retry_after, "max_retry_after", min = 0)
  req$retry <- list(max_tries = as.integer(max_tries), backoff = backoff,
                    max_backoff = max_backoff, max_retry_after = max_retry_after)
  req
}

# Runs attempt() until it gives a response or a failure that retry_decision() does not retry.
# Only the library's conditions are caught: R errors (from a body function, say) and interrupts
# pass through untouched, with their own call stack.
retry_loop <- function(req, attempt) {
  # Without a policy there is nothing to decide, and tryCatch would cost more than the request.
  if (is.null(.subset2(req, "retry"))) {
    resp <- attempt()
    resp$attempts <- 1L
    return(resp)
  }
  n <- 0L
  repeat {
    n <- n + 1L
    failure <- NULL
    resp <- tryCatch(attempt(), morvel_error = function(e) {
      failure <<- e
      NULL
    })
    delay <- retry_decision(req, n, condition = failure, response = resp)
    if (is.na(delay)) break
    retry_sleep(delay)
  }
  if (!is.null(failure)) {
    failure$attempts <- n
    stop(failure)
  }
  resp$attempts <- n
  resp
}

# What one attempt of a request run beside others came to, for mv_perform_parallel() and
# mv_perform_promise(): the seconds to wait before the next attempt (NA when there is none), or the
# final value, the response or its condition, each carrying the number of attempts. A response
# with an error status becomes its condition under mv_error_on_status().
attempt_outcome <- function(req, result, attempt, path = NULL) {
  resp <- NULL
  condition <- NULL
  if (inherits(result, "condition")) {
    condition <- result
  } else {
    resp <- as_response(result, req, path)
  }
  if (!is.null(.subset2(req, "retry"))) {
    delay <- retry_decision(req, attempt, condition = condition, response = resp)
    if (!is.na(delay)) return(list(delay = delay))
  }
  if (!is.null(resp)) {
    resp$attempts <- attempt
    if (isTRUE(.subset2(req, "error_on_status"))) condition <- status_condition(resp)
  }
  if (!is.null(condition)) {
    condition$attempts <- attempt
    return(list(delay = NA_real_, value = condition, failed = TRUE))
  }
  list(delay = NA_real_, value = resp, failed = FALSE)
}

# Tests set the$sleep to a function of the seconds to record waits instead of sleeping.
# Sys.sleep() is interruptible, so a user can stop a long wait.
retry_sleep <- function(seconds) {
  if (is.function(the$sleep)) the$sleep(seconds) else Sys.sleep(seconds)
  invisible(NULL)
}

# RFC 9110 section 9.2.2, from the library, whose stale-connection retry reads the same list.
# Method names are case-sensitive (section 9.1), so "get" is not GET. Asked once per session.
idempotent_methods <- function() {
  if (is.null(the$idempotent_methods)) the$idempotent_methods <- .Call(C_mv_idempotent_methods)
  the$idempotent_methods
}

# Failures in these phases happened before any byte of the request was written.
unsent_phases <- c("dns", "connect", "tls")

# Whether to try again after `attempt` attempts (1 after the first) ended in `condition` or
# `response`: NA for no, else the seconds to wait first. The method is the one the request was
# made with, not the one of the final hop: a retry resends the request from the start.
retry_decision <- function(req, attempt, condition = NULL, response = NULL, now = Sys.time()) {
  policy <- req$retry
  if (is.null(policy) || attempt >= policy$max_tries) return(NA_real_)
  resendable <- request_method(req) %in% idempotent_methods() && body_replayable(req)
  if (!is.null(condition)) {
    if (!condition_retryable(condition)) return(NA_real_)
    unsent <- is.character(condition$phase) && length(condition$phase) == 1L &&
      condition$phase %in% unsent_phases
    # A failure before sending is harmless to repeat only on the first hop: after a redirect the
    # first server has had the request already, and the condition does not say which hop failed.
    # So it counts as unsent only for a request that follows no redirects.
    first_hop <- identical(req$redirects, 0L)
    if (!(unsent && first_hop) && !resendable) return(NA_real_)
    return(backoff_delay(policy, attempt))
  }
  if (is.null(response) || !(response$status %in% c(429L, 503L)) || !resendable) {
    return(NA_real_)
  }
  delay <- retry_after_seconds(field_value(response$headers, "Retry-After"), now)
  if (is.na(delay) || delay > policy$max_retry_after) return(NA_real_)
  delay
}

# The library's table says which codes may pass (a failed lookup, connect, deadline or socket
# operation); a condition without a single integer-like code is not the library's and is final.
condition_retryable <- function(condition) {
  code <- condition$code
  if (!is.numeric(code) || length(code) != 1L || is.na(code)) return(FALSE)
  isTRUE(.Call(C_mv_code_retryable, as.integer(code)))
}

# Full jitter: uniform on [0, min(max_backoff, backoff * 2^(retry - 1))] for the retry-th retry.
backoff_delay <- function(policy, retry) {
  cap <- min(policy$max_backoff, policy$backoff * 2^(retry - 1))
  stats::runif(1L, 0, cap)
}

# Seconds from `now` that a Retry-After value asks for (RFC 9110 section 10.2.3): delay-seconds,
# or an HTTP-date, of which a past one means 0. NA for a missing or malformed value.
retry_after_seconds <- function(value, now = Sys.time()) {
  if (length(value) != 1L || is.na(value)) return(NA_real_)
  value <- trimws(value)
  if (grepl("^[0-9]+$", value)) return(as.numeric(value))
  date <- http_date_parse(value, now)
  if (is.na(date)) return(NA_real_)
  max(0, as.numeric(difftime(date, now, units = "secs")))
}

http_months <- c("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
                 "Dec")

# An HTTP-date (RFC 9110 section 5.6.7) as POSIXct in UTC, or NA. All three forms are accepted,
# as recipients must: IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete RFC 850 form
# "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994". Names are matched
# exactly (they are case-sensitive), without the locale's help.
http_date_parse <- function(text, now = Sys.time()) {
  day_names <- "(Mon|Tue|Wed|Thu|Fri|Sat|Sun)"
  long_names <- "(Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday)"
  month_names <- paste0("(", paste(http_months, collapse = "|"), ")")
  clock <- "([0-9]{2}):([0-9]{2}):([0-9]{2})"
  forms <- list(
    imf = list(pattern = sprintf("^%s, ([0-9]{2}) %s ([0-9]{4}) %s GMT$", day_names, month_names,
                                 clock), day = 2L, month = 3L, year = 4L, time = 5L),
    rfc850 = list(pattern = sprintf("^%s, ([0-9]{2})-%s-([0-9]{2}) %s GMT$", long_names,
                                    month_names, clock), day = 2L, month = 3L, year = 4L, time = 5L),
    asctime = list(pattern = sprintf("^%s %s ([0-9 ][0-9]) %s ([0-9]{4})$", day_names,
                                     month_names, clock), day = 3L, month = 2L, year = 7L, time = 4L)
  )
  for (form in forms) {
    m <- regmatches(text, regexec(form$pattern, text))[[1L]]
    if (length(m) == 0L) next
    part <- function(i) as.integer(trimws(m[[i + 1L]]))
    year <- part(form$year)
    if (nchar(m[[form$year + 1L]]) == 2L) year <- rfc850_year(year, now)
    time <- part(form$time) * 3600 + part(form$time + 1L) * 60 + part(form$time + 2L)
    day <- as.Date(sprintf("%04d-%02d-%02d", year, match(m[[form$month + 1L]], http_months),
                           part(form$day)), format = "%Y-%m-%d")
    if (is.na(day) || part(form$time) > 23L || part(form$time + 1L) > 59L ||
        part(form$time + 2L) > 60L) {
      return(as.POSIXct(NA))
    }
    return(as.POSIXct(as.numeric(day) * 86400 + time, origin = "1970-01-01", tz = "UTC"))
  }
  as.POSIXct(NA)
}

# RFC 9110 section 5.6.7: a two-digit year more than 50 years in the future is the most recent
# past year with the same last two digits.
rfc850_year <- function(yy, now) {
  this_year <- as.integer(format(now, "%Y", tz = "UTC"))
  year <- this_year - this_year %% 100L + yy
  if (year > this_year + 50L) year - 100L else year
}
