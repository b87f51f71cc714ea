# mv_dry_run(): the head it shows is the head the server receives, byte for byte, and it sends
# nothing itself.

# The head a dry run shows, as the bytes it would be on the wire.
dry_run_wire <- function(req) {
  x <- mv_dry_run(req, redact = FALSE, quiet = TRUE)
  paste0(x$method, " ", x$target, " HTTP/1.1\r\n",
         paste0(names(x$headers), ": ", x$headers, "\r\n", collapse = ""), "\r\n")
}

# The head of a request as the scripted server received it (its body cut off).
received_head <- function(bytes) {
  text <- rawToChar(bytes)
  end <- regexpr("\r\n\r\n", text, fixed = TRUE)
  substring(text, 1L, end + 3L)
}

test_that("the dry run's head is what the server receives", {
  skip_if_no_script_server()
  path <- tempfile(fileext = ".txt")
  on.exit(unlink(path))
  writeLines(c("line one", "line two"), path)
  jar <- mv_cookie_jar()
  mv_perform(mv_request(peer_script_url(paste0("/set-header", peer_query(
    name = "Set-Cookie", value = "session=abc; Path=/")))) |> mv_cookies(jar))
  echo <- peer_script_url("/echo?token=t0p")
  key <- paste0("dry-run-", Sys.getpid())
  cases <- list(
    get = mv_request(echo) |> mv_headers(`X-Order` = "first", Accept = "text/plain"),
    form = mv_request(echo) |> mv_body_form(user = "ann", password = "s3cret"),
    json = mv_request(echo) |> mv_body_json(list(a = 1, b = "two")) |> mv_auth_bearer("tok"),
    file = mv_request(echo) |> mv_body_file(path, type = "text/plain") |> mv_method("PUT"),
    cookies = mv_request(echo) |> mv_cookies(jar) |> mv_auth_basic("ann", "pw"),
    options = mv_request(echo) |> mv_user_agent("mine/1") |> mv_decompress(FALSE),
    # The dry run shows the first hop; the server keeps what that hop sent.
    redirect = mv_request(peer_script_url(paste0("/echo-redirect", peer_query(
      key = key, to = "/hello", code = 307)))) |> mv_body_json(list(moved = TRUE))
  )
  for (name in names(cases)) {
    req <- cases[[name]]
    shown <- dry_run_wire(req)
    resp <- mv_perform(req)
    got <- if (name == "redirect") {
      expect_equal(mv_resp_text(resp), "hello from the script server\n")
      mv_resp_raw(mv_perform(mv_request(peer_script_url(paste0("/echoed", peer_query(key = key))))))
    } else {
      mv_resp_raw(resp)
    }
    expect_identical(shown, received_head(got), label = name)
  }
})

test_that("secrets are redacted unless asked for, and the list says what the body is", {
  req <- mv_request("http://api.example.invalid/items?page=2&token=t0p") |>
    mv_auth_bearer("b34rer") |>
    mv_headers(`X-Api-Key` = "k3y") |>
    mv_secrets(headers = "X-Api-Key") |>
    mv_body_json(list(name = "widget"))
  out <- capture.output(x <- mv_dry_run(req))
  expect_false(any(grepl("t0p|b34rer|k3y", out)))
  expect_identical(x$headers[["Authorization"]], "<redacted>")
  expect_identical(x$headers[["X-Api-Key"]], "<redacted>")
  expect_identical(x$target, "/items?page=2&token=<redacted>")
  expect_identical(x$url, "http://api.example.invalid/items?page=2&token=<redacted>")
  expect_identical(x$body[c("kind", "type", "length", "chunked")],
                   list(kind = "json", type = "application/json", length = 17, chunked = FALSE))

  plain <- mv_dry_run(req, redact = FALSE, quiet = TRUE)
  expect_identical(plain$headers[["Authorization"]], "Bearer b34rer")
  expect_identical(plain$target, "/items?page=2&token=t0p")
  expect_identical(names(plain$headers), names(x$headers))
})

