# URLs taken apart and put together (mv_url_parse, mv_url_build) and added to (mv_url_path,
# mv_url_query with .multi), all judged by the library's own URL parser.

test_that("URLs come apart into their parts", {
  cases <- list(
    list("http://h", list(scheme = "http", host = "h", path = "/")),
    list("HTTPS://User:P%40ss%3A@Ex.COM.:0443/A/%7e?b=%2B+x&&c&=v&c=2#F/?",
         list(scheme = "https", user = "User", password = "P@ss:", host = "ex.com", port = 443L,
              path = "/A/%7e", query = list(b = "+ x", c = "", "v", c = "2"),
              fragment = "F/?")),
    list("http://[::FFFF:1.2.3.4]:8080/x?", list(scheme = "http", host = "::ffff:1.2.3.4",
                                                  port = 8080L, path = "/x")),
    list("http://@h/#", list(scheme = "http", user = "", host = "h", path = "/", fragment = "")),
    list("http://:pw@h//a/./../b", list(scheme = "http", user = "", password = "pw", host = "h",
                                        path = "//a/./../b")),
    list("http://h/?q=%E6%97%A5&k=%2525", list(scheme = "http", host = "h", path = "/",
                                               query = list(q = "\u65e5", k = "%25")))
  )
  for (case in cases) {
    want <- case[[2]]
    got <- mv_url_parse(case[[1]])
    expect_s3_class(got, "mv_url")
    expect_named(got, c("scheme", "user", "password", "host", "port", "path", "query", "fragment"))
    for (part in names(got)) expect_identical(got[[part]], want[[part]], info = paste(case[[1]], part))
  }
  # A decoded value that is not UTF-8 keeps its bytes.
  q <- mv_url_parse("http://h/?%FF=%e9")$query
  expect_identical(charToRaw(names(q)), as.raw(0xff))
  expect_identical(Encoding(q[[1]]), "bytes")
})

test_that("mv_url_build(mv_url_parse(u)) is u in its normal form, and is stable", {
  cases <- c(
    "http://h" = "http://h/",
    "HTTP://H.:0081" = "http://h:81/",
    "https://u%3Ax:p%40w@h/a%2Fb/?x" = "https://u%3Ax:p%40w@h/a%2Fb/?x=",
    "http://[::1]/?id=1,2&t=10:00&p=/a?b" = "http://[::1]/?id=1,2&t=10:00&p=/a?b",
    "http://h/?q=a+b%20c%2Bd&&e=%26%3D%23" = "http://h/?q=a%20b%20c%2Bd&e=%26%3D%23",
    "http://h/p?#frag/x" = "http://h/p#frag/x",
    "http://h/?%FF=%e9" = "http://h/?%FF=%E9",
    "http://h/~user/caf%C3%A9;v=1" = "http://h/~user/caf%C3%A9;v=1"
  )
  for (u in names(cases)) {
    parsed <- mv_url_parse(u)
    built <- mv_url_build(parsed)
    expect_identical(built, cases[[u]], info = u)
    expect_identical(mv_url_build(mv_url_parse(built)), built, info = u)
    expect_identical(unclass(mv_url_parse(built))[c("scheme", "host", "port", "query")],
                     unclass(parsed)[c("scheme", "host", "port", "query")], info = u)
  }
})

