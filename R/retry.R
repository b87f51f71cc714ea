# Retries of whole requests. retry_loop() runs the attempts; retry_decision() holds every rule
# about whether and when to try again and touches neither the network nor the clock beyond the
# `now` it is given, so the rules are tested case by case.

#' Retry failed requests
#'
#' Makes [mv_perform()] try a request again, up to `max_tries` attempts in all, when a failure is
#' likely to be passing and trying again cannot do harm.
#'
#' @section Which requests are repeated:
#' Only a request that sending again cannot harm is repeated: the method is idempotent (`GET`,
#' `HEAD`, `OPTIONS`, `TRACE`, `PUT`, `DELETE`; RFC 9110 section 9.2.2) and the body can be sent
#' again (a body from [mv_body_function()] is never sent twice). One exception: a failure that came
#' before any byte of the request was written (while resolving the name, connecting or setting up
#' TLS) is repeated for any method when the request follows no redirects ([mv_redirects()] 0; after
#' a redirect, an earlier server may have received it already, and the failure does not say which
#' server it came from). This rule holds whatever `is_transient` says.
#'
#' @section Which failures and responses are transient:
#' Without `is_transient`, a failure (an R condition from the request) is transient when its kind
#' is one that may pass: a name that did not resolve (`mv_dns_error`), a connection that was not
#' opened (`mv_connect_error`), a time limit that passed (`mv_timeout_error`) or a failed socket or
#' stream operation (`mv_io_error`). A response is transient when its status is 429 (Too Many
#' Requests), 500 (Internal Server Error), 502 (Bad Gateway), 503 (Service Unavailable) or 504
#' (Gateway Timeout). Every other response is returned as it is.
#'
#' `is_transient`, when given, takes over that judgement: it is called with the response, or with
#' the condition of the failure, of an attempt that may be repeated, and returns `TRUE` to try
#' again or `FALSE` to stop. It is not asked about a request that may not be repeated, nor after
#' the last try or once `max_seconds` have passed. An error inside it comes out of [mv_perform()]
#' as it is; a value other than `TRUE` or `FALSE` is an `mv_argument_error`. R errors, interrupts
#' (`mv_interrupted_error`) and cancellations (`mv_cancelled_error`) are never retried and never
#' shown to it, nor are the status errors of [mv_error_on_status()], which are signalled only
#' after the last attempt: `is_transient` sees the response itself.
#'
#' @section How long to wait:
#' A transient response with a `Retry-After` field (a number of seconds, or a date; RFC 9110
#' section 10.2.3) is tried again after the wait the server asked for, when that is at most
#' `max_retry_after` seconds; one asking for longer is returned instead. Otherwise (a failure, or
#' a response without a usable `Retry-After`) the wait before the k-th retry is drawn uniformly
#' between 0 and `min(max_backoff, backoff * 2^(k - 1))` seconds ("full jitter"), so that many
#' clients that failed together do not come back together. An interrupt during the wait stops at
#' once.
#'
#' `max_seconds` bounds the whole: no retry starts later than `max_seconds` after the first
#' attempt began. A drawn wait is drawn below what is left of that time; when the server's
#' `Retry-After` asks for a wait that would end past it, the response is returned. In
#' [mv_perform_parallel()] the time counts from the start of the batch.
#'
#' @section Streams:
#' [mv_stream_open()] retries the opening of a stream, up to and including its response head,
#' under the same rules: a stream whose head is transient is closed and opened again. Once the
#' stream is returned, body bytes may have reached the caller, and a failure while reading is
#' never retried. [mv_perform_stream()] sends its request once.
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
#' @param is_transient `NULL` for the rules above, or a function of one argument (a response or a
#'   condition) returning `TRUE` when the attempt should be tried again.
#' @param max_seconds Seconds from the start of the first attempt after which no retry starts
#'   (`Inf`, the default: no such bound).
#' @return The changed request.
#' @examples
#' req <- mv_request("https://example.org/") |> mv_retry(max_tries = 5, backoff = 1)
#' req
#' # Retry only 503 responses (and no failure), for at most two minutes in all.
#' only_503 <- function(x) inherits(x, "mv_response") && mv_resp_status(x) == 503L
#' req <- mv_request("https://example.org/") |>
#'   mv_retry(max_tries = 10, is_transient = only_503, max_seconds = 120)
#' @export
mv_retry <- function(req, max_tries = 3, backoff = 0.5, max_backoff = 30, max_retry_after = 60,
                     is_transient = NULL, max_seconds = Inf) {
  check_request(req)
  check_number(max_tries, "max_tries", min = 1)
  if (max_tries != trunc(max_tries) || max_tries > .Machine$integer.max) {
    arg_error("max_tries", "a whole number >= 1")
  }
  check_finite(backoff, "backoff")
  check_finite(max_backoff, "max_backoff")
  check_number(max_retry_after, "max_retry_after", min = 0)
  if (!is.null(is_transient) && !is.function(is_transient)) {
    arg_error("is_transient", "NULL or a function of one argument")
  }
  check_number(max_seconds, "max_seconds", min = 0)
  req$retry <- list(max_tries = as.integer(max_tries), backoff = backoff,
                    max_backoff = max_backoff, max_retry_after = max_retry_after,
                    is_transient = is_transient, max_seconds = max_seconds)
  req
}

