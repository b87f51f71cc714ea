# Retries: the decision rules case by case without a network, the loop over scripted attempts,
# and whole requests against the scripted server. Waits are recorded through the package's
# sleep hook instead of slept.

# Evaluates expr with waits recorded: list(value, error, waits).
with_waits <- function(expr) {
  the <- morvel:::the
  old <- the$sleep
  on.exit(the$sleep <- old)
  waits <- numeric(0)
  the$sleep <- function(seconds) waits <<- c(waits, seconds)
  value <- NULL
  error <- tryCatch({
    value <- expr
    NULL
  }, error = identity)
  list(value = value, error = error, waits = waits)
}

# A condition as the library signals it.
lib_condition <- function(code, phase) {
  structure(class = .Call(morvel:::C_mv_condition_classes, as.integer(code)),
            list(message = "failed", call = NULL, code = as.integer(code), phase = phase,
                 url = "http://h.test/", native_source = NULL, native_code = 0L))
}

fake_response <- function(status, retry_after = NULL) {
  headers <- c("Content-Type" = "text/plain")
  if (!is.null(retry_after)) headers <- c(headers, "retry-after" = retry_after)
  morvel:::as_response(list(status = as.integer(status), headers = headers, body = raw(0),
                            url = "http://h.test/", method = "GET"),
                       list(url = "http://h.test/"))
}

# A request of `method` with a body of `body`: "none", "raw", "file" or "function", following
# `redirects` redirects at most.
retry_request <- function(method = "GET", body = "none", ..., redirects = 10) {
  req <- morvel::mv_request("http://h.test/") |> morvel::mv_method(method) |>
    morvel::mv_redirects(redirects)
  req <- switch(body,
    none = req,
    raw = morvel::mv_body_raw(req, as.raw(1:3)),
    file = morvel::mv_body_file(req, test_path("test-api-retry.R")),
    "function" = morvel::mv_body_function(req, function() NULL)
  )
  morvel::mv_retry(req, ...)
}

decide <- function(req, attempt = 1L, condition = NULL, response = NULL,
                   now = as.POSIXct("2024-05-01 12:00:00", tz = "UTC")) {
  morvel:::retry_decision(req, attempt, condition = condition, response = response, now = now)
}

test_that("failures are retried by code, phase, method and body", {
  # code 3 dns, 4 connect, 5 timeout, 27 io are retryable; 6 to 10 TLS, 12 parse, 18 body limit,
  # 22/23 status, 24 cancelled and 25 interrupted are not.
  # A request that is not safe to resend is retried after a failure before sending only when it
  # follows no redirects (the last column: the redirect limit; 10 is the default).
  cases <- list(
    list(3, "dns", "GET", "none", TRUE, 10),
    list(4, "connect", "POST", "raw", TRUE, 0),
    list(4, "connect", "POST", "raw", FALSE, 10),
    list(4, "connect", "PATCH", "function", TRUE, 0),
    list(4, "connect", "PATCH", "function", FALSE, 10),
    list(5, "tls", "POST", "function", TRUE, 0),
    list(3, "dns", "POST", "none", FALSE, 1),
    list(5, "connect", "POST", "none", TRUE, 0),
    list(5, "ttfb", "GET", "none", TRUE, 10),
    list(5, "read", "POST", "raw", FALSE, 0),
    list(27, "write", "PUT", "raw", TRUE, 10),
    list(27, "read", "DELETE", "none", TRUE, 10),
    list(27, "read", "HEAD", "none", TRUE, 10),
    list(27, "read", "OPTIONS", "none", TRUE, 10),
    list(27, "read", "TRACE", "none", TRUE, 10),
    list(27, "read", "PUT", "file", TRUE, 10),
    list(27, "read", "PUT", "function", FALSE, 10),
    list(27, "write", "GET", "function", FALSE, 0),
    list(27, "read", "POST", "none", FALSE, 10),
    list(27, "ttfb", "PATCH", "raw", FALSE, 10),
    list(27, "read", "get", "none", FALSE, 10),
    list(27, "none", "POST", "raw", FALSE, 0),
    list(6, "tls", "GET", "none", FALSE, 10),
    list(7, "tls", "GET", "none", FALSE, 10),
    list(9, "tls", "GET", "none", FALSE, 10),
    list(12, "ttfb", "GET", "none", FALSE, 10),
    list(18, "read", "GET", "none", FALSE, 10),
    list(19, "decode", "GET", "none", FALSE, 10),
    list(23, "none", "GET", "none", FALSE, 10),
    list(24, "read", "GET", "none", FALSE, 10),
    list(25, "connect", "GET", "none", FALSE, 10)
  )
  for (case in cases) {
    req <- retry_request(case[[3]], case[[4]], backoff = 1, max_backoff = 1, redirects = case[[6]])
    delay <- decide(req, condition = lib_condition(case[[1]], case[[2]]))
    label <- sprintf("code %d, %s, %s with %s body, %d redirects", case[[1]], case[[2]],
                     case[[3]], case[[4]], case[[6]])
    expect_identical(!is.na(delay), case[[5]], label = label)
    if (case[[5]]) expect_true(delay >= 0 && delay <= 1, label = label)
  }
})