test_that("URLs the library refuses are refused by mv_url_parse() with the reason, as by a request", {
  cases <- list(
    list("/relative", "it is not absolute"),
    list("//h/x", "it is not absolute"),
    list("mailto:a@b", "it has no host"),
    list("ftp://h/", "its scheme is not http or https"),
    list("http:///x", "it has no host|its host is empty"),
    list("http://a..b/", "empty label"),
    list("http://[v1.x]/", "future version"),
    list("http://[::1/", "it has '/' where"),
    list("http://h:0/", "its port is not a number from 1 to 65535"),
    list("http://h:65536/", "its port is not a number from 1 to 65535"),
    list("http://h:99999999999999999999/", "its port"),
    list(" http://h/", "at byte 1"),
    list("http://h/a b", "a space at byte 11"),
    # Where a secret is redacted, the position would point elsewhere and tell its length.
    list("http://h/?token=abc def", "as it has a space: http://h/\\?token=<redacted>$"),
    list("http://h/a\tb", "a control character \\(0x09\\) at byte 11"),
    list("http://h/\u00e9", "a non-ASCII byte at byte 10"),
    list("http://b\u00fccher.de/", "a non-ASCII byte at byte 9"),
    list("http://h/a|b", "'\\|' where a URI does not allow it"),
    list("http://h/%zz", "'z' where a URI does not allow it, at byte 11"),
    list("http://h/?a=%00", "%00"),
    list(paste0("http://h/", strrep("a", 70000)), "longer than 65535 bytes"),
    list(paste0("http://", strrep("a", 300), "/"), "host name too long")
  )
  for (case in cases) {
    err <- tryCatch(mv_url_parse(case[[1]]), error = identity)
    expect_s3_class(err, "mv_argument_error")
    expect_s3_class(err, "mv_url_error")
    expect_match(conditionMessage(err), "^mv_url_parse\\(\\): `url` is not a usable URL, as ",
                 info = case[[1]])
    expect_match(conditionMessage(err), case[[2]], info = case[[1]])
    expect_lt(nchar(conditionMessage(err)), 400)
    # The request refuses it too, before any connection (no name is looked up). The %00 case is
    # one a request can send, so it is left out here.
    if (!grepl("%00", case[[1]], fixed = TRUE)) {
      sent <- tryCatch(mv_perform(mv_request(case[[1]])), error = identity)
      expect_s3_class(sent, "mv_url_error")
    }
  }
  expect_error(mv_url_parse(c("http://a/", "http://b/")), class = "mv_argument_error")
  expect_error(mv_url_parse(NA_character_), class = "mv_argument_error")
})

test_that("the parse error shows the URL redacted", {
  msg <- tryCatch(mv_url_parse("ftp://ann:hunter2@h/?token=abc123&q=1"), error = conditionMessage)
  expect_false(grepl("hunter2", msg, fixed = TRUE))
  expect_false(grepl("abc123", msg, fixed = TRUE))
  expect_match(msg, "q=1", fixed = TRUE)
})

test_that("mv_url_build() encodes each part and checks the parts", {
  base <- list(scheme = "http", host = "h")
  build <- function(...) mv_url_build(utils::modifyList(base, list(...)))
  expect_identical(build(), "http://h/")
  expect_identical(build(user = "a@b", password = "p:w/"), "http://a%40b:p%3Aw%2F@h/")
  expect_identical(build(password = "pw"), "http://:pw@h/")
  expect_identical(build(host = "::1", port = 8080), "http://[::1]:8080/")
  expect_identical(build(host = "[::1]"), "http://[::1]/")
  expect_identical(build(host = "Ex.ORG", scheme = "HTTPS"), "https://ex.org/")
  expect_identical(build(path = "a b/%2F/\u00e9?#"), "http://h/a%20b/%2F/%C3%A9%3F%23")
  expect_identical(build(query = list(q = "a&b=c+d #%", n = 1e6, t = TRUE, drop = NULL, "k v" = "1,2:3")),
                   "http://h/?q=a%26b%3Dc%2Bd%20%23%25&n=1000000&t=TRUE&k%20v=1,2:3")
  expect_identical(build(query = c(a = "1", a = "2")), "http://h/?a=1&a=2")
  expect_identical(build(query = list()), "http://h/")
  expect_identical(build(fragment = "a b#c"), "http://h/#a%20b%23c")

  refused <- list(
    list(list(scheme = "ftp"), "parts", "scheme is not http or https"),
    list(list(scheme = NULL), "parts$scheme", "single non-NA string"),
    list(list(host = NULL), "parts$host", "single non-NA string"),
    list(list(host = "evil.com/x"), "parts", "host holds a character"),
    list(list(host = "a@evil.com"), "parts", "host holds a character"),
    list(list(host = "b\u00fccher.de"), "parts", "ASCII form"),
    list(list(host = "::1]x"), "parts", "IPv6"),
    list(list(host = "a..b"), "parts", "empty label"),
    list(list(port = 0), "parts$port", "1 to 65535"),
    list(list(port = 65536), "parts$port", "1 to 65535"),
    list(list(port = 80.5), "parts$port", "whole number"),
    list(list(port = "80"), "parts$port", "whole number"),
    list(list(path = 1), "parts$path", "single non-NA string"),
    list(list(query = list(a = 1:2)), "parts$query$a", "single non-NA"),
    list(list(query = list(1)), "parts$query", "named list"),
    list(list(extra = 1), "parts", "may only hold")
  )
  for (case in refused) {
    err <- tryCatch(mv_url_build(utils::modifyList(base, case[[1]])), error = identity)
    expect_s3_class(err, "mv_argument_error")
    expect_identical(err$arg, case[[2]], info = case[[3]])
    expect_match(conditionMessage(err), case[[3]], info = case[[3]])
  }
  expect_error(mv_url_build("http://h/"), class = "mv_argument_error")
  expect_error(mv_url_build(list(scheme = "http", host = "h", path = strrep("a", 70000))),
               "longer than 65535", class = "mv_url_error")
})

