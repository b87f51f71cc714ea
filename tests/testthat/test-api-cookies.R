# Cookie jars through the R interface: files, listing, display, and the flows a user runs against
# the scripted server (a login that sets a cookie and redirects, redirect chains, parallel
# requests sharing a jar).

cookie_file <- function(lines) {
  path <- tempfile(fileext = ".txt")
  writeLines(lines, path)
  path
}

a_cookie_file <- function() {
  cookie_file(c(
    "# Netscape HTTP Cookie File",
    ".example.org\tTRUE\t/\tTRUE\t4102444800\twide\tsecret-wide",
    "#HttpOnly_www.example.org\tFALSE\t/app\tFALSE\t0\tsid\tsecret-sid",
    "www.example.org\tFALSE\t/\tFALSE\t1000\texpired\tsecret-old",
    "not a cookie line"
  ))
}

test_that("a jar starts with its file's cookies and lists them as a data frame", {
  path <- a_cookie_file()
  on.exit(unlink(path))
  jar <- morvel::mv_cookie_jar(path)
  got <- morvel::mv_cookies_get(jar)
  expect_s3_class(got, "data.frame")
  expect_named(got, c("domain", "host_only", "path", "secure", "http_only", "expires", "name",
                      "value"))
  expect_identical(got$name, c("wide", "sid"))
  expect_identical(got$domain, c("example.org", "www.example.org"))
  expect_identical(got$host_only, c(FALSE, TRUE))
  expect_identical(got$path, c("/", "/app"))
  expect_identical(got$secure, c(TRUE, FALSE))
  expect_identical(got$http_only, c(FALSE, TRUE))
  expect_s3_class(got$expires, "POSIXct")
  expect_identical(format(got$expires, "%Y-%m-%d", tz = "UTC"), c("2100-01-01", NA))
  expect_identical(got$value, c("secret-wide", "secret-sid"))

  # The request carries the jar's handle to the library.
  req <- morvel::mv_request("https://www.example.org/") |> morvel::mv_cookies(jar)
  expect_identical(morvel:::mv_call_args(req)$cookies, jar$handle)

  empty <- morvel::mv_cookies_get(morvel::mv_cookie_jar())
  expect_identical(nrow(empty), 0L)
  expect_named(empty, names(got))
})

test_that("cookie values are never shown by a jar, or by a request that uses it", {
  path <- a_cookie_file()
  on.exit(unlink(path))
  jar <- morvel::mv_cookie_jar(path)
  req <- morvel::mv_request("https://www.example.org/app") |> morvel::mv_cookies(jar)
  shown <- c(capture.output(print(jar)), capture.output(str(jar)), format(jar),
             capture.output(print(req)), capture.output(str(req)))
  expect_false(any(grepl("secret-", shown, fixed = TRUE)))
  expect_snapshot(transform = function(x) gsub(path, "<path>", x, fixed = TRUE), {
    print(jar)
    str(jar)
    print(req)
    print(morvel::mv_cookie_jar())
  })
})

test_that("argument errors name the function and the argument", {
  jar <- morvel::mv_cookie_jar()
  req <- morvel::mv_request("http://127.0.0.1:1/")
  calls <- list(
    function() morvel::mv_cookie_jar(path = 1),
    function() morvel::mv_cookie_jar(path = NA_character_),
    function() morvel::mv_cookie_jar(path = file.path(tempfile(), "cookies.txt")),
    function() morvel::mv_cookies(req, "jar.txt"),
    function() morvel::mv_cookies(list(), jar),
    function() morvel::mv_cookies_get(req)
  )
  for (call in calls) expect_error(call(), class = "mv_argument_error")
  expect_snapshot(error = TRUE, {
    morvel::mv_cookies(req, "jar.txt")
    morvel::mv_cookies_get(req)
  })
})

test_that("a jar read back from a file is unusable, and requests that name it are refused", {
  rds <- tempfile(fileext = ".rds")
  on.exit(unlink(rds))
  live <- morvel::mv_cookie_jar()
  req <- morvel::mv_request("http://127.0.0.1:1/") |> morvel::mv_cookies(live)
  saveRDS(req, rds)
  back <- readRDS(rds)
  dead <- back$cookies
  for (perform in list(function(r) morvel::mv_perform(r), function(r) morvel::mv_stream_open(r))) {
    e <- tryCatch(perform(back), error = function(e) e)
    expect_s3_class(e, "mv_argument_error")
    expect_identical(e$arg, "req")
  }
  expect_error(morvel::mv_cookies(req, dead), class = "mv_argument_error")
  expect_error(morvel::mv_cookies_get(dead), class = "mv_argument_error")
  expect_snapshot(error = TRUE, {
    print(dead)
    morvel::mv_perform(back)
  })
})