test_that("conditions that are not the library's retryable failures are final", {
  req <- retry_request()
  odd <- list(
    simpleError("an R error"),
    structure(class = c("mv_connect_error", "error", "condition"),
              list(message = "no code", call = NULL, phase = "connect")),
    structure(class = c("mv_connect_error", "error", "condition"),
              list(message = "NA code", call = NULL, code = NA_integer_, phase = "connect")),
    structure(class = c("mv_connect_error", "error", "condition"),
              list(message = "no phase", call = NULL, code = 4L))
  )
  expect_true(is.na(decide(req, condition = odd[[1]])))
  expect_true(is.na(decide(req, condition = odd[[2]])))
  expect_true(is.na(decide(req, condition = odd[[3]])))
  # Without a phase the failure may have come after sending; a GET may still be resent.
  expect_false(is.na(decide(req, condition = odd[[4]])))
  expect_true(is.na(decide(retry_request("POST"), condition = odd[[4]])))
})

test_that("tries run out at max_tries, and a request without a policy is never retried", {
  failure <- lib_condition(4, "connect")
  req <- retry_request(max_tries = 3)
  expect_false(is.na(decide(req, attempt = 2L, condition = failure)))
  expect_true(is.na(decide(req, attempt = 3L, condition = failure)))
  expect_true(is.na(decide(retry_request(max_tries = 1), condition = failure)))
  plain <- morvel::mv_request("http://h.test/")
  expect_true(is.na(decide(plain, condition = failure)))
  expect_true(is.na(decide(plain, response = fake_response(503, "0"))))
})

test_that("responses are retried for 429 and 5xx of a passing kind, as Retry-After asks", {
  now <- as.POSIXct("2024-05-01 12:00:00", tz = "UTC")
  # The last column: the wait the server asked for, NA for no retry, or "backoff" for a wait
  # drawn from the backoff (0 to 100 s here) when there is no usable Retry-After.
  cases <- list(
    list("GET", "none", 503, "0", 0),
    list("GET", "none", 429, "7", 7),
    list("PUT", "raw", 503, " 3 ", 3),
    list("GET", "none", 503, "60", 60),
    list("GET", "none", 503, "61", NA),
    list("GET", "none", 429, "61", NA),
    list("GET", "none", 503, NULL, "backoff"),
    list("GET", "none", 429, NULL, "backoff"),
    list("GET", "none", 503, "", "backoff"),
    list("GET", "none", 503, "soon", "backoff"),
    list("GET", "none", 503, "1.5", "backoff"),
    list("GET", "none", 503, "-1", "backoff"),
    list("GET", "none", 500, "1", 1),
    list("GET", "none", 500, NULL, "backoff"),
    list("GET", "none", 502, NULL, "backoff"),
    list("GET", "none", 504, "2", 2),
    list("DELETE", "none", 504, NULL, "backoff"),
    list("HEAD", "none", 500, NULL, "backoff"),
    list("PUT", "file", 502, NULL, "backoff"),
    list("GET", "none", 501, NULL, NA),
    list("GET", "none", 505, "1", NA),
    list("GET", "none", 408, NULL, NA),
    list("GET", "none", 404, "1", NA),
    list("GET", "none", 200, "1", NA),
    list("GET", "none", 301, "1", NA),
    list("POST", "raw", 503, "0", NA),
    list("POST", "none", 500, NULL, NA),
    list("PATCH", "raw", 502, NULL, NA),
    list("PUT", "function", 429, "0", NA),
    list("PUT", "function", 504, NULL, NA),
    list("get", "none", 503, NULL, NA),
    list("GET", "none", 503, "Wed, 01 May 2024 12:00:30 GMT", 30),
    list("GET", "none", 429, "Wednesday, 01-May-24 12:01:00 GMT", 60),
    list("GET", "none", 503, "Wed May  1 12:00:05 2024", 5),
    list("GET", "none", 503, "Wed, 01 May 2024 11:00:00 GMT", 0),
    list("GET", "none", 503, "Wed, 01 May 2024 12:01:01 GMT", NA),
    list("GET", "none", 503, "Wed, 01 May 2024 12:00:30 UTC", "backoff")
  )
  for (case in cases) {
    req <- retry_request(case[[1]], case[[2]], backoff = 100, max_backoff = 100)
    resp <- fake_response(case[[3]], case[[4]])
    label <- sprintf("%s %s, status %d, Retry-After %s", case[[1]], case[[2]], case[[3]],
                     if (is.null(case[[4]])) "none" else dQuote(case[[4]], FALSE))
    delay <- decide(req, response = resp, now = now)
    if (identical(case[[5]], "backoff")) {
      expect_true(!is.na(delay) && delay >= 0 && delay <= 100, label = label)
    } else {
      expect_identical(delay, as.numeric(case[[5]]), label = label)
    }
  }
  # The limit is the request's own.
  req <- retry_request(max_retry_after = 120)
  expect_identical(decide(req, response = fake_response(503, "120")), 120)
  req <- retry_request(max_retry_after = 0)
  expect_true(is.na(decide(req, response = fake_response(503, "1"))))
})

