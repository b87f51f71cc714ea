# mv_perform_promise(): requests that run while R's event loop is idle. Each test drives the loop
# itself with later::run_now() until its promises have settled.

skip_if_no_promises <- function() {
  testthat::skip_if_not_installed("promises")
  testthat::skip_if_not_installed("later")
}

# Runs the event loop until done() is TRUE, for at most `seconds`.
run_until <- function(done, seconds = 10) {
  stop_at <- Sys.time() + seconds
  while (!done() && Sys.time() < stop_at) later::run_now(0.05)
  done()
}

# The settled value of each promise: the response, or the condition of a rejection.
settle_all <- function(promises_list, seconds = 10) {
  out <- vector("list", length(promises_list))
  settled <- 0L
  for (i in seq_along(promises_list)) local({
    k <- i
    promises::then(promises_list[[k]],
                   function(value) { out[[k]] <<- value; settled <<- settled + 1L },
                   function(condition) { out[[k]] <<- condition; settled <<- settled + 1L })
  })
  expect_true(run_until(function() settled == length(promises_list), seconds))
  out
}

test_that("mv_perform_promise() checks its arguments", {
  err <- expect_error(mv_perform_promise("http://x/"), class = "mv_argument_error")
  expect_match(conditionMessage(err), "^mv_perform_promise\\(\\): `req` must be")
  err <- expect_error(mv_perform_promise(mv_request("http://x/"), path = 1),
                      class = "mv_argument_error")
  expect_match(conditionMessage(err), "`path` must be")
})

test_that("promises in flight together run at once, on one engine", {
  skip_if_no_promises()
  skip_if_no_script_server()
  started <- Sys.time()
  ps <- lapply(1:5, function(i) {
    mv_perform_promise(mv_request(peer_script_url(sprintf("/slow-head?ms=400&i=%d", i))))
  })
  # The promise is there at once; nothing has waited for the server.
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 0.3)
  out <- settle_all(ps)
  took <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  for (i in 1:5) {
    expect_s3_class(out[[i]], "mv_response")
    expect_match(mv_resp_url(out[[i]]), sprintf("i=%d$", i))
  }
  expect_lt(took, 1.5)
})

test_that("a failure rejects the promise with its condition, a status only when asked", {
  skip_if_no_promises()
  skip_if_no_script_server()
  out <- settle_all(list(
    mv_perform_promise(mv_request("http://127.0.0.1:1/") |> mv_timeout(5)),
    mv_perform_promise(mv_request(peer_script_url("/status?code=503")) |> mv_error_on_status()),
    mv_perform_promise(mv_request(peer_script_url("/status?code=503"))),
    mv_perform_promise(mv_request(peer_script_url("/hang")) |> mv_timeout(0.5))
  ))
  expect_s3_class(out[[1]], "mv_connect_error")
  expect_s3_class(out[[2]], "mv_http_server_error")
  expect_identical(mv_resp_status(out[[3]]), 503L)
  expect_s3_class(out[[4]], "mv_timeout_error")
})

test_that("retries of a promise wait in the event loop, and downloads go to their file", {
  skip_if_no_promises()
  skip_if_no_script_server()
  key <- paste0("promise-retry-", Sys.getpid(), "-", sample.int(1e6, 1))
  flaky <- mv_request(peer_script_url(sprintf("/flaky?key=%s&fail=2&code=503&retry_after=0",
                                              key))) |> mv_retry(max_tries = 3)
  path <- tempfile("promise-dl")
  out <- settle_all(list(
    mv_perform_promise(flaky),
    mv_perform_promise(mv_request(peer_script_url("/body?bytes=50000")), path = path)
  ))
  expect_identical(mv_resp_text(out[[1]]), "ok after 3 tries\n")
  expect_identical(out[[1]]$attempts, 3L)
  expect_identical(file.size(path), 50000)
  expect_length(mv_resp_raw(out[[2]]), 0L)
})

test_that("a promise retries a 5xx, and an error of is_transient rejects it", {
  skip_if_no_promises()
  skip_if_no_script_server()
  key <- paste0("promise-5xx-", Sys.getpid(), "-", sample.int(1e6, 1))
  url <- function(k) peer_script_url(sprintf("/flaky?key=%s&fail=1&code=504", k))
  judge <- function(x) stop(structure(class = c("judge_error", "error", "condition"),
                                      list(message = "judge failed", call = NULL)))
  out <- settle_all(list(
    mv_perform_promise(mv_request(url(key)) |> mv_retry(backoff = 0)),
    mv_perform_promise(mv_request(url(paste0(key, "-judge"))) |> mv_retry(is_transient = judge))
  ))
  expect_identical(mv_resp_text(out[[1]]), "ok after 2 tries\n")
  expect_identical(out[[1]]$attempts, 2L)
  expect_s3_class(out[[2]], "judge_error")
})

test_that("promises and a blocking request share the pool", {
  skip_if_no_promises()
  skip_if_no_script_server()
  pool <- mv_pool_new()
  req <- mv_request(peer_script_url("/hello")) |> mv_pool(pool)
  first <- settle_all(list(mv_perform_promise(req)))[[1]]
  second <- mv_perform(req)
  expect_identical(mv_resp_header(second, "X-Conn"), mv_resp_header(first, "X-Conn"))
  expect_identical(mv_resp_header(second, "X-Request-Index"), "2")
})
