# The private cache of GET and HEAD responses: rules as pure functions, flows against the
# scripted server (which counts the requests that reach it) and nginx (ETag and 304).

test_that("Cache-Control directives and freshness lifetimes are read as RFC 9111 says", {
  cc <- morvel:::cache_control('max-age=60, no-cache, private="set-cookie", S-MaxAge=5')
  expect_identical(cc, c("max-age" = "60", "no-cache" = "", private = "set-cookie",
                         "s-maxage" = "5"))
  now <- as.POSIXct("2026-01-01 12:00:00", tz = "UTC")
  lifetime <- function(...) morvel:::cache_lifetime(c(...), now)
  expect_identical(lifetime("Cache-Control" = "max-age=60"), 60)
  expect_identical(lifetime("Cache-Control" = "s-maxage=60"), 0)
  expect_identical(lifetime("Cache-Control" = "max-age=-3"), 0)
  expect_identical(lifetime("Cache-Control" = "max-age=soon"), 0)
  expect_equal(lifetime(Date = "Thu, 01 Jan 2026 12:00:00 GMT",
                        Expires = "Thu, 01 Jan 2026 12:10:00 GMT"), 600)
  expect_identical(lifetime(Date = "Thu, 01 Jan 2026 12:00:00 GMT", Expires = "0"), 0)
  # max-age wins over Expires.
  expect_identical(lifetime("Cache-Control" = "max-age=5", Expires = "Thu, 01 Jan 2027 00:00:00 GMT"), 5)
  expect_identical(lifetime(), 0)
})

cached_request <- function(dir, key, ...) {
  query <- c(key = key, list(...))
  url <- paste0(peer_script_url("/cacheable"), "?",
                paste(names(query), vapply(query, utils::URLencode, "", reserved = TRUE),
                      sep = "=", collapse = "&"))
  mv_request(url) |> mv_cache(dir)
}

test_that("a fresh response is served without a request, a stale one is revalidated", {
  skip_if_no_script_server()
  dir <- tempfile("cache")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  key <- paste0("fresh-", Sys.getpid(), "-", sample.int(1e6, 1))
  req <- cached_request(dir, key, cc = "max-age=60")
  first <- mv_perform(req)
  expect_identical(first$cache, "stored")
  expect_identical(mv_resp_text(first), "served 1\n")
  again <- mv_perform(req)
  expect_identical(again$cache, "hit")
  expect_identical(again$attempts, 0L)
  expect_identical(mv_resp_text(again), "served 1\n")
  expect_identical(mv_resp_status(again), 200L)
  # no-cache with an ETag: stored, but confirmed every time by a 304.
  key2 <- paste0(key, "-etag")
  req <- cached_request(dir, key2, cc = "no-cache", etag = "v1")
  expect_identical(mv_perform(req)$cache, "stored")
  confirmed <- mv_perform(req)
  expect_identical(confirmed$cache, "revalidated")
  expect_identical(mv_resp_text(confirmed), "served 1\n")
  expect_identical(mv_resp_status(confirmed), 200L)
  # The server saw the revalidation (its count moved), and nothing else came from it.
  expect_identical(mv_resp_text(mv_perform(cached_request(dir, key2, cc = "no-store"))),
                   "served 3\n")
})