test_that("is_transient replaces the judgement of what passes, but not of what may be resent", {
  seen <- character(0)
  answer <- function(value) function(x) {
    seen <<- c(seen, if (inherits(x, "mv_response")) "response" else class(x)[[1L]])
    value
  }
  arg_failure <- structure(class = c("mv_argument_error", "morvel_error", "error", "condition"),
                           list(message = "bad", call = NULL, arg = "x", fn = "f"))
  # method, body, redirects, outcome, the predicate's answer, retried?, what it was shown
  cases <- list(
    list("GET", "none", 10, fake_response(200), TRUE, TRUE, "response"),
    list("GET", "none", 10, fake_response(404), TRUE, TRUE, "response"),
    list("GET", "none", 10, fake_response(503), FALSE, FALSE, "response"),
    list("GET", "none", 10, fake_response(429, "0"), FALSE, FALSE, "response"),
    list("GET", "none", 10, lib_condition(12, "ttfb"), TRUE, TRUE, "mv_http_parse_error"),
    list("GET", "none", 10, lib_condition(4, "connect"), FALSE, FALSE, "mv_connect_error"),
    list("PUT", "raw", 10, lib_condition(27, "read"), TRUE, TRUE, "mv_io_error"),
    # Unsent, with no redirects followed: any method may be sent again.
    list("POST", "raw", 0, lib_condition(4, "connect"), TRUE, TRUE, "mv_connect_error"),
    # Not to be resent: the predicate is not asked.
    list("POST", "raw", 10, fake_response(503), TRUE, FALSE, character(0)),
    list("POST", "none", 0, lib_condition(27, "read"), TRUE, FALSE, character(0)),
    list("PUT", "function", 10, fake_response(500), TRUE, FALSE, character(0)),
    list("PATCH", "raw", 10, lib_condition(4, "connect"), TRUE, FALSE, character(0)),
    # Never retried, whatever it would say.
    list("GET", "none", 10, lib_condition(25, "read"), TRUE, FALSE, character(0)),
    list("GET", "none", 10, lib_condition(24, "read"), TRUE, FALSE, character(0)),
    list("GET", "none", 10, arg_failure, TRUE, FALSE, character(0)),
    list("GET", "none", 10, simpleError("R"), TRUE, FALSE, character(0))
  )
  for (case in cases) {
    seen <- character(0)
    req <- retry_request(case[[1]], case[[2]], redirects = case[[3]],
                         is_transient = answer(case[[5]]))
    outcome <- case[[4]]
    delay <- if (inherits(outcome, "condition")) decide(req, condition = outcome) else
      decide(req, response = outcome)
    label <- sprintf("%s %s, %d redirects, %s, answer %s", case[[1]], case[[2]], case[[3]],
                     if (inherits(outcome, "condition")) class(outcome)[[1L]] else
                       sprintf("status %d", outcome$status), case[[5]])
    expect_identical(!is.na(delay), case[[6]], label = label)
    expect_identical(seen, case[[7]], label = label)
  }
  # A retried response still waits as Retry-After asks, within max_retry_after.
  yes <- retry_request(is_transient = function(x) TRUE)
  expect_identical(decide(yes, response = fake_response(200, "5")), 5)
  expect_true(is.na(decide(yes, response = fake_response(200, "61"))))
  # Not asked after the last try.
  seen <- character(0)
  req <- retry_request(max_tries = 2, is_transient = answer(TRUE))
  expect_true(is.na(decide(req, attempt = 2L, response = fake_response(503))))
  expect_length(seen, 0L)
})

