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
  # A malformed field hides no link of the next one.
  after_garbage <- resp_with(Link = "garbage", Link = "<?page=3>; rel=next")
  expect_identical(mv_resp_link_url(after_garbage, "next"), "https://api.example/v1/items?page=3")
})

test_that("references resolve as RFC 3986 says for the usual forms", {
  base <- "https://h.example:8443/a/b/c?q=1#f"
  cases <- list(
    c("https://o.example/x", "https://o.example/x"),
    c("//o.example/x", "https://o.example/x"),
    c("/x?y", "https://h.example:8443/x?y"),
    c("x", "https://h.example:8443/a/b/x"),
    c("?z=2", "https://h.example:8443/a/b/c?z=2"),
    c("", "https://h.example:8443/a/b/c?q=1"),
    c("#g", "https://h.example:8443/a/b/c?q=1#g")
  )
  for (case in cases) {
    expect_identical(morvel:::url_resolve(case[[1]], base), case[[2]], info = case[[1]])
  }
  expect_identical(morvel:::url_resolve("x", "https://h.example"), "https://h.example/x")

  # The normal examples of RFC 3986 section 5.4.1 (the empty reference is above).
  base <- "http://a/b/c/d;p?q"
  rfc <- c("g" = "http://a/b/c/g", "./g" = "http://a/b/c/g", "g/" = "http://a/b/c/g/",
           "/g" = "http://a/g", "//g" = "http://g", "?y" = "http://a/b/c/d;p?y",
           "g?y" = "http://a/b/c/g?y", "#s" = "http://a/b/c/d;p?q#s", "g#s" = "http://a/b/c/g#s",
           "g?y#s" = "http://a/b/c/g?y#s", ";x" = "http://a/b/c/;x", "g;x" = "http://a/b/c/g;x",
           "." = "http://a/b/c/", "./" = "http://a/b/c/",
           ".." = "http://a/b/", "../" = "http://a/b/", "../g" = "http://a/b/g",
           "../.." = "http://a/", "../../" = "http://a/", "../../g" = "http://a/g",
           "../../../g" = "http://a/g", "/./g" = "http://a/g", "/../g" = "http://a/g",
           "g." = "http://a/b/c/g.", "..g" = "http://a/b/c/..g", "./../g" = "http://a/b/g",
           "g/./h" = "http://a/b/c/g/h", "g/../h" = "http://a/b/c/h")
  for (ref in names(rfc)) {
    expect_identical(morvel:::url_resolve(ref, base), rfc[[ref]], info = ref)
  }
})

test_that("body readers check the Content-Type, and take a missing or empty one as it comes", {
  skip_if_not_installed("xml2")
  html <- "<html><body><p>hi</p></body></html>"
  xml <- "<doc><p>hi</p></doc>"
  json <- '{"p": "hi"}'
  cases <- list(
    list(reader = mv_resp_json, body = json, ok = c("application/json; charset=utf-8",
                                                    "application/problem+json", "", NA),
         refused = c("text/html", "application/jsonx")),
    list(reader = mv_resp_html, body = html, ok = c("text/html; charset=utf-8", "TEXT/HTML",
                                                    "application/xhtml+xml", "", NA),
         refused = c("text/plain", "application/xml")),
    list(reader = mv_resp_xml, body = xml, ok = c("application/xml", "text/xml; charset=utf-8",
                                                  "application/atom+xml", "", NA),
         refused = c("text/html", "application/json"))
  )
  for (case in cases) {
    for (type in case$ok) {
      resp <- mv_response(200, if (!is.na(type)) c("Content-Type" = type), case$body)
      expect_no_error(case$reader(resp), message = type)
    }
    for (type in case$refused) {
      resp <- mv_response(200, c("Content-Type" = type), case$body)
      expect_error(case$reader(resp), sprintf("^the response is %s, not", type), info = type)
      expect_no_error(case$reader(resp, check_type = FALSE), message = type)
    }
  }
  expect_error(mv_resp_html(mv_response(200), check_type = NA), class = "mv_argument_error")
  expect_error(mv_resp_xml(mv_request("https://h.test/")), class = "mv_argument_error")
})

test_that("HTML and XML bodies are decoded by their charset and resolve against the URL", {
  skip_if_not_installed("xml2")
  latin1 <- c(charToRaw("<html><body><p>caf"), as.raw(0xe9), charToRaw("</p></body></html>"))
  page <- mv_response(200, c("Content-Type" = "text/html; charset=ISO-8859-1"), latin1,
                      url = "https://h.test/dir/page")
  doc <- mv_resp_html(page)
  expect_identical(xml2::xml_text(xml2::xml_find_first(doc, "//p")), "caf\u00e9")
  expect_identical(xml2::xml_url(doc), "https://h.test/dir/page")

  # Without a charset the document's own declaration counts.
  declared <- c(charToRaw("<?xml version='1.0' encoding='ISO-8859-1'?><p>caf"), as.raw(0xe9),
                charToRaw("</p>"))
  doc <- mv_resp_xml(mv_response(200, c("Content-Type" = "application/xml"), declared))
  expect_identical(xml2::xml_text(doc), "caf\u00e9")

  expect_error(mv_resp_xml(mv_response(200, c("Content-Type" = "text/xml"), "<a><b></a>")),
               "^the body is not valid XML: ")
  expect_error(mv_resp_html(mv_response(200, c("Content-Type" = "text/html"))),
               "^the body is empty, not HTML")
})

test_that("without xml2 the document readers say how to install it", {
  # (assignInNamespace rather than local_mocked_bindings, which the testthat here predates.)
  real <- morvel:::xml2_available
  utils::assignInNamespace("xml2_available", function() FALSE, "morvel")
  on.exit(utils::assignInNamespace("xml2_available", real, "morvel"), add = TRUE)
  resp <- mv_response(200, c("Content-Type" = "text/html"), "<p>hi</p>")
  expect_error(mv_resp_html(resp), 'mv_resp_html() needs the xml2 package: install.packages("xml2")',
               fixed = TRUE, class = "mv_error")
  expect_error(mv_resp_xml(resp), 'mv_resp_xml() needs the xml2 package', fixed = TRUE)
})
