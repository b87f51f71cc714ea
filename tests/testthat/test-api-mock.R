# Responses made in R: what the readers see, and the arguments refused.

test_that("a made response reads like a performed one", {
  resp <- mv_response(201, list("Content-Type" = "application/json", "Set-Cookie" = "a=1",
                                "Set-Cookie" = "b=2"), '{"id": [1, 2]}',
                      url = "https://api.example/items", method = "post")
  expect_s3_class(resp, "mv_response")
  expect_identical(mv_resp_status(resp), 201L)
  expect_identical(mv_resp_url(resp), "https://api.example/items")
  expect_identical(mv_resp_version(resp), "HTTP/1.1")
  expect_identical(mv_resp_header(resp, "set-cookie", all = TRUE), c("a=1", "b=2"))
  expect_identical(mv_resp_json(resp)$id, 1:2)
  expect_identical(mv_resp_raw(mv_response(body = as.raw(1:3))), as.raw(1:3))
  # Secret fields are redacted in what prints, as for a performed response.
  expect_false(any(grepl("a=1", capture.output(print(resp)), fixed = TRUE)))
  unnamed <- mv_response(404, c("Content-Type: text/plain", "X-Note:  spaced "), "gone")
  expect_identical(mv_resp_headers(unnamed), c("Content-Type" = "text/plain", "X-Note" = "spaced"))
  expect_identical(mv_resp_text(unnamed), "gone")
})

test_that("mv_response() names the argument at fault", {
  cases <- list(
    list(quote(mv_response(99)), "status"),
    list(quote(mv_response(200.5)), "status"),
    list(quote(mv_response(c(200, 201))), "status"),
    list(quote(mv_response(200, headers = 1)), "headers"),
    list(quote(mv_response(200, headers = list(a = 1))), "headers"),
    list(quote(mv_response(200, headers = "no colon")), "headers"),
    list(quote(mv_response(200, headers = c(a = "1", "2"))), "headers"),
    list(quote(mv_response(200, headers = c("Bad Name" = "1"))), "headers"),
    list(quote(mv_response(200, headers = c(A = "1\r\nInjected: yes"))), "headers"),
    list(quote(mv_response(200, body = 1:3)), "body"),
    list(quote(mv_response(200, body = c("a", "b"))), "body"),
    list(quote(mv_response(200, url = NA_character_)), "url")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "mv_argument_error")
    expect_identical(err$arg, case[[2]], info = deparse(case[[1]]))
    expect_match(conditionMessage(err), "^mv_response\\(\\): ", info = deparse(case[[1]]))
  }
})
