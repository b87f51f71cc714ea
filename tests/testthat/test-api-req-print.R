# What printing and str() show of a request: what will be sent, with every secret redacted.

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

# A request carrying every kind of secret the package knows: credentials in the URL, a secret
# query parameter by default (token) and by name (sig), a bearer token, a secret header by name,
# a password field in a form body and a proxy password.
secret_request <- function() {
  mv_request("https://user:pw-secret@h.test/p?token=tok-secret&sig=sig-secret&q=visible") |>
    mv_headers(Authorization = "Bearer auth-secret", "X-Key" = "key-secret",
               Accept = "text/plain") |>
    mv_secrets(params = "sig", headers = "X-Key") |>
    mv_body_form(password = "form-secret", user = "ann") |>
    mv_proxy("http://pu:proxy-secret@127.0.0.1:3128")
}

test_that("print() and str() of a request with secrets", {
  req <- secret_request()
  expect_snapshot({
    print(req)
    str(req)
  })
  out <- paste(capture.output(print(req), str(req)), collapse = "\n")
  for (secret in c("pw-secret", "tok-secret", "sig-secret", "auth-secret", "key-secret",
                   "form-secret", "proxy-secret")) {
    expect_false(grepl(secret, out, fixed = TRUE), info = secret)
  }
})

test_that("print() of requests with each kind of body and every option", {
  path <- tempfile("body-")
  writeLines("file body", path)
  on.exit(unlink(path))
  scrub <- function(lines) gsub(path, "<path>", lines, fixed = TRUE)
  expect_snapshot(transform = scrub, {
    mv_request("http://h.test/")
    mv_request("http://h.test/") |> mv_body_raw(as.raw(1:3), type = "application/octet-stream")
    mv_request("http://h.test/") |> mv_body_json(list(a = 1)) |> mv_method("PUT")
    mv_request("http://h.test/") |> mv_body_file(path)
    mv_request("http://h.test/") |> mv_body_function(function() NULL)
    mv_request("https://h.test/") |>
      mv_timeout(2.5) |> mv_redirects(0) |> mv_verify(FALSE) |> mv_max_response_bytes(1e6) |>
      mv_decompress(FALSE) |> mv_proxy(FALSE) |> mv_tls(ca_file = "/ca.pem") |>
      mv_http_version("off") |> mv_trace() |> mv_error_on_status() |>
      mv_retry(max_tries = 4) |> mv_pool(mv_pool_new())
  })
})

test_that("str() of a request shows the body's description, never its bytes", {
  req <- mv_request("http://h.test/") |> mv_body_text("private text") |>
    mv_pool(mv_pool_new())
  expect_snapshot(str(req))
})