test_that("an error in is_transient is raised as itself, and a non-flag answer is refused", {
  boom <- structure(class = c("my_error", "error", "condition"),
                    list(message = "boom", call = NULL))
  req <- retry_request(is_transient = function(x) stop(boom))
  expect_identical(tryCatch(decide(req, response = fake_response(503)), error = identity), boom)
  # Also out of the loop, whose catch is for the library's failures only.
  calls <- 0L
  failing <- function() {
    calls <<- calls + 1L
    stop(lib_condition(4, "connect"))
  }
  run <- with_waits(morvel:::retry_loop(req, failing))
  expect_identical(run$error, boom)
  expect_identical(calls, 1L)

  answers <- list(NA, "yes", c(TRUE, TRUE), NULL, 1, logical(0), list(TRUE))
  for (value in answers) {
    req <- retry_request(is_transient = function(x) value)
    err <- tryCatch(decide(req, response = fake_response(503)), error = identity)
    label <- paste(deparse(value), collapse = "")
    expect_s3_class(err, "mv_argument_error")
    expect_identical(err$arg, "is_transient", label = label)
    expect_match(conditionMessage(err),
                 "^mv_retry\\(\\): `is_transient` must return TRUE or FALSE, not ", label = label)
  }
  req <- retry_request(is_transient = function(x) "yes")
  expect_error(decide(req, response = fake_response(503)), "not \"yes\"", fixed = TRUE)
  req <- retry_request(is_transient = function(x) list(TRUE))
  expect_error(decide(req, response = fake_response(503)), "not an object of class list",
               fixed = TRUE)
  req <- retry_request(is_transient = function(x) c(TRUE, FALSE))
  expect_error(decide(req, response = fake_response(503)), "not a logical vector of length 2",
               fixed = TRUE)
})

test_that("max_seconds stops retries from starting past it and caps the drawn wait", {
  t0 <- as.POSIXct("2024-05-01 12:00:00", tz = "UTC")
  failure <- lib_condition(4, "connect")
  # max_seconds, seconds since the first attempt began, Retry-After (NULL: a failure), then the
  # wait: a number, NA, or the bound of a drawn one.
  cases <- list(
    list(Inf, 1000, NULL, list(bound = 100)),
    list(10, 4, NULL, list(bound = 6)),
    list(10, 9.5, NULL, list(bound = 0.5)),
    list(10, 10, NULL, NA),
    list(10, 12, NULL, NA),
    list(0, 0, NULL, NA),
    list(10, 4, "5", 5),
    list(10, 4, "6", 6),
    list(10, 4, "7", NA),
    list(10, 11, "0", NA),
    list(200, 0, "61", NA)
  )
  for (case in cases) {
    req <- retry_request(backoff = 100, max_backoff = 100, max_seconds = case[[1]])
    label <- sprintf("max_seconds %s, %s s in, Retry-After %s", case[[1]], case[[2]],
                     if (is.null(case[[3]])) "none" else case[[3]])
    draw <- function() {
      now <- t0 + case[[2]]
      if (is.null(case[[3]])) {
        morvel:::retry_decision(req, 1L, condition = failure, now = now, started = t0)
      } else {
        morvel:::retry_decision(req, 1L, response = fake_response(503, case[[3]]), now = now,
                                started = t0)
      }
    }
    if (is.list(case[[4]])) {
      draws <- vapply(1:200, function(i) draw(), numeric(1))
      expect_true(all(draws >= 0 & draws <= case[[4]]$bound), label = label)
      expect_gt(max(draws), case[[4]]$bound * 0.75)
    } else {
      expect_identical(draw(), as.numeric(case[[4]]), label = label)
    }
  }
  # Once the time is up, is_transient is not asked.
  asked <- 0L
  req <- retry_request(max_seconds = 1, is_transient = function(x) {
    asked <<- asked + 1L
    TRUE
  })
  expect_true(is.na(morvel:::retry_decision(req, 1L, condition = failure, now = t0 + 2,
                                            started = t0)))
  expect_identical(asked, 0L)
})

test_that("HTTP-dates parse in all three forms and nothing else", {
  now <- as.POSIXct("2024-05-01 00:00:00", tz = "UTC")
  expected <- as.POSIXct("1994-11-06 08:49:37", tz = "UTC")
  good <- c("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
            "Sun Nov  6 08:49:37 1994")
  for (text in good) {
    expect_equal(morvel:::http_date_parse(text, now), expected, label = text)
  }
  expect_equal(morvel:::http_date_parse("Thu Feb 29 00:00:00 2024", now),
               as.POSIXct("2024-02-29", tz = "UTC"))
  # A two-digit year more than 50 years ahead is in the past century.
  expect_equal(morvel:::http_date_parse("Tuesday, 01-Jan-74 00:00:00 GMT", now),
               as.POSIXct("2074-01-01", tz = "UTC"))
  expect_equal(morvel:::http_date_parse("Monday, 01-Jan-75 00:00:00 GMT", now),
               as.POSIXct("1975-01-01", tz = "UTC"))
  bad <- c("Sun, 06 Nov 1994 08:49:37 gmt", "sun, 06 Nov 1994 08:49:37 GMT",
           "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 nov 1994 08:49:37 GMT",
           "Sun, 30 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
           "Sun, 06 Nov 1994 08:60:00 GMT", "Sun, 06 Nov 1994 08:49 GMT",
           "Sun, 06 Nov 1994 08:49:37 GMT extra", "Sun, 06-Nov-94 08:49:37 GMT",
           "Sun Nov 6 08:49:37 1994", "1994-11-06T08:49:37Z", "")
  for (text in bad) {
    expect_true(is.na(morvel:::http_date_parse(text, now)), label = text)
  }
})

