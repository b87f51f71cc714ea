# The next_req helpers of mv_perform_iterative(), offline: each is applied by hand to responses
# made with mv_response(), as a loop would apply it.

json_page <- function(text, url = "https://api.example/items") {
  mv_response(200, c("Content-Type" = "application/json"), text, url = url)
}

# The URL a request sends, secrets included.
sent_url <- function(req) morvel:::sealed_field(req, "url")

test_that("the helpers check their arguments, naming them", {
  cases <- list(
    list(quote(mv_next_link(rel = NA)), "mv_next_link", "`rel` must be"),
    list(quote(mv_next_cursor(1, identity)), "mv_next_cursor", "`param` must be"),
    list(quote(mv_next_cursor("", identity)), "mv_next_cursor", "`param` must be a non-empty"),
    list(quote(mv_next_cursor("c", "next")), "mv_next_cursor", "`resp_cursor` must be"),
    list(quote(mv_next_offset("p", start = NA)), "mv_next_offset", "`start` must be"),
    list(quote(mv_next_offset("p", by = 0)), "mv_next_offset", "`by` must be a single finite number > 0"),
    list(quote(mv_next_offset("p", resp_complete = TRUE)), "mv_next_offset", "`resp_complete` must be"),
    list(quote(mv_next_offset("p", resp_pages = 3)), "mv_next_offset", "`resp_pages` must be"),
    list(quote(mv_next_link()("resp", mv_request("https://a.example/"))), "mv_next_link",
         "`resp` must be a response"),
    list(quote(mv_next_link()(mv_response(), "req")), "mv_next_link", "`req` must be a request")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "mv_argument_error")
    expect_match(conditionMessage(err), paste0("^", case[[2]], "\\(\\): "))
    expect_match(conditionMessage(err), case[[3]])
  }
})

test_that("mv_next_link() follows the link of its relation, resolved against the response", {
  req <- mv_request("https://api.example/items?q=cats") |> mv_headers(Accept = "application/json")
  links <- '</items?q=cats&page=1>; rel="first", <items?q=cats&page=3>; rel="next last"'
  page <- mv_response(200, c(Link = links), url = "https://api.example/items?q=cats&page=2")
  nxt <- mv_next_link()(page, req)
  expect_identical(sent_url(nxt), "https://api.example/items?q=cats&page=3")
  # Everything else of the request stays.
  expect_identical(nxt$headers, req$headers)
  expect_identical(sent_url(mv_next_link("FIRST")(page, req)),
                   "https://api.example/items?q=cats&page=1")
  expect_null(mv_next_link("prev")(page, req))
  expect_null(mv_next_link()(mv_response(200, url = "https://api.example/items"), req))
})

test_that("mv_next_link() refuses a link to another origin and allows the same one spelt otherwise", {
  req <- mv_request("https://api.example/items") |> mv_auth_bearer("not-for-others")
  page <- function(link) mv_response(200, c(Link = sprintf('<%s>; rel="next"', link)))
  refused <- c("https://other.example/items?page=2", "http://api.example/items?page=2",
               "https://api.example:8443/items?page=2")
  for (link in refused) {
    err <- expect_error(mv_next_link()(page(link), req), class = "mv_next_error")
    expect_match(conditionMessage(err), "^mv_next_link\\(\\): the \"next\" link leads to another origin")
  }
  for (link in c("https://API.example:443/items?page=2", "https://user@api.example/items?page=2")) {
    expect_identical(sent_url(mv_next_link()(page(link), req)), link)
  }
})

test_that("mv_next_cursor() sets its parameter once, keeping the others and the fragment", {
  nxt <- mv_next_cursor("cursor", function(resp) mv_resp_json(resp)$cursor)
  cases <- list(
    list(url = "https://api.example/items", cursor = '"b7"',
         want = "https://api.example/items?cursor=b7"),
    list(url = "https://api.example/items?q=x&cursor=a1&n=5#top", cursor = '"b7"',
         want = "https://api.example/items?q=x&n=5&cursor=b7#top"),
    list(url = "https://api.example/items?cursor=a1&cursor=a2", cursor = "42",
         want = "https://api.example/items?cursor=42"),
    # Data, not syntax: the cursor is percent-encoded, and an encoded name still counts as it.
    list(url = "https://api.example/items?%63ursor=a1&curs=1", cursor = '"a b&c=%"',
         want = "https://api.example/items?curs=1&cursor=a%20b%26c%3D%25")
  )
  for (case in cases) {
    got <- nxt(json_page(sprintf('{"cursor": %s}', case$cursor)), mv_request(case$url))
    expect_identical(sent_url(got), case$want, label = case$url)
  }
  for (end in c('{"cursor": null}', "{}", '{"cursor": ""}')) {
    expect_null(nxt(json_page(end), mv_request(cases[[1]]$url)), label = end)
  }
  expect_null(mv_next_cursor("c", function(resp) NA)(mv_response(), mv_request("https://a.example/")))
  for (bad in list(c("a", "b"), list("a"), TRUE)) {
    nxt <- mv_next_cursor("c", function(resp) bad)
    err <- expect_error(nxt(mv_response(), mv_request("https://a.example/")),
                        class = "mv_argument_error")
    expect_match(conditionMessage(err), "^mv_next_cursor\\(\\): `resp_cursor` must return a single string")
  }
})

