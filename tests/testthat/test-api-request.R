# The request builder and its serialisation to the named list of C_mv_perform_request. No
# network: mv_call_args() is the list mv_perform() passes on.

call_args <- function(req, ...) morvel:::mv_call_args(req, ...)

test_that("a bare request serialises to the named fields with their values", {
  args <- call_args(mv_request("http://example.test/a"))
  # No pool of its own: the session's default pool, the same handle every time.
  pool <- morvel::mv_default_pool()$handle
  expect_identical(args, list(
    method = "GET", url = "http://example.test/a", header_names = NULL, header_values = NULL,
    body = NULL, timeout_ms = 0L, max_redirects = 10L, verify = TRUE, max_body_bytes = 0,
    user_agent = NULL, decompress = TRUE, pool = pool, download_path = NULL,
    body_callback = NULL, proxy = NULL, tls = NULL, trace = FALSE,
    secret_names = list(NULL, NULL), http_version = NULL, stream = FALSE, body_function = NULL,
    stream_timeout_ms = 0L, connect_timeout_ms = 0L, idle_timeout_ms = 0L, cookies = NULL,
    digest_auth = NULL, verbose = NULL
  ))
  expect_true(.Call(morvel:::C_mv_pool_valid, args$pool))
  # The names are the fields C_mv_perform_request reads, each once.
  expect_identical(names(args), names(perform_fields("http://example.test/a")))
})

test_that("every builder reaches its argument", {
  pin <- paste0("sha256//", strrep("A", 43), "=")
  pool <- morvel::mv_pool_new(max_idle = 2)
  req <- mv_request("https://example.test/") |>
    mv_method("PUT") |>
    mv_timeout(2.5) |>
    mv_redirects(0) |>
    mv_tls(ca_file = "/tmp/ca.pem", ca_extra = "/tmp/extra.pem", pins = pin,
           min_version = "1.3") |>
    mv_verify(FALSE) |>
    mv_body_limit(1e6) |>
    mv_user_agent("agent/1") |>
    mv_decompress(FALSE) |>
    mv_proxy("http://127.0.0.1:3128") |>
    mv_http_version("required") |>
    mv_secrets(params = "sig", headers = "X-Key") |>
    mv_trace() |>
    mv_pool(pool)
  args <- call_args(req, download = "/tmp/out.bin")
  expect_identical(args$method, "PUT")
  expect_identical(args$timeout_ms, 2500L)
  expect_identical(args$max_redirects, 0L)
  expect_false(args$verify)
  expect_identical(args$max_body_bytes, 1e6)
  expect_identical(args$user_agent, "agent/1")
  expect_false(args$decompress)
  expect_identical(args$proxy, "http://127.0.0.1:3128")
  expect_identical(args$tls, list(ca_file = "/tmp/ca.pem", ca_extra = "/tmp/extra.pem",
                                  pins = pin, min_version = 13L))
  expect_identical(args$http_version, "required")
  expect_identical(args$secret_names, list("sig", "X-Key"))
  expect_true(args$trace)
  expect_identical(args$pool, pool$handle)
  expect_identical(args$download_path, "/tmp/out.bin")

  expect_identical(call_args(mv_http_version(req, "off"))$http_version, "off")
  expect_null(call_args(mv_http_version(req, "auto"))$http_version)
  expect_identical(call_args(mv_proxy(req, FALSE))$proxy, FALSE)
  expect_identical(call_args(mv_tls(req, min_version = 1.2))$tls, list(min_version = 12L))
  expect_identical(call_args(mv_tls(req, resume = FALSE))$tls, list(resume = FALSE))
})

test_that("mv_timeout() sets each of the three limits, and Inf removes one", {
  req <- mv_request("http://example.test/")
  # The call, then timeout_ms, connect_timeout_ms and idle_timeout_ms: 0 is the library's default
  # (none, 10 s, 30 s), NA no limit.
  cases <- list(
    list(quote(req), 0L, 0L, 0L),
    list(quote(mv_timeout(req, 2.5)), 2500L, 0L, 0L),
    list(quote(mv_timeout(req, seconds = 2.5)), 2500L, 0L, 0L),
    list(quote(mv_timeout(req, total = 60, connect = 3, idle = 0.25)), 60000L, 3000L, 250L),
    list(quote(mv_timeout(req, connect = Inf, idle = Inf)), 0L, NA_integer_, NA_integer_),
    list(quote(mv_timeout(mv_timeout(req, 5, idle = 1), connect = 2)), 5000L, 2000L, 1000L),
    list(quote(mv_timeout(mv_timeout(req, 5), Inf)), 0L, 0L, 0L)
  )
  for (case in cases) {
    args <- call_args(eval(case[[1]]))
    label <- deparse(case[[1]])
    expect_identical(args$timeout_ms, case[[2]], info = label)
    expect_identical(args$connect_timeout_ms, case[[3]], info = label)
    expect_identical(args$idle_timeout_ms, case[[4]], info = label)
  }
  expect_output(print(mv_timeout(req, 5, connect = 2, idle = Inf)),
                "timeout 5s; connect timeout 2s; idle timeout none", fixed = TRUE)
})