test_that("an mv_url prints with its password and secret query values redacted", {
  u <- mv_url_parse("https://ann:hunter2@example.org:8443/a%2Fb?q=r+http&access_token=abc&id=1#top")
  expect_snapshot(print(u))
  expect_false(any(grepl("hunter2|abc", format(u))))
  u$host <- "not a host"
  expect_match(format(u)[[1]], "not a usable URL", fixed = TRUE)
})

test_that("mv_url_path() appends encoded segments and keeps the rest of the URL", {
  cases <- list(
    list("http://h", list("a"), "http://h/a"),
    list("http://h/", list("a", "b"), "http://h/a/b"),
    list("http://h/api/", list(c("v1", "users"), 42), "http://h/api/v1/users/42"),
    list("http://h/api?x=1&token=s#frag", list("a/b", "c d", "%2E%2E"),
         "http://h/api/a%2Fb/c%20d/%252E%252E?x=1&token=s#frag"),
    list("http://h?x", list("...", ".a", "a."), "http://h/.../.a/a.?x"),
    list("http://h/p", list(NULL, "\u00e9", NULL), "http://h/p/%C3%A9"),
    list("http://u:p@[::1]:81/p", list("q?#"), "http://u:p@[::1]:81/p/q%3F%23"),
    list("http://h/p", list(), "http://h/p")
  )
  for (case in cases) {
    req <- do.call(mv_url_path, c(list(mv_request(case[[1]])), case[[2]]))
    expect_identical(morvel:::sealed_field(req, "url"), case[[3]], info = case[[1]])
  }
  # A secret parameter stays redacted in what the request shows.
  req <- mv_request("http://h/api?token=s") |> mv_secrets(params = "token") |> mv_url_path("x")
  expect_identical(req$url, "http://h/api/x?token=<redacted>")

  refused <- list(
    list(list(".."), "..1", "\"..\""),
    list(list("a", c("b", ".")), "..2", "\".\""),
    list(list(""), "..1", "segment \"\""),
    list(list(NA), "..1", "non-NA"),
    list(list(list("a")), "..1", "vector of non-NA"),
    list(list(c("a", NA)), "..1", "non-NA")
  )
  for (case in refused) {
    err <- tryCatch(do.call(mv_url_path, c(list(mv_request("http://h/")), case[[1]])),
                    error = identity)
    expect_s3_class(err, "mv_argument_error")
    expect_identical(err$arg, case[[2]])
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE)
  }
  err <- tryCatch(mv_url_path(mv_request("not a url"), "a"), error = identity)
  expect_s3_class(err, "mv_argument_error")
  expect_match(conditionMessage(err), "the URL of `req` is not a usable URL", fixed = TRUE)
  expect_error(mv_url_path("http://h/", "a"), class = "mv_argument_error")
})