test_that("what may not be kept is not kept, and secret fields never reach the directory", {
  skip_if_no_script_server()
  dir <- tempfile("cache")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  key <- paste0("rules-", Sys.getpid(), "-", sample.int(1e6, 1))
  cases <- list(
    list(name = "no-store", args = list(cc = "max-age=60, no-store"), how = "miss"),
    list(name = "no lifetime, no validator", args = list(), how = "miss"),
    list(name = "vary star", args = list(cc = "max-age=60", vary = "*"), how = "miss"),
    list(name = "private is fine here", args = list(cc = "max-age=60, private"), how = "stored")
  )
  for (case in cases) {
    req <- do.call(cached_request, c(list(dir, paste(key, case$name)), case$args))
    expect_identical(mv_perform(req)$cache, case$how, info = case$name)
    expect_identical(mv_perform(req)$cache, if (case$how == "stored") "hit" else "miss",
                     info = case$name)
  }
  # A request with credentials is kept only when the response says public.
  req <- cached_request(dir, paste(key, "auth"), cc = "max-age=60") |>
    mv_headers(Authorization = "Bearer not-shown")
  expect_identical(mv_perform(req)$cache, "miss")
  req <- cached_request(dir, paste(key, "auth public"), cc = "max-age=60, public") |>
    mv_headers(Authorization = "Bearer not-shown")
  expect_identical(mv_perform(req)$cache, "stored")
  # POST goes straight through.
  post <- cached_request(dir, paste(key, "post"), cc = "max-age=60") |> mv_body_raw(charToRaw("x"))
  expect_identical(mv_perform(post)$cache, "miss")
  # Set-Cookie is left out of the entry: not on disk, not in a hit.
  req <- cached_request(dir, paste(key, "cookie"), cc = "max-age=60", cookie = "sid=cookie-secret")
  expect_identical(mv_resp_header(mv_perform(req), "Set-Cookie"), "sid=cookie-secret")
  hit <- mv_perform(req)
  expect_identical(hit$cache, "hit")
  expect_true(is.na(mv_resp_header(hit, "Set-Cookie")))
  # (The value is in this URL's query too, so the entries are searched for the field itself.)
  for (file in list.files(dir, full.names = TRUE)) {
    entry <- readRDS(file)
    expect_false("set-cookie" %in% tolower(c(names(entry$headers), names(entry$result$headers))))
  }
})

test_that("Vary keeps one entry per value of the named request fields", {
  skip_if_no_script_server()
  dir <- tempfile("cache")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  key <- paste0("vary-", Sys.getpid(), "-", sample.int(1e6, 1))
  req <- cached_request(dir, key, cc = "max-age=60", vary = "Accept-Language")
  en <- mv_headers(req, "Accept-Language" = "en")
  fr <- mv_headers(req, "Accept-Language" = "fr")
  expect_identical(mv_perform(en)$cache, "stored")
  expect_identical(mv_resp_text(mv_perform(en)), "served 1 for en\n")
  # The other language replaces the entry rather than being served the English one.
  expect_identical(mv_resp_text(mv_perform(fr)), "served 2 for fr\n")
  # With a cookie jar the library writes the Cookie field, so a response varying with it is not
  # kept.
  jarred <- cached_request(dir, paste0(key, "-jar"), cc = "max-age=60", vary = "Cookie") |>
    mv_cookies(mv_cookie_jar())
  expect_identical(mv_perform(jarred)$cache, "miss")
})

test_that("nginx's ETag revalidates a stale entry with 304, and a damaged entry is ignored", {
  skip_if_no_peers()
  dir <- tempfile("cache")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  req <- mv_request(peer_nginx_url("/hello.txt")) |> mv_cache(dir)
  first <- mv_perform(req)
  expect_identical(first$cache, "stored")
  second <- mv_perform(req)
  expect_identical(second$cache, "revalidated")
  expect_identical(mv_resp_raw(second), mv_resp_raw(first))
  expect_identical(mv_resp_status(second), 200L)
  head <- mv_perform(mv_method(req, "HEAD"))
  expect_identical(head$cache, "stored")
  files <- list.files(dir, full.names = TRUE)
  expect_length(files, 2L)
  expect_false(any(grepl(".part-", files, fixed = TRUE)))
  for (file in files) writeBin(as.raw(1:10), file)
  expect_identical(mv_perform(req)$cache, "stored")
  expect_output(print(req), "cache in", fixed = TRUE)
  expect_error(mv_cache(req, 1), class = "mv_argument_error")
})
