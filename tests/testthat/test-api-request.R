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
    stream_timeout_ms = 0L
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
})

test_that("query parameters are percent-encoded and appended", {
  cases <- list(
    list(url = "http://h/p", query = list(a = "1", b = "x y"), want = "http://h/p?a=1&b=x%20y"),
    list(url = "http://h/p?k=v", query = list(a = "&=+/?#"),
         want = "http://h/p?k=v&a=%26%3D%2B%2F%3F%23"),
    list(url = "http://h/p?", query = list(a = 1), want = "http://h/p?a=1"),
    list(url = "http://h/p#frag", query = list(a = TRUE), want = "http://h/p?a=TRUE#frag"),
    list(url = "http://h/p", query = list(a = NULL, b = 2), want = "http://h/p?b=2"),
    list(url = "http://h/p", query = list(a = NULL), want = "http://h/p"),
    list(url = "http://h/p", query = list("sp ace" = "\u00e9"), want = "http://h/p?sp%20ace=%C3%A9"),
    list(url = "http://h/p", query = list(n = 100000), want = "http://h/p?n=100000")
  )
  for (case in cases) {
    req <- do.call(mv_url_query, c(list(mv_request(case$url)), case$query))
    expect_identical(req$url, case$want, info = case$url)
  }
  twice <- mv_request("http://h/") |> mv_url_query(a = 1) |> mv_url_query(b = 2)
  expect_identical(twice$url, "http://h/?a=1&b=2")
})

test_that("a later header replaces an earlier one of the same name, case-insensitively", {
  req <- mv_request("http://h/") |>
    mv_headers(Accept = "text/html", "X-One" = "1") |>
    mv_headers(accept = "application/json") |>
    mv_headers("X-Two" = "2", "X-One" = NULL)
  args <- call_args(req)
  expect_identical(args$header_names, c("accept", "X-Two"))
  expect_identical(args$header_values, c("application/json", "2"))
})

test_that("bodies are bytes with their Content-Type and make the default method POST", {
  text <- mv_request("http://h/") |> mv_body_text("h\u00e9llo")
  args <- call_args(text)
  expect_identical(args$method, "POST")
  expect_identical(args$body, charToRaw(enc2utf8("h\u00e9llo")))
  expect_identical(args$header_names, "Content-Type")
  expect_identical(args$header_values, "text/plain; charset=utf-8")

  raw <- mv_request("http://h/") |> mv_body_raw(as.raw(0:3))
  expect_identical(call_args(raw)$body, as.raw(0:3))
  expect_null(call_args(raw)$header_names)

  # A Content-Type the user set wins over the body's.
  typed <- mv_request("http://h/") |> mv_headers("content-type" = "x/y") |>
    mv_body_raw(as.raw(1), type = "a/b")
  expect_identical(call_args(typed)$header_values, "x/y")

  form <- mv_request("http://h/") |> mv_body_form("a b" = "1&2", c = "=", d = NULL, e = "\u00e9")
  args <- call_args(form)
  expect_identical(rawToChar(args$body), "a%20b=1%262&c=%3D&e=%C3%A9")
  expect_identical(args$header_values, "application/x-www-form-urlencoded")
  expect_identical(call_args(mv_method(form, "PATCH"))$method, "PATCH")
})

test_that("argument errors name the argument", {
  req <- mv_request("http://h/")
  expect_error(mv_request(NA_character_), "`url`")
  expect_error(mv_request(c("a", "b")), "`url`")
  expect_error(mv_method("http://h/", "GET"), "`req`")
  expect_error(mv_method(req, "BAD METHOD"), "`method`")
  expect_error(mv_url_query(req, 1), "`...`")
  expect_error(mv_url_query(req, a = 1:2), "`...\\$a`")
  expect_error(mv_headers(req, A = 1), "`...\\$A`")
  expect_error(mv_body_raw(req, "text"), "`raw`")
  expect_error(mv_body_text(req, 1), "`text`")
  expect_error(mv_timeout(req, -1), "`seconds`")
  expect_error(mv_timeout(req, "5"), "`seconds`")
  expect_error(mv_redirects(req, 1.5), "`n`")
  expect_error(mv_verify(req, NA), "`verify`")
  expect_error(mv_body_limit(req, 0), "`bytes`")
  expect_error(mv_decompress(req, "yes"), "`decompress`")
  expect_error(mv_proxy(req, TRUE), "`proxy`")
  expect_error(mv_tls(req, min_version = "1.1"), "`min_version`")
  expect_error(mv_tls(req, pins = character(0)), "`pins`")
  expect_error(mv_http_version(req, "h3"), "`version`")
  expect_error(mv_secrets(req, params = NA_character_), "`params`")
  expect_error(mv_trace(req, NULL), "`trace`")
  expect_error(mv_pool(req, "pool"), "`pool`")
  expect_error(morvel::mv_perform(req, download = 1), "`download`")
  expect_error(morvel::mv_pool_new(max_idle = -1), "`max_idle`")
  expect_error(morvel::mv_pool_stats(NULL), "`pool`")
})

test_that("a printed request shows no secret", {
  req <- mv_request("https://user:pw-secret@h.test/p?token=tok-secret&sig=sig-secret&q=visible") |>
    mv_headers(Authorization = "Bearer auth-secret", "X-Key" = "key-secret",
               Accept = "text/plain") |>
    mv_secrets(params = "sig", headers = "X-Key") |>
    mv_body_form(password = "form-secret", user = "ann")
  out <- paste(capture.output(print(req)), collapse = "\n")
  for (secret in c("pw-secret", "tok-secret", "sig-secret", "auth-secret", "key-secret",
                   "form-secret")) {
    expect_false(grepl(secret, out, fixed = TRUE), info = secret)
  }
  expect_match(out, "POST https://h.test/p?", fixed = TRUE)
  expect_match(out, "q=visible", fixed = TRUE)
  expect_match(out, "Authorization: <redacted>", fixed = TRUE)
  expect_match(out, "X-Key: <redacted>", fixed = TRUE)
  expect_match(out, "Accept: text/plain", fixed = TRUE)
  expect_match(out, "user=ann", fixed = TRUE)

  proxied <- mv_request("http://h/") |> mv_proxy("http://pu:proxy-secret@127.0.0.1:3128")
  expect_false(any(grepl("proxy-secret", capture.output(print(proxied)), fixed = TRUE)))
})

test_that("pools convert seconds to milliseconds and the default pool is made once", {
  pool <- morvel::mv_pool_new(max_idle = 3, max_per_host = 2, idle_timeout = 1.5,
                              keepalive_time = 10, keepalive_timeout = 5)
  expect_s3_class(pool, "mv_pool")
  expect_identical(morvel::mv_pool_config(pool)[c("max_idle", "max_per_host", "idle_timeout_ms",
                                                  "keepalive_time_ms", "keepalive_timeout_ms")],
                   c(max_idle = 3, max_per_host = 2, idle_timeout_ms = 1500,
                     keepalive_time_ms = 10000, keepalive_timeout_ms = 5000))
  stats <- morvel::mv_pool_stats(pool)
  expect_type(stats, "double")
  expect_true(all(c("idle", "hits", "misses") %in% names(stats)))
  expect_identical(morvel::mv_default_pool(), morvel::mv_default_pool())
  expect_output(print(pool), "<mv_pool> 0 idle")
})