test_that("backoff waits are full jitter below a doubling, capped bound", {
  policy <- retry_request(backoff = 0.5, max_backoff = 3)$retry
  caps <- c(0.5, 1, 2, 3, 3, 3)
  for (k in seq_along(caps)) {
    draws <- vapply(1:300, function(i) morvel:::backoff_delay(policy, k), numeric(1))
    expect_true(all(draws >= 0 & draws <= caps[k]), label = k)
    # Uniform over the whole range: not stuck at the bottom or at the bound.
    expect_gt(max(draws), caps[k] * 0.75)
    expect_lt(min(draws), caps[k] * 0.25)
  }
  zero <- retry_request(backoff = 0)$retry
  expect_identical(morvel:::backoff_delay(zero, 4), 0)
})

test_that("mv_retry validates its settings and stores them", {
  req <- morvel::mv_request("http://h.test/")
  expect_null(req$retry)
  expect_identical(morvel::mv_retry(req)$retry,
                   list(max_tries = 3L, backoff = 0.5, max_backoff = 30, max_retry_after = 60,
                        is_transient = NULL, max_seconds = Inf))
  expect_identical(morvel::mv_retry(req, 1, 0, 0, Inf)$retry$max_retry_after, Inf)
  judge <- function(x) FALSE
  stored <- morvel::mv_retry(req, is_transient = judge, max_seconds = 0)$retry
  expect_identical(stored$is_transient, judge)
  expect_identical(stored$max_seconds, 0)
  bad <- list(
    list(list(max_tries = 0), "`max_tries` must be a single number >= 1"),
    list(list(max_tries = 2.5), "`max_tries` must be a whole number >= 1"),
    list(list(max_tries = "3"), "`max_tries`"),
    list(list(max_tries = NA), "`max_tries`"),
    list(list(max_tries = c(2, 3)), "`max_tries`"),
    list(list(max_tries = 3e9), "`max_tries`"),
    list(list(backoff = -1), "`backoff` must be a single number >= 0"),
    list(list(backoff = Inf), "`backoff` must be a single finite number >= 0"),
    list(list(max_backoff = Inf), "`max_backoff`"),
    list(list(max_retry_after = -0.5), "`max_retry_after` must be a single number >= 0"),
    list(list(is_transient = TRUE), "`is_transient` must be NULL or a function of one argument"),
    list(list(is_transient = "f"), "`is_transient`"),
    list(list(max_seconds = -1), "`max_seconds` must be a single number >= 0"),
    list(list(max_seconds = NA), "`max_seconds`"),
    list(list(max_seconds = "60"), "`max_seconds`")
  )
  for (case in bad) {
    expect_error(do.call(morvel::mv_retry, c(list(req), case[[1]])), case[[2]], fixed = TRUE,
                 label = names(case[[1]]))
  }
  expect_error(morvel::mv_retry(list()), "`req` must be a request")
  expect_output(print(morvel::mv_retry(req, 4)), "retry up to 4 tries")
})

test_that("the loop retries, waits, counts attempts and re-signals the last failure", {
  connect_failure <- lib_condition(4, "connect")
  scripted <- function(outcomes) {
    calls <- 0L
    list(attempt = function() {
      calls <<- calls + 1L
      outcome <- outcomes[[min(calls, length(outcomes))]]
      if (inherits(outcome, "condition")) stop(outcome)
      outcome
    }, calls = function() calls)
  }

  s <- scripted(list(connect_failure, connect_failure, fake_response(200)))
  run <- with_waits(morvel:::retry_loop(retry_request(max_tries = 5, backoff = 0.25), s$attempt))
  expect_identical(run$value$status, 200L)
  expect_identical(run$value$attempts, 3L)
  expect_length(run$waits, 2L)
  expect_true(run$waits[1] <= 0.25 && run$waits[2] <= 0.5)

  s <- scripted(list(connect_failure))
  run <- with_waits(morvel:::retry_loop(retry_request(max_tries = 4), s$attempt))
  expect_identical(s$calls(), 4L)
  expect_length(run$waits, 3L)
  expect_identical(class(run$error), class(connect_failure))
  expect_identical(run$error$attempts, 4L)
  expect_identical(unclass(run$error)[names(connect_failure)], unclass(connect_failure))

  # The server's wait replaces the backoff; the last response comes back when tries run out.
  s <- scripted(list(fake_response(503, "2")))
  run <- with_waits(morvel:::retry_loop(retry_request(max_tries = 3, backoff = 0), s$attempt))
  expect_identical(run$waits, c(2, 2))
  expect_identical(run$value$status, 503L)
  expect_identical(run$value$attempts, 3L)

  # R errors are not caught at all: they arrive unchanged after one attempt.
  r_error <- simpleError("from a body function")
  s <- scripted(list(r_error))
  run <- with_waits(morvel:::retry_loop(retry_request(), s$attempt))
  expect_identical(run$error, r_error)
  expect_identical(s$calls(), 1L)

  s <- scripted(list(fake_response(503, "0")))
  run <- with_waits(morvel:::retry_loop(morvel::mv_request("http://h.test/"), s$attempt))
  expect_identical(run$value$attempts, 1L)
  expect_identical(s$calls(), 1L)
  expect_length(run$waits, 0L)
})

