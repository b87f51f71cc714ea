# Query parameters and the method: what mv_url_query() and mv_method() leave in the request.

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

test_that("query names and values are encoded as data, even when they look encoded", {
  for (i in seq_len(nrow(encoding_cases))) {
    req <- do.call(mv_url_query, c(list(mv_request("http://h/p")), encoding_fields(encoding_cases[i, ])))
    expect_identical(req$url, paste0("http://h/p?", encoding_cases$encoded[i]),
                     info = encoding_cases$name[i])
  }
  skip_if_no_peers()
  req <- do.call(mv_url_query, c(list(mv_request(peer_script_url("/echo"))), encoding_fields()))
  head <- rawToChar(mv_resp_raw(mv_perform(req)))
  expect_identical(sub(" HTTP/1.1\r\n.*", "", head),
                   paste0("GET /echo?", paste(encoding_cases$encoded, collapse = "&")))
})