test_that("mv_url_query() sends several values as .multi says", {
  q <- function(..., .multi) {
    morvel:::sealed_field(mv_url_query(mv_request("http://h/p"), ..., .multi = .multi), "url")
  }
  cases <- list(
    list("explode", list(id = c(1, 2), x = "a"), "http://h/p?id=1&id=2&x=a"),
    list("explode", list(id = character(0), x = "a"), "http://h/p?x=a"),
    list("comma", list(id = c("a,b", "c d")), "http://h/p?id=a%2Cb,c%20d"),
    list("comma", list(n = c(1e6, 2.5)), "http://h/p?n=1000000,2.5"),
    list("pipe", list(id = c("a|b", "c")), "http://h/p?id=a%7Cb%7Cc"),
    list("pipe", list(id = 1), "http://h/p?id=1"),
    list(function(v) paste(v, collapse = ";"), list(id = c("a;b", "c")), "http://h/p?id=a%3Bb;c"),
    list("error", list(id = 1), "http://h/p?id=1")
  )
  for (case in cases) {
    got <- do.call(q, c(case[[2]], list(.multi = case[[1]])))
    expect_identical(got, case[[3]], info = case[[3]])
  }
  # The URL sent is one the library accepts.
  expect_s3_class(mv_url_parse(q(id = c("a|b", "c"), .multi = "pipe")), "mv_url")

  err <- tryCatch(q(id = c(1, 2), .multi = "error"), error = identity)
  expect_identical(err$arg, "...$id")
  expect_match(conditionMessage(err), "has 2 values; give `.multi`", fixed = TRUE)
  refused <- list(
    list(list(id = c(1, NA)), "explode", "...$id"),
    list(list(id = list(1)), "comma", "...$id"),
    list(list(id = 1), "semicolon", ".multi"),
    list(list(id = 1), function(v) c("a", "b"), ".multi"),
    list(list(id = 1), function(v) "a#b", ".multi"),
    list(list(id = 1), function(v) "a b", ".multi")
  )
  for (case in refused) {
    err <- tryCatch(do.call(q, c(case[[1]], list(.multi = case[[2]]))), error = identity)
    expect_s3_class(err, "mv_argument_error")
    expect_identical(err$arg, case[[3]])
  }
})

test_that("a built path and query reach the server as built", {
  skip_if_no_script_server()
  req <- mv_request(peer_script_url("/echo-path?keep=1")) |>
    mv_url_path("a/b", "caf\u00e9", "...") |>
    mv_url_query(id = c(1, 2), .multi = "explode") |>
    mv_url_query(tags = c("x,y", "z"), .multi = "comma", q = "a b&c")
  head <- rawToChar(mv_resp_raw(mv_perform(req)))
  expect_identical(
    sub(" HTTP/1.1\r\n.*", "", head),
    "GET /echo-path/a%2Fb/caf%C3%A9/...?keep=1&id=1&id=2&tags=x%2Cy,z&q=a%20b%26c"
  )
  # The request sends the path mv_url_parse() gives, for URLs at the edges of what is accepted.
  port <- Sys.getenv("MORVEL_SCRIPT_PORT")
  accepted <- list(
    list(sprintf("HTTP://127.0.0.1:%s/echo-path/a%%2Fb;p=1:@!$'()*+,~", port),
         "/echo-path/a%2Fb;p=1:@!$'()*+,~", ""),
    list(sprintf("http://127.0.0.1.:0%s/echo-path/%%7e/./x?x=a/b?c&&y#frag", port),
         "/echo-path/%7e/./x", "?x=a/b?c&&y"),
    list(sprintf("http://127.0.0.1:%s/echo-path/x?", port), "/echo-path/x", "?")
  )
  for (case in accepted) {
    expect_identical(mv_url_parse(case[[1]])$path, case[[2]])
    head <- rawToChar(mv_resp_raw(mv_perform(mv_request(case[[1]]))))
    expect_identical(sub(" HTTP/1.1\r\n.*", "", head), paste0("GET ", case[[2]], case[[3]]))
  }

  # A URL put together from parts is sent as written.
  parts <- mv_url_parse(peer_script_url("/echo-path/x"))
  parts$path <- "/echo-path/a b/%2F"
  parts$query <- list(n = "1,2", s = "\u00e9")
  head <- rawToChar(mv_resp_raw(mv_perform(mv_request(mv_url_build(parts)))))
  expect_identical(sub(" HTTP/1.1\r\n.*", "", head), "GET /echo-path/a%20b/%2F?n=1,2&s=%C3%A9")
})
