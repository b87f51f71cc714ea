# Typed readers of response fields, on responses made without a server.

resp_with <- function(..., url = "https://api.example/v1/items?page=2") {
  mv_response(200, url = url, headers = c(...))
}

test_that("the media type, the date and Retry-After are read, or NA", {
  types <- list(
    list("application/json; charset=utf-8", "application/json"),
    list("Text/HTML", "text/html"),
    list("  image/png ;q=1", "image/png"),
    list(";charset=utf-8", NA_character_)
  )
  for (case in types) {
    expect_identical(mv_resp_content_type(resp_with("Content-Type" = case[[1]])), case[[2]],
                     info = case[[1]])
  }
  expect_identical(mv_resp_content_type(resp_with()), NA_character_)
  expect_equal(mv_resp_date(resp_with(Date = "Mon, 04 Jan 2027 12:00:00 GMT")),
               as.POSIXct("2027-01-04 12:00:00", tz = "UTC"))
  expect_true(is.na(mv_resp_date(resp_with(Date = "yesterday"))))
  expect_identical(mv_resp_retry_after(resp_with("Retry-After" = "120")), 120)
  expect_identical(mv_resp_retry_after(resp_with("Retry-After" = "Thu, 01 Jan 1970 00:00:00 GMT")), 0)
  expect_true(is.na(mv_resp_retry_after(resp_with("Retry-After" = "soon"))))
  expect_true(is.na(mv_resp_retry_after(resp_with())))
})

test_that("every value of a repeated field comes back with all = TRUE", {
  resp <- resp_with("Set-Cookie" = "a=1", "X-Other" = "x", "set-cookie" = "b=2")
  expect_identical(mv_resp_header(resp, "Set-Cookie", all = TRUE), c("a=1", "b=2"))
  expect_identical(mv_resp_header(resp, "Set-Cookie"), "a=1")
  expect_identical(mv_resp_header(resp, "Missing", all = TRUE), character(0))
  expect_error(mv_resp_header(resp, "x", all = NA), class = "mv_argument_error")
})

test_that("Link fields are parsed into links with their relations, resolved against the URL", {
  resp <- resp_with(
    Link = '<https://api.example/v1/items?page=3>; rel="next"; title="Page, three"',
    Link = '</v1/items?page=1>; rel="first prev", <items?page=9>; REL=last',
    Link = '<//cdn.example/x>; rel=alternate; rel=ignored, not-a-link; rel=next'
  )
  links <- mv_resp_links(resp)
  expect_identical(links$url, c("https://api.example/v1/items?page=3",
                                "https://api.example/v1/items?page=1",
                                "https://api.example/v1/items?page=9",
                                "https://cdn.example/x"))
  expect_identical(links$rel, c("next", "first prev", "last", "alternate"))
  expect_identical(links$title, c("Page, three", NA, NA, NA))
  expect_identical(mv_resp_link_url(resp, "prev"), "https://api.example/v1/items?page=1")
  expect_identical(mv_resp_link_url(resp, "NEXT"), "https://api.example/v1/items?page=3")
  expect_identical(mv_resp_link_url(resp, "help"), NA_character_)
  expect_identical(nrow(mv_resp_links(resp_with())), 0L)
  expect_identical(nrow(mv_resp_links(resp_with(Link = "garbage"))), 0L)
})

test_that("references resolve as RFC 3986 says for the usual forms", {
  base <- "https://h.example:8443/a/b/c?q=1#f"
  cases <- list(
    c("https://o.example/x", "https://o.example/x"),
    c("//o.example/x", "https://o.example/x"),
    c("/x?y", "https://h.example:8443/x?y"),
    c("x", "https://h.example:8443/a/b/x"),
    c("?z=2", "https://h.example:8443/a/b/c?z=2"),
    c("", base)
  )
  for (case in cases) {
    expect_identical(morvel:::url_resolve(case[[1]], base), case[[2]], info = case[[1]])
  }
  expect_identical(morvel:::url_resolve("x", "https://h.example"), "https://h.example/x")
})
