# JSON, file and function bodies; JSON and TLS accessors; the timings plot.

# The body bytes the scripted server's /echo saw: what follows the request head.
echoed_body <- function(resp) {
  bytes <- morvel::mv_resp_raw(resp)
  end <- grepRaw("\r\n\r\n", bytes, fixed = TRUE)[1L]
  list(head = rawToChar(bytes[seq_len(end + 3L)]),
       body = if (end + 4L <= length(bytes)) bytes[(end + 4L):length(bytes)] else raw(0))
}

# The data of a chunked body as the server received it.
dechunk <- function(bytes) {
  out <- list()
  pos <- 1L
  repeat {
    eol <- grepRaw("\r\n", bytes, offset = pos, fixed = TRUE)[1L]
    size <- strtoi(rawToChar(bytes[pos:(eol - 1L)]), 16L)
    if (size == 0L) break
    out[[length(out) + 1L]] <- bytes[(eol + 2L):(eol + 1L + size)]
    pos <- eol + 4L + size
  }
  do.call(c, out)
}

test_that("JSON bodies keep scalars, digits, NULL and NA, and are sent as application/json", {
  cases <- list(
    list(data = list(a = 1, b = "x"), json = '{"a":1,"b":"x"}'),
    list(data = list(v = c(1, 2)), json = '{"v":[1,2]}'),
    list(data = list(pi = pi), json = '{"pi":3.14159265358979}'),
    list(data = list(n = NULL, m = NA), json = '{"n":null,"m":null}'),
    list(data = list(u = "caf\u00e9"), json = '{"u":"caf\u00e9"}')
  )
  for (case in cases) {
    req <- mv_request("http://127.0.0.1/") |> mv_body_json(case$data)
    expect_identical(rawToChar(req$body), enc2native(case$json), label = case$json)
  }
  req <- mv_request("http://127.0.0.1/") |> mv_body_json(list(x = 1), auto_unbox = FALSE)
  expect_identical(rawToChar(req$body), '{"x":[1]}')
  args <- morvel:::mv_call_args(req)
  expect_identical(args$method, "POST")
  expect_identical(args$header_values[args$header_names == "Content-Type"], "application/json")
  expect_error(mv_request("http://127.0.0.1/") |> mv_body_json(new.env()), "`data` cannot")
  expect_error(mv_request("http://127.0.0.1/") |> mv_body_json(1, json_args = 2), "`json_args`")
})

test_that("a JSON body reaches the server as UTF-8 bytes", {
  skip_if_no_peers()
  resp <- mv_request(peer_script_url("/echo")) |>
    mv_body_json(list(word = "caf\u00e9", n = 2L)) |>
    mv_perform()
  got <- echoed_body(resp)
  expect_identical(got$body, charToRaw(enc2utf8('{"word":"caf\u00e9","n":2}')))
  expect_match(got$head, "\r\nContent-Type: application/json\r\n", fixed = TRUE)
})

test_that("a file body is streamed and read afresh for every request", {
  skip_if_no_peers()
  path <- tempfile()
  on.exit(unlink(path))
  bytes <- as.raw(rep_len(0:255, 200000))
  writeBin(bytes, path)
  req <- mv_request(peer_script_url("/echo")) |> mv_body_file(path)
  expect_output(print(req), "Body: file ")
  for (i in 1:2) {
    got <- echoed_body(mv_perform(req))
    expect_identical(dechunk(got$body), bytes)
    expect_match(got$head, "\r\nTransfer-Encoding: chunked\r\n", fixed = TRUE)
    expect_match(got$head, "\r\nContent-Type: application/octet-stream\r\n", fixed = TRUE)
  }
  empty <- tempfile()
  file.create(empty)
  got <- echoed_body(mv_perform(mv_request(peer_script_url("/echo")) |> mv_body_file(empty)))
  expect_identical(rawToChar(got$body), "0\r\n\r\n")
  unlink(empty)

  # A 307 would resend the body: streamed bodies are never replayed, a file's neither.
  target <- peer_script_url("/echo")
  expect_error(
    mv_request(paste0(peer_script_url("/redirect"), peer_query(to = target, code = 307))) |>
      mv_body_file(path) |>
      mv_perform(),
    class = "mv_body_not_replayable")

  expect_error(mv_request("http://127.0.0.1/") |> mv_body_file(tempfile()), "`path` must be an existing file")
  expect_error(mv_request("http://127.0.0.1/") |> mv_body_file(tempdir()), "`path` must be an existing file")
})

