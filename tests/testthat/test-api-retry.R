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

test_that("responses are retried only for 429 and 503 with an acceptable Retry-After", {
  now <- as.POSIXct("2024-05-01 12:00:00", tz = "UTC")
  cases <- list(
    list("GET", "none", 503, "0", 0),
    list("GET", "none", 429, "7", 7),
    list("PUT", "raw", 503, " 3 ", 3),
    list("GET", "none", 503, "60", 60),
    list("GET", "none", 503, "61", NA),
    list("GET", "none", 503, NULL, NA),
    list("GET", "none", 503, "", NA),
    list("GET", "none", 503, "soon", NA),
    list("GET", "none", 503, "1.5", NA),
    list("GET", "none", 503, "-1", NA),
    list("GET", "none", 500, "1", NA),
    list("GET", "none", 502, "1", NA),
    list("GET", "none", 200, "1", NA),
    list("GET", "none", 301, "1", NA),
    list("POST", "raw", 503, "0", NA),
    list("PUT", "function", 429, "0", NA),
    list("GET", "none", 503, "Wed, 01 May 2024 12:00:30 GMT", 30),
    list("GET", "none", 429, "Wednesday, 01-May-24 12:01:00 GMT", 60),
    list("GET", "none", 503, "Wed May  1 12:00:05 2024", 5),
    list("GET", "none", 503, "Wed, 01 May 2024 11:00:00 GMT", 0),
    list("GET", "none", 503, "Wed, 01 May 2024 12:01:01 GMT", NA),
    list("GET", "none", 503, "Wed, 01 May 2024 12:00:30 UTC", NA)
  )
  for (case in cases) {
    req <- retry_request(case[[1]], case[[2]], backoff = 100, max_backoff = 100)
    resp <- fake_response(case[[3]], case[[4]])
    label <- sprintf("%s %s, status %d, Retry-After %s", case[[1]], case[[2]], case[[3]],
                     if (is.null(case[[4]])) "none" else dQuote(case[[4]], FALSE))
    expect_identical(decide(req, response = resp, now = now), as.numeric(case[[5]]),
                     label = label)
  }
  # The limit is the request's own.
  req <- retry_request(max_retry_after = 120)
  expect_identical(decide(req, response = fake_response(503, "120")), 120)
  req <- retry_request(max_retry_after = 0)
  expect_true(is.na(decide(req, response = fake_response(503, "1"))))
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
                   list(max_tries = 3L, backoff = 0.5, max_backoff = 30, max_retry_after = 60))
  expect_identical(morvel::mv_retry(req, 1, 0, 0, Inf)$retry$max_retry_after, Inf)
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
    list(list(max_retry_after = -0.5), "`max_retry_after` must be a single number >= 0")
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

  # Without Retry-After a 503 is the server's answer, not an invitation.
  key <- flaky_key("no-retry-after")
  run <- with_waits(morvel::mv_perform(
    morvel::mv_request(flaky_url(key, fail = 2)) |> morvel::mv_retry()
  ))
  expect_identical(morvel::mv_status(run$value), 503L)
  expect_identical(flaky_count(key), 1L)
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
  key <- flaky_key("500")
  req <- morvel::mv_request(flaky_url(key, fail = 1, code = 500, retry_after = 0)) |>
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
