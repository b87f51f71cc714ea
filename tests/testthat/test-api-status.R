# HTTP status errors: mv_check_status() on response fixtures, and mv_error_on_status() through
# mv_perform() against the scripted server.

# A response as mv_perform() makes it, without the network.
fake_response <- function(status, url = "http://h.test/p?sig=s3cret&q=1", method = "GET",
                          secret_params = "sig") {
  result <- list(status = as.integer(status), headers = c("Content-Type" = "text/plain"),
                 body = charToRaw("oops\n"), url = url, method = method)
  morvel:::as_response(result, list(url = url, secret_params = secret_params))
}

status_error <- function(resp) {
  tryCatch(morvel::mv_check_status(resp), error = identity)
}

test_that("a status below 400 passes through invisibly", {
  for (status in c(100L, 200L, 204L, 302L, 304L, 399L)) {
    resp <- fake_response(status)
    visible <- withVisible(morvel::mv_check_status(resp))
    expect_false(visible$visible, label = status)
    expect_identical(visible$value, resp, label = status)
  }
})

test_that("4xx and 5xx statuses signal client and server errors with every field", {
  client <- c("mv_http_client_error", "mv_http_status_error", "mv_error", "morvel_error", "error",
              "condition")
  server <- c("mv_http_server_error", "mv_http_status_error", "mv_error", "morvel_error", "error",
              "condition")
  cases <- list(
    list(status = 400L, code = 22L, class = client, label = "HTTP 400 Bad Request"),
    list(status = 404L, code = 22L, class = client, label = "HTTP 404 Not Found"),
    list(status = 413L, code = 22L, class = client, label = "HTTP 413 Content Too Large"),
    list(status = 429L, code = 22L, class = client, label = "HTTP 429 Too Many Requests"),
    list(status = 499L, code = 22L, class = client, label = "HTTP 499"),
    list(status = 500L, code = 23L, class = server, label = "HTTP 500 Internal Server Error"),
    list(status = 502L, code = 23L, class = server, label = "HTTP 502 Bad Gateway"),
    list(status = 503L, code = 23L, class = server, label = "HTTP 503 Service Unavailable"),
    list(status = 599L, code = 23L, class = server, label = "HTTP 599")
  )
  for (case in cases) {
    resp <- fake_response(case$status, method = "DELETE")
    e <- status_error(resp)
    expect_identical(class(e), case$class, label = case$status)
    expect_identical(conditionMessage(e),
                     paste0(case$label, ": DELETE http://h.test/p?sig=<redacted>&q=1"))
    expect_null(conditionCall(e))
    expect_identical(e$code, case$code)
    expect_identical(e$status, case$status)
    expect_identical(e$method, "DELETE")
    expect_identical(e$url, "http://h.test/p?sig=<redacted>&q=1")
    expect_identical(e$phase, "none")
    expect_identical(e$native_source, "")
    expect_identical(e$native_code, 0L)
    expect_identical(e$response, resp)
  }
})

test_that("the builder checks its arguments and only sets the flag", {
  req <- morvel::mv_request("http://h.test/")
  expect_false(req$error_on_status)
  expect_true(morvel::mv_error_on_status(req)$error_on_status)
  expect_false(morvel::mv_error_on_status(morvel::mv_error_on_status(req), FALSE)$error_on_status)
  expect_error(morvel::mv_error_on_status(req, NA), "`error` must be TRUE or FALSE")
  expect_error(morvel::mv_error_on_status(list(), TRUE), "`req` must be a request")
  expect_error(morvel::mv_check_status(list(status = 500L)), "`resp` must be a response")
  expect_output(print(morvel::mv_error_on_status(req)), "status errors")
})

test_that("mv_perform signals status errors only when asked, after redirects", {
  skip_if_no_peers()
  missing <- morvel::mv_request(peer_script_url("/status?code=404&sig=abc")) |>
    morvel::mv_secrets(params = "sig")
  resp <- morvel::mv_perform(missing)
  expect_identical(morvel::mv_status(resp), 404L)

  e <- tryCatch(morvel::mv_perform(morvel::mv_error_on_status(missing)), error = identity)
  expect_s3_class(e, "mv_http_client_error")
  expect_identical(conditionMessage(e),
                   sprintf("HTTP 404 Not Found: GET %s",
                           peer_script_url("/status?code=404&sig=<redacted>")))
  expect_identical(morvel::mv_resp_text(e$response), "status 404\n")

  # The final URL is the one named: here the redirect's target, reached by GET after a 303.
  target <- peer_script_url("/status?code=502")
  via <- morvel::mv_request(peer_script_url(paste0("/redirect", peer_query(to = target, code = 303)))) |>
    morvel::mv_body_text("x") |>
    morvel::mv_error_on_status()
  e <- tryCatch(morvel::mv_perform(via), error = identity)
  expect_s3_class(e, "mv_http_server_error")
  expect_identical(conditionMessage(e), paste0("HTTP 502 Bad Gateway: GET ", target))

  ok <- morvel::mv_request(peer_script_url("/status?code=201")) |> morvel::mv_error_on_status()
  expect_identical(morvel::mv_status(morvel::mv_perform(ok)), 201L)
})