test_that("a function body is sent chunked and never twice", {
  skip_if_no_peers()
  pieces <- list(charToRaw("one,"), raw(0), charToRaw("two"), NULL)
  i <- 0
  req <- mv_request(peer_script_url("/echo")) |>
    mv_body_function(function() { i <<- i + 1; pieces[[i]] }, type = "text/csv")
  expect_output(print(req), "Body: from a function")
  got <- echoed_body(mv_perform(req))
  expect_match(got$head, "\r\nTransfer-Encoding: chunked\r\n", fixed = TRUE)
  expect_match(got$head, "\r\nContent-Type: text/csv\r\n", fixed = TRUE)
  expect_identical(rawToChar(got$body), "4\r\none,\r\n3\r\ntwo\r\n0\r\n\r\n")

  i <- 0
  target <- peer_script_url("/echo")
  expect_error(
    mv_request(paste0(peer_script_url("/redirect"), peer_query(to = target, code = 307))) |>
      mv_body_function(function() { i <<- i + 1; pieces[[i]] }) |>
      mv_perform(),
    class = "mv_body_not_replayable")
  expect_error(mv_request("http://127.0.0.1/") |> mv_body_function("x"), "`fn`")
})

test_that("JSON responses parse, and other types are refused unless asked", {
  skip_if_no_peers()
  obj <- mv_perform(mv_request(peer_script_url("/json")))
  expect_identical(mv_resp_json(obj), list(name = "morvel", n = 3L, ok = TRUE, tags = c("a", "b"),
                                           "caf\u00e9" = NULL))
  arr <- mv_perform(mv_request(peer_script_url("/json?kind=array")))
  expect_identical(mv_resp_json(arr), c("1", "2.5", NA, "x"))
  expect_identical(mv_resp_json(arr, simplifyVector = FALSE), list(1L, 2.5, NULL, "x"))

  bad <- mv_perform(mv_request(peer_script_url("/json?kind=bad")))
  expect_error(mv_resp_json(bad), "^the body is not valid JSON: ")
  text <- mv_perform(mv_request(peer_script_url("/hello")))
  expect_error(mv_resp_json(text), "the response is text/plain, not JSON (use check_type = FALSE",
               fixed = TRUE)
  expect_error(mv_resp_json(text, check_type = FALSE), "^the body is not valid JSON")
})

test_that("TLS facts are there for HTTPS and NULL for plain HTTP", {
  skip_if_no_tls_peers()
  resp <- mv_request(peer_tls_url("h2", "/hello.txt")) |>
    mv_tls(ca_file = peer_tls_ca()) |>
    mv_perform()
  tls <- mv_resp_tls(resp)
  expect_named(tls, c("version", "cipher", "trust", "alpn"))
  expect_match(tls$version, "^TLSv1\\.[23]$")
  expect_true(nzchar(tls$cipher))
  expect_identical(tls$alpn, "h2")
  expect_output(print(resp), "TLS: TLSv1")
  skip_if_no_peers()
  expect_null(mv_resp_tls(mv_perform(mv_request(peer_nginx_url("/hello.txt")))))
})

test_that("TLS options the backend cannot honour are refused by the builder", {
  info <- mv_build_info()
  expect_type(info$tls_capabilities, "character")
  if (!"revocation" %in% info$tls_capabilities) {
    expect_error(mv_request("https://127.0.0.1/") |> mv_tls(revocation = TRUE),
                 class = "mv_tls_unsupported_error")
  }
  e <- expect_error(mv_request("https://127.0.0.1/") |> mv_verify(FALSE) |>
                      mv_tls(pins = "sha256//AAAA"),
                    class = "mv_tls_unsupported_error")
  expect_match(conditionMessage(e), "(see ?morvel_tls)", fixed = TRUE)
  req <- mv_request("https://127.0.0.1/") |> mv_tls(revocation = FALSE)
  expect_identical(req$tls, list(revocation = FALSE))
  expect_error(mv_request("https://127.0.0.1/") |> mv_tls(revocation = NA), "`revocation`")
})

test_that("timings become waterfall segments and plot without error", {
  timings <- c(dns = 1, connect = 3, tls = 10, request_write = 11, ttfb = 20,
               response_read = 25, total = 25)
  seg <- morvel:::timing_segments(timings)
  expect_identical(seg$phase, c("DNS", "connect", "TLS", "request", "wait", "body"))
  expect_identical(seg$start, c(0, 1, 3, 10, 11, 20))
  # A reused plain connection: no DNS, connect or TLS; the request starts at 0.
  reused <- c(dns = NA, connect = NA, tls = NA, request_write = 0.2, ttfb = 1.5,
              response_read = 1.7, total = 1.7)
  seg <- morvel:::timing_segments(reused)
  expect_identical(seg$phase, c("request", "wait", "body"))
  expect_identical(seg$start, c(0, 0.2, 1.5))

  skip_if_no_peers()
  resp <- mv_perform(mv_request(peer_nginx_url("/hello.txt")))
  path <- tempfile(fileext = ".pdf")
  grDevices::pdf(path)
  expect_invisible(plot(resp, main = "hello"))
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
  unlink(path)
})
