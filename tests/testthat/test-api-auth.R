# Authentication: Basic and Bearer fields, Digest answered by the library, the signing hook, and
# credentials kept to the request's own origin.

call_args <- function(req, ...) morvel:::mv_call_args(req, ...)

# The request head the script server's /echo saw, as text.
echoed_head <- function(resp) {
  text <- rawToChar(resp$body)
  sub("\r\n\r\n.*$", "", text)
}

test_that("Basic and Bearer set one Authorization field, replacing any earlier scheme", {
  cases <- list(
    list("basic", function(r) mv_auth_basic(r, "Aladdin", "open sesame"),
         "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="),  # RFC 7617 section 2
    list("basic, UTF-8", function(r) mv_auth_basic(r, "test", "123\u00a3"),
         "Basic dGVzdDoxMjPCow=="),              # RFC 7617 section 2.1
    list("bearer", function(r) mv_auth_bearer(r, "mF_9.B5f-4.1JqM"), "Bearer mF_9.B5f-4.1JqM"),
    list("bearer over basic", function(r) mv_auth_bearer(mv_auth_basic(r, "a", "b"), "t"),
         "Bearer t"),
    list("basic over a header", function(r) {
      mv_auth_basic(mv_headers(r, authorization = "Token x"), "a", "b")
    }, "Basic YTpi")
  )
  for (case in cases) {
    args <- call_args(case[[2]](mv_request("http://h.test/")))
    expect_identical(args$header_names, "Authorization", info = case[[1]])
    expect_identical(args$header_values, case[[3]], info = case[[1]])
    expect_null(args$digest_auth, info = case[[1]])
  }
  # Digest takes the place of a Basic field, and Basic that of Digest.
  req <- mv_request("http://h.test/") |> mv_auth_basic("a", "b") |> mv_auth_digest("u", "p")
  args <- call_args(req)
  expect_length(args$header_names, 0L)
  expect_identical(args$digest_auth, c("u", "p"))
  expect_null(call_args(mv_auth_bearer(req, "t"))$digest_auth)
})