test_that("a secret query parameter stays sent and redacted on the next page", {
  req <- mv_request("https://api.example/items?token=s3cr3t&cursor=a") |> mv_secrets(params = "token")
  nxt <- mv_next_cursor("cursor", function(resp) "b")(mv_response(), req)
  expect_identical(sent_url(nxt), "https://api.example/items?token=s3cr3t&cursor=b")
  expect_false(any(grepl("s3cr3t", c(capture.output(print(nxt)), nxt$url))))
})

test_that("mv_next_offset() counts on from the request's own value, and stops as told", {
  pages <- function(n) json_page(sprintf('{"pages": %d, "last": %s}', n, "false"))
  cases <- list(
    list(nxt = mv_next_offset("page"), url = "https://a.example/?q=x",
         want = "https://a.example/?q=x&page=2"),
    list(nxt = mv_next_offset("page"), url = "https://a.example/?page=7&q=x",
         want = "https://a.example/?q=x&page=8"),
    list(nxt = mv_next_offset("offset", start = 0, by = 50), url = "https://a.example/",
         want = "https://a.example/?offset=50"),
    list(nxt = mv_next_offset("offset", start = 0, by = 50), url = "https://a.example/?offset=100",
         want = "https://a.example/?offset=150"),
    # Big offsets are written out whole, never as 1e+06.
    list(nxt = mv_next_offset("offset", start = 0, by = 5e5), url = "https://a.example/?offset=5e5",
         want = "https://a.example/?offset=1000000")
  )
  for (case in cases) {
    expect_identical(sent_url(case$nxt(pages(10), mv_request(case$url))), case$want, label = case$url)
  }
  # With resp_pages: page 3 of 3 is the last, counted from start in steps of by.
  by_pages <- mv_next_offset("offset", start = 0, by = 20, resp_pages = function(r) mv_resp_json(r)$pages)
  expect_false(is.null(by_pages(pages(3), mv_request("https://a.example/?offset=20"))))
  expect_null(by_pages(pages(3), mv_request("https://a.example/?offset=40")))
  # A count the response does not give goes on.
  unknown <- mv_next_offset("page", resp_pages = function(r) NA)
  expect_false(is.null(unknown(mv_response(), mv_request("https://a.example/?page=99"))))
  done <- mv_next_offset("page", resp_complete = function(r) mv_resp_json(r)$last)
  expect_null(done(json_page('{"last": true}'), mv_request("https://a.example/")))
  expect_false(is.null(done(json_page('{"last": false}'), mv_request("https://a.example/"))))
})

test_that("mv_next_offset() names the function at fault when a result or the URL is wrong", {
  req <- mv_request("https://a.example/?page=2")
  cases <- list(
    list(mv_next_offset("page", resp_complete = function(r) NA), req,
         "`resp_complete` must return TRUE or FALSE"),
    list(mv_next_offset("page", resp_complete = function(r) NULL), req,
         "`resp_complete` must return TRUE or FALSE, not NULL"),
    list(mv_next_offset("page", resp_pages = function(r) "3"), req,
         "`resp_pages` must return a single number"),
    list(mv_next_offset("page"), mv_request("https://a.example/?page=two"),
         "query parameter `page` is not a number: \"two\"")
  )
  for (case in cases) {
    err <- expect_error(case[[1]](mv_response(), case[[2]]), class = "mv_argument_error")
    expect_match(conditionMessage(err), "^mv_next_offset\\(\\): ")
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE)
  }
})

test_that("mv_next_offset() tells a listening loop the number of pages", {
  nxt <- mv_next_offset("page", resp_pages = function(r) 4)
  heard <- NULL
  withCallingHandlers(nxt(mv_response(), mv_request("https://a.example/")),
                      mv_pages_total = function(cnd) heard <<- cnd$pages)
  expect_identical(heard, 4)
})