test_that("a cookie file that exists but cannot be read is an mv_io_error", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  e <- expect_error(morvel::mv_cookie_jar(dir), class = "mv_io_error")
  expect_match(conditionMessage(e), "cannot read the cookie file", fixed = TRUE)
  # A file that does not exist yet is an empty jar.
  expect_identical(nrow(morvel::mv_cookies_get(morvel::mv_cookie_jar(file.path(dir, "new")))),
                   0L)
})

test_that("a login that sets a cookie and redirects is signed in, and the file keeps the session", {
  skip_if_no_script_server()
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  path <- file.path(dir, "cookies.txt")
  whoami <- morvel::mv_request(peer_script_url("/whoami"))
  expect_identical(morvel::mv_resp_status(morvel::mv_perform(whoami)), 401L)

  jar <- morvel::mv_cookie_jar(path)
  resp <- morvel::mv_request(peer_script_url("/login")) |>
    morvel::mv_body_form(user = "ann") |>
    morvel::mv_cookies(jar) |>
    morvel::mv_perform()
  expect_identical(morvel::mv_resp_status(resp), 200L)
  expect_identical(resp$redirects, 1L)
  expect_identical(morvel::mv_resp_text(resp), "cookie: session=ann-token\n")
  got <- morvel::mv_cookies_get(jar)
  expect_identical(got$name, "session")
  expect_identical(got$http_only, TRUE)

  # Saved at once, readable by its owner only, in the format curl reads.
  expect_true(file.exists(path))
  if (.Platform$OS.type == "unix") {
    expect_identical(format(file.mode(path)), "600")
  }
  expect_true(any(grepl("^#HttpOnly_127\\.0\\.0\\.1\tFALSE\t/\tFALSE\t0\tsession\tann-token$",
                        readLines(path))))

  # A new jar from the file is signed in without logging in again.
  again <- whoami |> morvel::mv_cookies(morvel::mv_cookie_jar(path)) |> morvel::mv_perform()
  expect_identical(morvel::mv_resp_status(again), 200L)
  # Another host name has no cookies of 127.0.0.1.
  other <- morvel::mv_request(peer_script_url("/whoami", host = "localhost")) |>
    morvel::mv_cookies(jar) |>
    morvel::mv_perform()
  expect_identical(morvel::mv_resp_text(other), "cookie: none\n")
})

test_that("every hop of a redirect chain keeps its cookies, and the request's own come first", {
  skip_if_no_script_server()
  jar <- morvel::mv_cookie_jar()
  resp <- morvel::mv_request(peer_script_url("/cookie-chain?n=3")) |>
    morvel::mv_headers(Cookie = "own=1") |>
    morvel::mv_cookies(jar) |>
    morvel::mv_perform()
  expect_identical(resp$redirects, 3L)
  expect_identical(morvel::mv_resp_text(resp), "own=1; hop0=0; hop1=1; hop2=2")
  expect_identical(morvel::mv_cookies_get(jar)$name, c("hop0", "hop1", "hop2"))
})

test_that("what a server may not set over http is not stored", {
  skip_if_no_script_server()
  cases <- list(
    list(set = "plain=1", stored = "plain"),
    list(set = "sec=1; Secure", stored = character(0)),
    list(set = "__Host-h=1; Secure; Path=/", stored = character(0)),
    list(set = "far=1; Domain=example.org", stored = character(0)),
    list(set = "gone=1; Max-Age=0", stored = character(0)),
    list(set = "later=1; Max-Age=3600", stored = "later")
  )
  for (case in cases) {
    jar <- morvel::mv_cookie_jar()
    url <- peer_script_url(paste0("/set-header?name=Set-Cookie&value=",
                                  utils::URLencode(case$set, reserved = TRUE, repeated = TRUE)))
    resp <- morvel::mv_request(url) |> morvel::mv_cookies(jar) |> morvel::mv_perform()
    expect_identical(morvel::mv_cookies_get(jar)$name, case$stored, info = case$set)
    # The response shows the field, never its value.
    expect_false(any(grepl("=1", capture.output(print(resp)), fixed = TRUE)), info = case$set)
  }
})

test_that("parallel requests share one jar", {
  skip_if_no_script_server()
  jar <- morvel::mv_cookie_jar()
  morvel::mv_request(peer_script_url("/login")) |>
    morvel::mv_body_form(user = "bo") |>
    morvel::mv_cookies(jar) |>
    morvel::mv_perform()
  reqs <- lapply(1:4, function(i) {
    morvel::mv_request(peer_script_url(sprintf("/cookie-chain?n=%d&i=%d", i + 1L, i))) |>
      morvel::mv_cookies(jar)
  })
  resps <- morvel::mv_perform_parallel(reqs)
  for (resp in resps) expect_match(morvel::mv_resp_text(resp), "session=bo-token", fixed = TRUE)
  expect_setequal(morvel::mv_cookies_get(jar)$name,
                  c("session", "hop1", "hop2", "hop3", "hop4"))
})