test_that("the builders check their arguments", {
  req <- mv_request("http://h.test/")
  cases <- list(
    list(quote(mv_auth_basic(req, "a:b", "p")), "mv_auth_basic(): `user` must not contain \":\""),
    list(quote(mv_auth_basic(req, NA_character_, "p")), "`user` must be a single non-NA string"),
    list(quote(mv_auth_basic(req, "a", c("p", "q"))), "`password` must be a single non-NA"),
    list(quote(mv_auth_digest(req, "a:b", "p")), "mv_auth_digest(): `user` must not contain"),
    list(quote(mv_auth_digest(req, "a\r\nb", "p")), "`user` must not contain control"),
    list(quote(mv_auth_bearer(req, "")), "`token` must be a non-empty string without line"),
    list(quote(mv_auth_bearer(req, "a\nb")), "`token` must be a non-empty string without line"),
    list(quote(mv_auth_bearer(req, 1)), "`token` must be a single non-NA string"),
    list(quote(mv_auth_sign(req, "f")), "mv_auth_sign(): `fun` must be a function"),
    list(quote(mv_auth_basic("http://h.test/", "a", "b")), "`req` must be a request")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "mv_argument_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("print() and str() never show a credential", {
  reqs <- list(
    mv_request("http://h.test/") |> mv_auth_basic("ann", "basic-secret"),
    mv_request("http://h.test/") |> mv_auth_bearer("bearer-secret"),
    mv_request("http://h.test/") |> mv_auth_digest("ann", "digest-secret"),
    mv_request("http://h.test/") |> mv_auth_sign(function(r) NULL)
  )
  expect_snapshot(for (req in reqs) print(req))
  for (req in reqs) {
    out <- paste(capture.output(print(req), str(req), str(unclass(req)), dput(req)),
                 collapse = "\n")
    for (secret in c("basic-secret", "YW5uOmJhc2ljLXNlY3JldA", "bearer-secret", "digest-secret")) {
      expect_false(grepl(secret, out, fixed = TRUE), info = secret)
    }
    expect_false(grepl("digest-secret", paste(unlist(unclass(req)[-length(req)]),
                                              collapse = " "), fixed = TRUE))
  }
})

test_that("a URL's credentials are refused with mv_auth_basic() offered instead", {
  err <- expect_error(mv_perform(mv_request("http://u:pw@127.0.0.1:1/")), class = "mv_url_error")
  expect_match(conditionMessage(err), "give them to mv_auth_basic() instead", fixed = TRUE)
  expect_false(grepl("pw", conditionMessage(err), fixed = TRUE))
})

test_that("Basic and Bearer reach the server and stay with the request's origin", {
  skip_if_no_script_server()
  echo <- peer_script_url("/echo")
  basic <- mv_perform(mv_request(echo) |> mv_auth_basic("ann", "s3cret"))
  expect_match(echoed_head(basic), "\r\nAuthorization: Basic YW5uOnMzY3JldA==", fixed = TRUE)
  bearer <- mv_perform(mv_request(echo) |> mv_auth_bearer("tok"))
  expect_match(echoed_head(bearer), "\r\nAuthorization: Bearer tok", fixed = TRUE)

  # Within the origin the field follows the redirect; to another origin (another host of the
  # same server) it is dropped.
  hop <- function(to) {
    url <- peer_script_url(paste0("/redirect?to=", utils::URLencode(to, reserved = TRUE)))
    mv_perform(mv_request(url) |> mv_auth_bearer("tok"))
  }
  expect_match(echoed_head(hop("/echo")), "Authorization: Bearer tok", fixed = TRUE)
  away <- hop(peer_script_url("/echo", host = "localhost"))
  expect_identical(mv_resp_status(away), 200L)
  expect_false(grepl("Authorization", echoed_head(away), ignore.case = TRUE))
})

test_that("Digest challenges are answered once, on the same connection", {
  skip_if_no_script_server()
  digest <- function(query, user = "ann", password = "s3cret", ...) {
    req <- mv_request(peer_script_url(paste0("/digest", query))) |> mv_auth_digest(user, password)
    mv_perform(req, ...)
  }
  cases <- list(
    list("SHA-256", "?algorithm=SHA-256"),
    list("MD5", "?algorithm=MD5"),
    list("MD5-sess", "?algorithm=MD5-sess"),
    list("SHA-256-sess", "?algorithm=SHA-256-sess"),
    list("SHA-256 chosen from two", "?algorithm=MD5,SHA-256"),
    list("no qop", "?qop=none"),
    list("escaped query in the uri", "?algorithm=SHA-256&x=a%20b")
  )
  for (case in cases) {
    resp <- digest(case[[2]])
    expect_identical(mv_resp_status(resp), 200L, info = case[[1]])
    expect_identical(mv_resp_text(resp), "digest ok, body of 0 bytes\n", info = case[[1]])
    # The 401 and the answer went on one connection: the answer was its second request.
    first <- as.integer(mv_resp_header(resp, "X-Request-Index"))
    expect_gte(first, 2L)
  }

  wrong <- digest("", password = "wrong")
  expect_identical(mv_resp_status(wrong), 401L)
  expect_identical(mv_resp_text(wrong), "digest refused: wrong response\n")

  # An in-memory body goes again with the answer; one from a file is not read twice.
  body <- mv_request(peer_script_url("/digest")) |> mv_auth_digest("ann", "s3cret") |>
    mv_body_raw(charToRaw("hello"))
  expect_identical(mv_resp_text(mv_perform(body)), "digest ok, body of 5 bytes\n")
  path <- tempfile()
  writeLines("hello", path)
  on.exit(unlink(path))
  from_file <- mv_request(peer_script_url("/digest")) |> mv_auth_digest("ann", "s3cret") |>
    mv_body_file(path)
  expect_identical(mv_resp_status(mv_perform(from_file)), 401L)

  # Without Digest credentials the 401 is the response.
  expect_identical(mv_resp_status(mv_perform(mv_request(peer_script_url("/digest")))), 401L)
})

test_that("Digest credentials are dropped on a redirect to another origin", {
  skip_if_no_script_server()
  hop <- function(to) {
    url <- peer_script_url(paste0("/redirect?to=", utils::URLencode(to, reserved = TRUE)))
    mv_perform(mv_request(url) |> mv_auth_digest("ann", "s3cret"))
  }
  expect_identical(mv_resp_status(hop("/digest")), 200L)
  away <- hop(peer_script_url("/digest", host = "localhost"))
  expect_identical(mv_resp_status(away), 401L)
  expect_identical(mv_resp_text(away), "digest refused: no Authorization\n")
})

test_that("the signing function sees the request as sent and signs every attempt", {
  skip_if_no_script_server()
  seen <- list()
  sign <- function(r) {
    seen[[length(seen) + 1L]] <<- r
    hash <- if (is.na(r$body_sha256)) "UNSIGNED-PAYLOAD" else r$body_sha256
    c(Authorization = paste("Sig", length(seen)), "X-Body-Hash" = hash)
  }
  req <- mv_request(peer_script_url("/echo?sig=q-secret")) |>
    mv_headers("X-Mine" = "1") |>
    mv_body_raw(charToRaw("hello"), type = "text/plain") |>
    mv_auth_sign(sign)
  resp <- mv_perform(req)
  head <- echoed_head(resp)
  expect_match(head, "\r\nAuthorization: Sig 1", fixed = TRUE)
  expect_match(head, paste0("\r\nX-Body-Hash: ",
                            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"),
               fixed = TRUE)
  expect_identical(seen[[1]]$method, "POST")
  expect_identical(seen[[1]]$url, peer_script_url("/echo?sig=q-secret"))
  expect_identical(seen[[1]]$headers, c("X-Mine" = "1", "Content-Type" = "text/plain"))

  # No body hashes as the empty body; a file body is not read ahead.
  path <- tempfile()
  writeLines("hello", path)
  on.exit(unlink(path))
  mv_perform(mv_request(peer_script_url("/echo")) |> mv_auth_sign(sign))
  expect_identical(seen[[2]]$body_sha256,
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
  unsigned <- mv_perform(mv_request(peer_script_url("/echo")) |> mv_body_file(path) |>
                           mv_auth_sign(sign))
  expect_identical(seen[[3]]$body_sha256, NA_character_)
  expect_match(echoed_head(unsigned), "\r\nX-Body-Hash: UNSIGNED-PAYLOAD", fixed = TRUE)

  # Each retry is signed again.
  seen <- list()
  key <- paste0("auth-sign-", Sys.getpid())
  flaky <- mv_request(peer_script_url(paste0("/flaky?fail=2&key=", key))) |>
    mv_retry(max_tries = 3, backoff = 0.01) |> mv_auth_sign(sign)
  expect_identical(mv_resp_status(mv_perform(flaky)), 200L)
  expect_length(seen, 3L)

  # What it returns must be header values.
  bad <- mv_request(peer_script_url("/echo")) |> mv_auth_sign(function(r) list(a = 1))
  err <- expect_error(mv_perform(bad), class = "mv_argument_error")
  expect_match(conditionMessage(err), "mv_auth_sign(): the signing function must return",
               fixed = TRUE)
})

test_that("signed fields stay with the request's origin", {
  skip_if_no_script_server()
  to <- peer_script_url("/echo", host = "localhost")
  url <- peer_script_url(paste0("/redirect?to=", utils::URLencode(to, reserved = TRUE)))
  req <- mv_request(url) |> mv_auth_sign(function(r) c(Authorization = "Sig 1"))
  expect_false(grepl("Authorization", echoed_head(mv_perform(req)), ignore.case = TRUE))
})