test_that("the loop counts max_seconds from the first attempt and lets go of retried responses", {
  # Each attempt takes 0.25 s of the clock and fails; the waits are recorded, not slept. After the
  # second attempt 0.5 s have passed, past max_seconds = 0.4, so there is no third.
  calls <- 0L
  slow_failure <- function() {
    calls <<- calls + 1L
    Sys.sleep(0.25)
    stop(lib_condition(4, "connect"))
  }
  run <- with_waits(morvel:::retry_loop(
    retry_request(max_tries = 10, backoff = 100, max_backoff = 100, max_seconds = 0.4),
    slow_failure
  ))
  expect_s3_class(run$error, "mv_connect_error")
  expect_identical(run$error$attempts, 2L)
  expect_identical(calls, 2L)
  expect_length(run$waits, 1L)
  expect_lte(run$waits, 0.15 + 0.05)

  discarded <- integer(0)
  outcomes <- list(fake_response(503, "0"), fake_response(500, "0"), fake_response(200))
  calls <- 0L
  run <- with_waits(morvel:::retry_loop(retry_request(max_tries = 5), function() {
    calls <<- calls + 1L
    outcomes[[calls]]
  }, discard = function(resp) discarded <<- c(discarded, resp$status)))
  expect_identical(run$value$status, 200L)
  expect_identical(discarded, c(503L, 500L))
})

test_that("waits go to Sys.sleep when no hook is set", {
  the <- morvel:::the
  old <- the$sleep
  on.exit(the$sleep <- old)
  the$sleep <- NULL
  t0 <- proc.time()[["elapsed"]]
  morvel:::retry_sleep(0.2)
  expect_gte(proc.time()[["elapsed"]] - t0, 0.15)
})

# ---- against the scripted server ----

flaky_key <- function(label) paste0("retry-", label, "-", basename(tempfile("")))

flaky_url <- function(key, ...) peer_script_url(paste0("/flaky", peer_query(key = key, ...)))

flaky_count <- function(key) {
  resp <- morvel::mv_perform(morvel::mv_request(peer_script_url(paste0("/flaky-count",
                                                                       peer_query(key = key)))))
  as.integer(trimws(morvel::mv_resp_text(resp)))
}

test_that("503 and 429 with Retry-After are retried for GET and returned for POST", {
  skip_if_no_peers()
  for (code in c(503, 429)) {
    key <- flaky_key("get")
    run <- with_waits(morvel::mv_perform(
      morvel::mv_request(flaky_url(key, fail = 2, code = code, retry_after = 0)) |>
        morvel::mv_retry()
    ))
    expect_identical(morvel::mv_status(run$value), 200L, label = code)
    expect_identical(morvel::mv_resp_text(run$value), "ok after 3 tries\n")
    expect_identical(run$value$attempts, 3L)
    expect_identical(run$waits, c(0, 0))
    expect_identical(flaky_count(key), 3L)
  }

  # A POST without a body: the scripted server's /flaky reads a request body twice, so one with a
  # body would hang until the time limit.
  key <- flaky_key("post")
  run <- with_waits(morvel::mv_perform(
    morvel::mv_request(flaky_url(key, fail = 2, retry_after = 0)) |>
      morvel::mv_method("POST") |>
      morvel::mv_retry()
  ))
  expect_identical(morvel::mv_status(run$value), 503L)
  expect_identical(run$value$attempts, 1L)
  expect_length(run$waits, 0L)
  expect_identical(flaky_count(key), 1L)

})