test_that("plain http through a proxy shows the absolute target and the proxy's credentials", {
  # Nothing listens on port 1: a dry run never connects, so it still answers.
  req <- mv_request("http://origin.example.invalid/a?b=1") |>
    mv_proxy("http://pu:pp@127.0.0.1:1")
  x <- mv_dry_run(req, quiet = TRUE)
  expect_identical(x$target, "http://origin.example.invalid/a?b=1")
  expect_identical(x$headers[["Proxy-Authorization"]], "<redacted>")
  expect_identical(mv_dry_run(req, redact = FALSE, quiet = TRUE)$headers[["Proxy-Authorization"]],
                   paste("Basic", jsonlite::base64_enc("pu:pp")))
  # Through the tunnel of an https request the proxy adds nothing to the origin's head.
  tunnelled <- mv_dry_run(mv_request("https://origin.example.invalid/") |>
                            mv_proxy("http://pu:pp@127.0.0.1:1"), quiet = TRUE)
  expect_identical(tunnelled$target, "/")
  expect_false("Proxy-Authorization" %in% names(tunnelled$headers))
})

test_that("bodies that are read while sending are described, not read", {
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(as.raw(1:100), path)
  called <- FALSE
  fn <- mv_dry_run(mv_request("http://example.invalid/up") |>
                     mv_body_function(function() { called <<- TRUE; NULL }), quiet = TRUE)
  expect_false(called)
  expect_identical(fn$headers[["Transfer-Encoding"]], "chunked")
  expect_true(fn$body$chunked)
  expect_true(is.na(fn$body$length))

  file <- mv_dry_run(mv_request("http://example.invalid/up") |> mv_body_file(path), quiet = TRUE)
  expect_identical(file$body[c("kind", "length", "path")],
                   list(kind = "file", length = 100, path = path.expand(path)))

  form <- mv_dry_run(mv_request("http://example.invalid/up") |>
                       mv_body_multipart(title = "t", data = mv_form_file(path)), quiet = TRUE)
  expect_identical(form$body$parts, c("title", "data"))
  expect_gt(form$body$length, 100)
})

test_that("the printed dry run", {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  writeLines("a,b", path)
  # The codings offered depend on the build.
  expect_snapshot({
    mv_dry_run(mv_request("https://example.invalid/search?q=r&api_key=k") |>
                 mv_auth_basic("ann", "pw") |> mv_headers(`X-Trace` = "1"))
    mv_dry_run(mv_request("http://example.invalid/login") |>
                 mv_body_form(user = "ann", password = "pw"))
    mv_dry_run(mv_request("http://example.invalid/") |> mv_method("POST"))
    mv_dry_run(mv_request("http://example.invalid/up") |> mv_body_file(path))
    mv_dry_run(mv_request("http://example.invalid/up") |> mv_body_function(function() NULL))
  }, transform = function(x) {
    x <- gsub(path.expand(path), "<path>", x, fixed = TRUE)
    sub("^(\\s*Accept-Encoding: ).*$", "\\1<codings>", x)
  })
})

test_that("a dry run refuses what a perform would refuse, naming the fault", {
  expect_error(mv_dry_run(mv_request("ftp://example.invalid/")), class = "mv_url_error")
  expect_error(mv_dry_run(mv_request("http://example.invalid/") |> mv_headers(`X-A` = "a\nb")),
               class = "mv_error")
  expect_error(mv_dry_run("http://example.invalid/"), class = "mv_argument_error")
  expect_error(mv_dry_run(mv_request("http://x.invalid/"), redact = NA),
               "mv_dry_run\\(\\): `redact`", class = "mv_argument_error")
  expect_error(mv_dry_run(mv_request("http://x.invalid/"), quiet = "no"), class = "mv_argument_error")
})
