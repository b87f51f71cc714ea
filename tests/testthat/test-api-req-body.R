# Request bodies: the bytes and Content-Type each builder keeps, then JSON, file and function
# bodies as the scripted server receives them.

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

call_args <- function(req, ...) morvel:::mv_call_args(req, ...)

test_that("bodies are bytes with their Content-Type and make the default method POST", {
  text <- mv_request("http://h/") |> mv_body_text("h\u00e9llo")
  args <- call_args(text)
  expect_identical(args$method, "POST")
  expect_identical(args$body, charToRaw(enc2utf8("h\u00e9llo")))
  expect_identical(args$header_names, "Content-Type")
  expect_identical(args$header_values, "text/plain; charset=utf-8")

  raw <- mv_request("http://h/") |> mv_body_raw(as.raw(0:3))
  expect_identical(call_args(raw)$body, as.raw(0:3))
  expect_null(call_args(raw)$header_names)

  # A Content-Type the user set wins over the body's.
  typed <- mv_request("http://h/") |> mv_headers("content-type" = "x/y") |>
    mv_body_raw(as.raw(1), type = "a/b")
  expect_identical(call_args(typed)$header_values, "x/y")

  form <- mv_request("http://h/") |> mv_body_form("a b" = "1&2", c = "=", d = NULL, e = "\u00e9")
  args <- call_args(form)
  expect_identical(rawToChar(args$body), "a%20b=1%262&c=%3D&e=%C3%A9")
  expect_identical(args$header_values, "application/x-www-form-urlencoded")
  expect_identical(call_args(mv_method(form, "PATCH"))$method, "PATCH")
})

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
  args <- call_args(req)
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

test_that("a file body goes with its length and is read afresh for every request", {
  skip_if_no_script_server()
  path <- tempfile()
  on.exit(unlink(path))
  bytes <- as.raw(rep_len(0:255, 200000))
  writeBin(bytes, path)
  req <- mv_request(peer_script_url("/echo")) |> mv_body_file(path)
  expect_output(print(req), "Body: file ")
  for (i in 1:2) {
    got <- echoed_body(mv_perform(req))
    expect_identical(got$body, bytes)
    expect_match(got$head, "\r\nContent-Length: 200000\r\n", fixed = TRUE)
    expect_no_match(got$head, "Transfer-Encoding", fixed = TRUE)
    expect_match(got$head, "\r\nContent-Type: application/octet-stream\r\n", fixed = TRUE)
  }
  empty <- tempfile()
  file.create(empty)
  got <- echoed_body(mv_perform(mv_request(peer_script_url("/echo")) |> mv_body_file(empty)))
  expect_match(got$head, "\r\nContent-Length: 0\r\n", fixed = TRUE)
  expect_identical(got$body, raw(0))
  unlink(empty)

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

test_that("form names and values are encoded as data, even when they look encoded", {
  for (i in seq_len(nrow(encoding_cases))) {
    req <- do.call(mv_body_form, c(list(mv_request("http://h/")), encoding_fields(encoding_cases[i, ])))
    expect_identical(rawToChar(call_args(req)$body), encoding_cases$encoded[i],
                     info = encoding_cases$name[i])
  }
  skip_if_no_peers()
  req <- do.call(mv_body_form, c(list(mv_request(peer_script_url("/echo"))), encoding_fields()))
  expect_identical(rawToChar(echoed_body(mv_perform(req))$body),
                   paste(encoding_cases$encoded, collapse = "&"))
})