test_that("500, 502, 503 and 504 without Retry-After are retried with the backoff for GET only", {
  skip_if_no_script_server()
  for (code in c(500, 502, 503, 504)) {
    key <- flaky_key(paste0("5xx-", code))
    run <- with_waits(morvel::mv_perform(
      morvel::mv_request(flaky_url(key, fail = 2, code = code)) |>
        morvel::mv_retry(backoff = 0.25, max_backoff = 0.25)
    ))
    expect_identical(morvel::mv_resp_text(run$value), "ok after 3 tries\n", label = code)
    expect_identical(run$value$attempts, 3L)
    expect_length(run$waits, 2L)
    expect_true(all(run$waits >= 0 & run$waits <= 0.25), label = code)
    expect_identical(flaky_count(key), 3L)
  }
  # A POST is never resent after a response, whatever its status.
  key <- flaky_key("post-500")
  run <- with_waits(morvel::mv_perform(
    morvel::mv_request(flaky_url(key, fail = 2, code = 500)) |>
      morvel::mv_method("POST") |>
      morvel::mv_retry()
  ))
  expect_identical(morvel::mv_status(run$value), 500L)
  expect_identical(run$value$attempts, 1L)
  expect_length(run$waits, 0L)
  expect_identical(flaky_count(key), 1L)

  # is_transient decides which statuses pass: 501 here, which the rules alone return.
  key <- flaky_key("501")
  req <- morvel::mv_request(flaky_url(key, fail = 1, code = 501))
  first <- with_waits(morvel::mv_perform(morvel::mv_retry(req, backoff = 0)))
  expect_identical(morvel::mv_status(first$value), 501L)
  only_501 <- function(x) inherits(x, "mv_response") && morvel::mv_resp_status(x) == 501L
  again <- with_waits(morvel::mv_perform(
    morvel::mv_retry(req, backoff = 0, is_transient = only_501)
  ))
  expect_identical(morvel::mv_resp_text(again$value), "ok after 2 tries\n")
  expect_identical(flaky_count(key), 2L)
})

test_that("the last response comes back when tries run out, then its status may be an error", {
  skip_if_no_peers()
  key <- flaky_key("run-out")
  req <- morvel::mv_request(flaky_url(key, fail = 5, retry_after = 0)) |> morvel::mv_retry(3)
  run <- with_waits(morvel::mv_perform(req))
  expect_identical(morvel::mv_status(run$value), 503L)
  expect_identical(run$value$attempts, 3L)
  expect_identical(flaky_count(key), 3L)
  expect_output(print(run$value), "Attempts: 3")

  key <- flaky_key("status-error")
  req <- morvel::mv_request(flaky_url(key, fail = 5, retry_after = 0)) |>
    morvel::mv_retry(2) |>
    morvel::mv_error_on_status()
  run <- with_waits(morvel::mv_perform(req))
  expect_s3_class(run$error, "mv_http_server_error")
  expect_identical(run$error$response$attempts, 2L)
  expect_identical(flaky_count(key), 2L)

  # A status error is never a reason to retry.
  key <- flaky_key("501")
  req <- morvel::mv_request(flaky_url(key, fail = 1, code = 501, retry_after = 0)) |>
    morvel::mv_retry() |>
    morvel::mv_error_on_status()
  run <- with_waits(morvel::mv_perform(req))
  expect_s3_class(run$error, "mv_http_server_error")
  expect_identical(flaky_count(key), 1L)

  ok <- morvel::mv_perform(morvel::mv_request(peer_script_url("/hello")))
  expect_identical(ok$attempts, 1L)
})

test_that("a refused connection is retried, for any method when no redirect is followed", {
  skip_if_no_peers()
  calls <- 0L
  body <- function() {
    calls <<- calls + 1L
    NULL
  }
  refused <- function() morvel::mv_request("http://127.0.0.1:1/")
  requests <- list(
    get = list(refused(), 3L),
    post = list(refused() |> morvel::mv_body_text("x") |> morvel::mv_redirects(0), 3L),
    streamed = list(refused() |> morvel::mv_body_function(body) |> morvel::mv_redirects(0), 3L),
    # Following redirects, the refusal might have come after a redirect: not resent.
    post_redirects = list(refused() |> morvel::mv_body_text("x"), 1L)
  )
  for (name in names(requests)) {
    req <- morvel::mv_retry(requests[[name]][[1]], max_tries = 3, backoff = 0.5, max_backoff = 0.75)
    tries <- requests[[name]][[2]]
    run <- with_waits(morvel::mv_perform(req))
    expect_s3_class(run$error, "mv_connect_error")
    expect_identical(run$error$phase, "connect", label = name)
    expect_identical(run$error$attempts, tries, label = name)
    expect_length(run$waits, tries - 1L)
    if (tries == 3L) expect_true(run$waits[1] <= 0.5 && run$waits[2] <= 0.75, label = name)
  }
  expect_identical(calls, 0L)
})

