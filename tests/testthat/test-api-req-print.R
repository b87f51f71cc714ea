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

# Every secret the package knows, each with a value that must never be shown: credentials in the
# URL, a secret query pair and one in the fragment, the secret header fields, a form password in
# a bracketed name and a proxy password.
shown_secrets <- c("pw-secret", "tok-secret", "frag-secret", "bearer-secret", "cookie-secret",
                   "pa-secret", "key-secret", "form-secret", "proxy-secret")

secret_headers_of <- function(req) {
  mv_headers(req, Authorization = "Bearer bearer-secret", Cookie = "sid=cookie-secret",
             "Proxy-Authorization" = "Basic pa-secret", "Private-Token" = "key-secret")
}

# Everything an ordinary user may type to look at an object, down to its plain fields.
shown_ways <- list(
  print = function(x) print(x),
  format = function(x) print(format(x)),
  str = function(x) str(x),
  summary = function(x) print(summary(x)),
  unclassed = function(x) str(unclass(x)),
  fields = function(x) print(as.list(x)),
  dput = function(x) dput(x)
)
condition_ways <- list(
  print = function(e) print(e),
  message = function(e) cat(conditionMessage(e)),
  fields = function(e) print(unclass(e)),
  str = function(e) str(e)
)

expect_nothing_shown <- function(ways, x, label) {
  for (way in names(ways)) {
    # summary() of a stream (an environment) fails in base R; its message must not show one either.
    out <- paste(capture.output(tryCatch(ways[[way]](x),
                                         error = function(e) cat(conditionMessage(e)))),
                 collapse = "\n")
    for (secret in shown_secrets) {
      expect_false(grepl(secret, out, fixed = TRUE), info = paste(label, way, secret))
    }
  }
}

test_that("no ordinary way of showing a request, response, stream or trace shows a secret", {
  skip_if_no_peers()
  url <- paste0(peer_nginx_url("/hello.txt"), "?access_token=tok-secret&q=1",
                "#state=s&access_token=frag-secret")
  req <- mv_request(url) |> secret_headers_of() |> mv_trace()
  form <- mv_request(url) |> mv_body_form("user[password]" = "form-secret", user = "ann")
  resp <- mv_perform(req)
  stream <- mv_stream_open(req)
  on.exit(mv_stream_close(stream))
  objects <- list(request = req, form = form, response = resp, stream = stream,
                  trace = mv_resp_trace(resp),
                  proxied = mv_request(url) |> mv_proxy("user:proxy-secret@127.0.0.1:3128"))
  for (label in names(objects)) expect_nothing_shown(shown_ways, objects[[label]], label)
  expect_match(paste(format(req), collapse = "\n"), "#state=s&access_token=<redacted>",
               fixed = TRUE)
})

test_that("no condition or warning shows a secret, whatever form the URL or proxy takes", {
  skip_if_no_peers()
  refused <- "127.0.0.1:1"
  cases <- list(
    userinfo = mv_request(sprintf("http://user:pw-secret@%s/?token=tok-secret", refused)),
    leading_space = mv_request(sprintf(" http://user:pw-secret@%s/", refused)),
    hash_in_password = mv_request(sprintf("http://user:a#pw-secret@%s/", refused)),
    query_in_password = mv_request(sprintf("http://user:a?pw-secret@%s/", refused)),
    status = mv_request(paste0(peer_nginx_url("/missing"), "?access_token=tok-secret")) |>
      secret_headers_of() |> mv_error_on_status(),
    proxy_no_scheme = mv_request(peer_nginx_url("/")) |>
      mv_proxy(sprintf("user:proxy-secret@%s", refused)),
    proxy_space = mv_request(peer_nginx_url("/")) |>
      mv_proxy(sprintf(" http://user:proxy-secret@%s", refused)),
    proxy_hash = mv_request(peer_nginx_url("/")) |>
      mv_proxy(sprintf("http://user:a#proxy-secret@%s", refused))
  )
  for (label in names(cases)) {
    req <- cases[[label]]
    expect_nothing_shown(shown_ways, req, label)
    cnd <- tryCatch(mv_perform(mv_timeout(req, 5)), condition = function(c) c)
    expect_true(inherits(cnd, "condition"), info = label)
    expect_nothing_shown(condition_ways, cnd, label)
  }
})

test_that("redaction changes only what is shown: every secret is sent as given", {
  skip_if_no_peers()
  url <- paste0(peer_script_url("/echo"),
                "?token%5B%5D=tok-secret&X-Amz-Signature=sig-secret&X-Amz-Credential=cred-secret")
  req <- mv_request(url) |>
    mv_headers("Private-Token" = "key-secret", "X-Goog-Api-Key" = "goog-secret",
               "Api-Key" = "api-secret") |>
    mv_body_form("user[password]" = "form-secret", client_secret = "client-secret")
  sent <- rawToChar(mv_resp_raw(mv_perform(req)))
  shown <- paste(capture.output(print(req), str(req)), collapse = "\n")
  for (secret in c("tok-secret", "sig-secret", "cred-secret", "key-secret", "goog-secret",
                   "api-secret", "form-secret", "client-secret")) {
    expect_true(grepl(secret, sent, fixed = TRUE), info = secret)
    expect_false(grepl(secret, shown, fixed = TRUE), info = secret)
  }
})