# Runs attempt() until it gives a response or a failure that retry_decision() does not retry.
# Only the library's conditions are caught: R errors (from a body function, say) and interrupts
# pass through untouched, with their own call stack, and so does an error of is_transient, which
# runs outside the catch. discard(resp), when given, lets go of what a response that is to be
# retried still holds (an open stream) before the wait.
retry_loop <- function(req, attempt, discard = NULL) {
  # Without a policy there is nothing to decide, and tryCatch would cost more than the request.
  if (is.null(.subset2(req, "retry"))) {
    resp <- attempt()
    resp$attempts <- 1L
    return(resp)
  }
  started <- Sys.time()
  n <- 0L
  repeat {
    n <- n + 1L
    failure <- NULL
    resp <- tryCatch(attempt(), morvel_error = function(e) {
      failure <<- e
      NULL
    })
    delay <- retry_decision(req, n, condition = failure, response = resp, started = started)
    if (is.na(delay)) break
    if (!is.null(resp) && !is.null(discard)) discard(resp)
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
# with an error status becomes its condition under mv_error_on_status(). `started` is when the
# first attempt began, for max_seconds.
attempt_outcome <- function(req, result, attempt, path = NULL, started = Sys.time()) {
  resp <- NULL
  condition <- NULL
  if (inherits(result, "condition")) {
    condition <- result
  } else {
    resp <- as_response(result, req, path)
  }
  if (!is.null(.subset2(req, "retry"))) {
    delay <- retry_decision(req, attempt, condition = condition, response = resp,
                            started = started)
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

# Responses that say the server or a gateway on the way failed for now (RFC 9110 section 15.6,
# RFC 6585 section 4 for 429), whether or not they name a time to come back.
transient_statuses <- c(429L, 500L, 502L, 503L, 504L)

# Whether to try again after `attempt` attempts (1 after the first) ended in `condition` or
# `response`: NA for no, else the seconds to wait first. The method is the one the request was
# made with, not the one of the final hop: a retry resends the request from the start. The first
# attempt began at `started`; the clock is read only through `now`.
retry_decision <- function(req, attempt, condition = NULL, response = NULL, now = Sys.time(),
                           started = now) {
  policy <- req$retry
  if (is.null(policy) || attempt >= policy$max_tries) return(NA_real_)
  if (is.null(condition) && is.null(response)) return(NA_real_)
  # Only the library's failures of a request may pass: an argument error is a mistake in the
  # code, and a stop the user asked for (an interrupt is a cancellation too) is never undone.
  # Neither is put to is_transient.
  if (!is.null(condition) &&
      (is.na(condition_code(condition)) || inherits(condition, "mv_cancelled_error"))) {
    return(NA_real_)
  }
  if (!retry_is_safe(req, condition)) return(NA_real_)
  left <- policy$max_seconds - as.numeric(difftime(now, started, units = "secs"))
  if (!(left > 0)) return(NA_real_)
  transient <- if (is.function(policy$is_transient)) {
    retry_ask(policy$is_transient, if (is.null(condition)) response else condition)
  } else if (!is.null(condition)) {
    condition_retryable(condition)
  } else {
    response$status %in% transient_statuses
  }
  if (!transient) return(NA_real_)
  if (!is.null(response)) {
    asked <- retry_after_seconds(field_value(response$headers, "Retry-After"), now)
    if (!is.na(asked)) {
      # The server named its time: coming back sooner is pointless, and a wait longer than the
      # caller allows, or past max_seconds, means the response is the answer.
      if (asked > policy$max_retry_after || asked > left) return(NA_real_)
      return(asked)
    }
  }
  backoff_delay(policy, attempt, left)
}

# Whether sending the request again cannot do harm: it is idempotent and its body can be sent
# again, or `condition` came before any byte was written. A failure before sending is harmless to
# repeat only on the first hop: after a redirect the first server has had the request already, and
# the condition does not say which hop failed. So it counts as unsent only for a request that
# follows no redirects.
retry_is_safe <- function(req, condition) {
  if (request_method(req) %in% idempotent_methods() && body_replayable(req)) return(TRUE)
  if (is.null(condition)) return(FALSE)
  unsent <- is.character(condition$phase) && length(condition$phase) == 1L &&
    condition$phase %in% unsent_phases
  unsent && identical(req$redirects, 0L)
}

# The user's judgement of one outcome. Its own errors go out unchanged; an answer that is not a
# flag is a mistake in the predicate, named as mv_retry()'s argument.
retry_ask <- function(is_transient, outcome) {
  answer <- is_transient(outcome)
  if (!is.logical(answer) || length(answer) != 1L || is.na(answer)) {
    arg_stop("is_transient", sprintf(
      "`is_transient` must return TRUE or FALSE, not %s",
      if (!is.atomic(answer) || is.null(answer)) {
        sprintf("an object of class %s", class(answer)[[1L]])
      } else if (length(answer) == 1L) {
        deparse(answer)
      } else {
        sprintf("a %s vector of length %d", typeof(answer), length(answer))
      }
    ), quote(mv_retry()))
  }
  answer
}

# The library's table says which codes may pass (a failed lookup, connect, deadline or socket
# operation).
condition_retryable <- function(condition) {
  code <- condition_code(condition)
  !is.na(code) && isTRUE(.Call(C_mv_code_retryable, code))
}

# The library's error code of a condition, or NA for one that carries none.
condition_code <- function(condition) {
  code <- condition$code
  if (!is.numeric(code) || length(code) != 1L || is.na(code)) return(NA_integer_)
  as.integer(code)
}

# Full jitter: uniform on [0, min(max_backoff, backoff * 2^(retry - 1), left)] for the retry-th
# retry, where `left` is the time max_seconds still allows.
backoff_delay <- function(policy, retry, left = Inf) {
  cap <- min(policy$max_backoff, policy$backoff * 2^(retry - 1), left)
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