test_that("a connection closed after the request was sent is retried for GET only", {
  skip_if_no_peers()
  # An own pool: the library's single retry of a stale pooled connection must not add requests.
  pool <- morvel::mv_pool_new()
  key <- flaky_key("close-get")
  req <- morvel::mv_request(flaky_url(key, fail = 2, close = 1)) |>
    morvel::mv_pool(pool) |>
    morvel::mv_retry(3)
  run <- with_waits(morvel::mv_perform(req))
  expect_identical(morvel::mv_resp_text(run$value), "ok after 3 tries\n")
  expect_identical(run$value$attempts, 3L)
  expect_length(run$waits, 2L)
  expect_identical(flaky_count(key), 3L)

  key <- flaky_key("close-post")
  req <- morvel::mv_request(flaky_url(key, fail = 2, close = 1)) |>
    morvel::mv_method("POST") |>
    morvel::mv_pool(morvel::mv_pool_new()) |>
    morvel::mv_retry(3)
  run <- with_waits(morvel::mv_perform(req))
  expect_s3_class(run$error, "mv_io_error")
  expect_identical(run$error$attempts, 1L)
  expect_length(run$waits, 0L)
  expect_identical(flaky_count(key), 1L)

  # A PUT is resent when its body can be sent again, and not when a function produced it.
  pieces <- 0L
  bodies <- list(
    raw = function(req) morvel::mv_body_raw(req, charToRaw("again")),
    streamed = function(req) {
      sent <- FALSE
      morvel::mv_body_function(req, function() {
        if (sent) return(NULL)
        sent <<- TRUE
        pieces <<- pieces + 1L
        charToRaw("once only")
      })
    }
  )
  expected_attempts <- c(raw = 3L, streamed = 1L)
  for (name in names(bodies)) {
    req <- morvel::mv_request(peer_script_url("/close-before-head")) |>
      morvel::mv_method("PUT") |>
      morvel::mv_pool(morvel::mv_pool_new())
    req <- morvel::mv_retry(bodies[[name]](req), 3)
    run <- with_waits(morvel::mv_perform(req))
    expect_s3_class(run$error, "mv_io_error")
    expect_identical(run$error$attempts, expected_attempts[[name]], label = name)
  }
  expect_identical(pieces, 1L)
})

test_that("a timeout is retried with a fresh time limit for each attempt", {
  skip_if_no_peers()
  req <- morvel::mv_request(peer_script_url("/slow-head?ms=1500")) |>
    morvel::mv_timeout(0.3) |>
    morvel::mv_retry(2, backoff = 0)
  t <- timed(with_waits(morvel::mv_perform(req)))
  run <- t$value
  expect_s3_class(run$error, "mv_timeout_error")
  expect_identical(conditionMessage(run$error), "the total deadline of 0.3 s expired")
  expect_identical(run$error$attempts, 2L)
  expect_identical(run$waits, 0)
  # Two whole limits: a limit shared by the attempts would end the second one at once. The head
  # takes 1.5 s, so each attempt also ended at its limit rather than with the server.
  expect_gte(t$seconds, 2 * 0.3 - 0.02)
  expect_lt(t$seconds, 1.4)
})

test_that("a stream's opening is retried after a transient head, and its reads are not", {
  skip_if_no_script_server()
  key <- flaky_key("stream")
  track <- paste0(key, "-conns")
  req <- morvel::mv_request(flaky_url(key, fail = 2, code = 503, track = track)) |>
    morvel::mv_retry(backoff = 0)
  run <- with_waits(morvel::mv_stream_open(req))
  stream <- run$value
  expect_identical(morvel::mv_resp_status(morvel::mv_stream_response(stream)), 200L)
  expect_identical(morvel::mv_stream_response(stream)$attempts, 3L)
  expect_identical(rawToChar(morvel::mv_stream_read(stream, 1000)), "ok after 3 tries\n")
  morvel::mv_stream_close(stream)
  expect_identical(run$waits, c(0, 0))
  expect_identical(flaky_count(key), 3L)

  # Without a policy the first head is the stream's.
  key <- flaky_key("stream-once")
  stream <- morvel::mv_stream_open(morvel::mv_request(flaky_url(key, fail = 2, code = 503)))
  expect_identical(morvel::mv_resp_status(morvel::mv_stream_response(stream)), 503L)
  morvel::mv_stream_close(stream)
  expect_identical(flaky_count(key), 1L)

  # An error of is_transient comes out as itself, and the stream it was judging is closed.
  key <- flaky_key("stream-judge")
  track <- paste0(key, "-conns")
  req <- morvel::mv_request(flaky_url(key, fail = 2, code = 503, track = track)) |>
    morvel::mv_retry(is_transient = function(x) stop("judge failed"))
  expect_error(morvel::mv_stream_open(req), "judge failed", fixed = TRUE)
  expect_equal(peer_conn_count_settled(track, c(open = 0L, closed = 1L)),
               c(open = 0L, closed = 1L))

  # The head of a body that breaks off arrives whole: the break is a read failure, not retried.
  req <- morvel::mv_request(peer_script_url("/close-mid-body")) |> morvel::mv_retry(backoff = 0)
  run <- with_waits({
    stream <- morvel::mv_stream_open(req)
    while (length(morvel::mv_stream_read(stream, 2000)) > 0L) NULL
  })
  expect_s3_class(run$error, "mv_error")
  expect_identical(morvel::mv_stream_response(stream)$attempts, 1L)
  expect_length(run$waits, 0L)
})
