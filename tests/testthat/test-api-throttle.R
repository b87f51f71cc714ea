# Throttling: the schedule as a pure function of the clock, then requests against the scripted
# server, one at a time and in a batch.

test_that("a realm's schedule lets capacity requests through, then keeps to the rate", {
  env <- morvel:::the
  old <- env$throttle
  on.exit(env$throttle <- old)
  env$throttle <- NULL
  req <- mv_request("http://Example.ORG:8080/a") |> mv_throttle(rate = 2, capacity = 3)
  expect_identical(req$throttle$realm, "example.org")
  reserve <- function(at) morvel:::throttle_reserve(req, now = at)
  # Three at once, then every half second.
  expect_equal(vapply(c(100, 100, 100, 100, 100), reserve, 0), c(0, 0, 0, 0.5, 1))
  # After a quiet spell the burst is back, but never more than capacity of it.
  expect_equal(vapply(c(200, 200, 200, 200), reserve, 0), c(0, 0, 0, 0.5))
  # Another realm has its own schedule; one named explicitly is shared across hosts.
  other <- mv_request("http://other.example/") |> mv_throttle(rate = 1)
  expect_equal(morvel:::throttle_reserve(other, now = 200), 0)
  shared_a <- mv_request("http://a.example/") |> mv_throttle(rate = 1, realm = "api")
  shared_b <- mv_request("http://b.example/") |> mv_throttle(rate = 1, realm = "api")
  expect_equal(morvel:::throttle_reserve(shared_a, now = 300), 0)
  expect_equal(morvel:::throttle_reserve(shared_b, now = 300), 1)
  # An unused reservation given back leaves one interval.
  morvel:::throttle_release(list(shared_a), now = 300)
  expect_equal(morvel:::throttle_reserve(shared_b, now = 300), 1)
  expect_identical(morvel:::url_host("https://user@[::1]:443/x"), "[::1]")
  expect_output(print(req), "throttle 2/s for example.org", fixed = TRUE)
  for (bad in list(quote(mv_throttle(req, 0)), quote(mv_throttle(req, Inf)),
                   quote(mv_throttle(req, 1, capacity = 1.5)), quote(mv_throttle(req, 1, realm = 3)))) {
    expect_error(eval(bad), class = "mv_argument_error", info = deparse(bad))
  }
})

test_that("throttled requests keep to the rate, one at a time and in a batch", {
  skip_if_no_script_server()
  realm <- paste0("throttle-test-", Sys.getpid(), "-", sample.int(1e6, 1))
  req <- mv_request(peer_script_url("/hello")) |> mv_throttle(rate = 10, realm = realm)
  started <- Sys.time()
  for (i in 1:4) expect_identical(mv_resp_status(mv_perform(req)), 200L)
  # Four requests at ten a second: the last goes no sooner than 0.3 s after the first.
  expect_gte(as.numeric(Sys.time() - started, units = "secs"), 0.28)
  realm2 <- paste0(realm, "-batch")
  reqs <- lapply(1:6, function(i) {
    mv_request(peer_script_url("/hello")) |> mv_throttle(rate = 20, realm = realm2)
  })
  started <- Sys.time()
  resps <- mv_perform_parallel(reqs, max_active = 6, progress = FALSE)
  expect_gte(as.numeric(Sys.time() - started, units = "secs"), 0.24)
  expect_identical(vapply(resps, mv_resp_status, 0L), rep(200L, 6))
})
