# Responses made in R: what the readers see, and the arguments refused.

test_that("a made response reads like a performed one", {
  resp <- mv_response(201, list("Content-Type" = "application/json", "Set-Cookie" = "a=1",
                                "Set-Cookie" = "b=2"), '{"id": [1, 2]}',
                      url = "https://api.example/items", method = "post")
  expect_s3_class(resp, "mv_response")
  expect_identical(mv_resp_status(resp), 201L)
  expect_identical(mv_resp_url(resp), "https://api.example/items")
  expect_identical(mv_resp_version(resp), "HTTP/1.1")
  expect_identical(mv_resp_header(resp, "set-cookie", all = TRUE), c("a=1", "b=2"))
  expect_identical(mv_resp_json(resp)$id, 1:2)
  expect_identical(mv_resp_raw(mv_response(body = as.raw(1:3))), as.raw(1:3))
  # Secret fields are redacted in what prints, as for a performed response.
  expect_false(any(grepl("a=1", capture.output(print(resp)), fixed = TRUE)))
  unnamed <- mv_response(404, c("Content-Type: text/plain", "X-Note:  spaced "), "gone")
  expect_identical(mv_resp_headers(unnamed), c("Content-Type" = "text/plain", "X-Note" = "spaced"))
  expect_identical(mv_resp_text(unnamed), "gone")
})

test_that("mv_response() names the argument at fault", {
  cases <- list(
    list(quote(mv_response(99)), "status"),
    list(quote(mv_response(200.5)), "status"),
    list(quote(mv_response(c(200, 201))), "status"),
    list(quote(mv_response(200, headers = 1)), "headers"),
    list(quote(mv_response(200, headers = list(a = 1))), "headers"),
    list(quote(mv_response(200, headers = "no colon")), "headers"),
    list(quote(mv_response(200, headers = c(a = "1", "2"))), "headers"),
    list(quote(mv_response(200, headers = c("Bad Name" = "1"))), "headers"),
    list(quote(mv_response(200, headers = c(A = "1\r\nInjected: yes"))), "headers"),
    list(quote(mv_response(200, body = 1:3)), "body"),
    list(quote(mv_response(200, body = c("a", "b"))), "body"),
    list(quote(mv_response(200, url = NA_character_)), "url")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "mv_argument_error")
    expect_identical(err$arg, case[[2]], info = deparse(case[[1]]))
    expect_match(conditionMessage(err), "^mv_response\\(\\): ", info = deparse(case[[1]]))
  }
})

# A small client of a made-up zoo API, written the way a package author would write one. Its
# base URL is an option so that a test can point it at the scripted server.
zoo_url <- function(path) paste0(getOption("zoo.base", "https://zoo.example/api"), path)

zoo_animal <- function(id) {
  req <- mv_request(zoo_url(paste0("/animals/", id))) |>
    mv_headers(Authorization = "Bearer zoo-secret") |>
    mv_error_on_status()
  mv_resp_json(mv_perform(req))
}

zoo_statuses <- function(ids, on_error = "continue") {
  reqs <- lapply(ids, function(id) mv_request(zoo_url(paste0("/animals/", id))) |>
                   mv_error_on_status())
  mv_perform_parallel(reqs, on_error = on_error, progress = FALSE)
}

zoo_photo <- function(id, path) {
  mv_perform(mv_request(zoo_url(paste0("/photos/", id))), download = path)
}

zoo_feed <- function(n) {
  stream <- mv_stream_open(mv_request(zoo_url("/feed")))
  on.exit(mv_stream_close(stream))
  mv_stream_read_lines(stream, n)
}

# The API as its tests imagine it: animal 1 exists, every other id is missing.
fake_zoo <- function(req) {
  url <- req$url
  if (endsWith(url, "/animals/1")) {
    mv_response(200, c("Content-Type" = "application/json"), '{"name": "Okapi", "legs": 4}')
  } else if (grepl("/photos/1$", url)) {
    mv_response(200, c("Content-Type" = "image/png"), as.raw(0:255))
  } else if (endsWith(url, "/feed")) {
    mv_response(200, c("Content-Type" = "text/plain"), "fed the okapi\r\nfed the lynx\nclosed")
  } else {
    mv_response(404, c("Content-Type" = "application/json"), '{"error": "no such animal"}')
  }
}

test_that("a wrapper tested with a mock: success, a 404 as its error, what was asked", {
  local_mv_mock(fake_zoo)
  expect_identical(zoo_animal(1), list(name = "Okapi", legs = 4L))
  # The mocked response took the request's URL and method, and the request's secrets stay hidden.
  expect_identical(mv_resp_url(mv_last_response()), "https://zoo.example/api/animals/1")
  expect_identical(mv_last_request()$method, NULL)
  shown <- capture.output(print(mv_last_request()))
  expect_false(any(grepl("zoo-secret", shown, fixed = TRUE)))
  expect_true(any(grepl("Authorization: <redacted>", shown, fixed = TRUE)))

  err <- expect_error(zoo_animal(2), class = "mv_http_client_error")
  expect_identical(conditionMessage(err), "HTTP 404 Not Found: GET https://zoo.example/api/animals/2")
  expect_identical(mv_resp_json(err$response)$error, "no such animal")
  # The response that became the error is still the last one.
  expect_identical(mv_resp_status(mv_last_response()), 404L)
  expect_identical(mv_last_request()$url, "https://zoo.example/api/animals/2")
})

test_that("a mocked response is final: no retries, no cache, its own URL kept", {
  calls <- 0
  local_mv_mock(function(req) {
    calls <<- calls + 1
    mv_response(503, url = "https://mirror.example/x", method = "HEAD")
  })
  req <- mv_request("https://zoo.example/api/x") |> mv_retry(max_tries = 5) |>
    mv_cache(tempfile("cache"))
  resp <- mv_perform(req)
  expect_identical(calls, 1)
  expect_identical(resp$attempts, 1L)
  expect_identical(mv_resp_url(resp), "https://mirror.example/x")
  expect_identical(resp$method, "HEAD")
})

test_that("a mock that returns NULL lets the request go out, and may perform its own", {
  skip_if_no_script_server()
  old <- options(zoo.base = sub("/$", "", peer_script_url("")))
  on.exit(options(old), add = TRUE)
  local_mv_mock(function(req) {
    # The peer has no /animals: animal 7 is answered by its /json, through the mock's own call,
    # which is not mocked again.
    if (endsWith(req$url, "/animals/7")) return(mv_perform(mv_request(peer_script_url("/json"))))
    NULL
  })
  expect_identical(zoo_animal(7)$name, "morvel")
  expect_error(zoo_animal(8), class = "mv_http_client_error")
  expect_identical(mv_resp_url(mv_last_response()), peer_script_url("/animals/8"))
})

test_that("a batch mixes mocked and real requests, in order, under on_error", {
  skip_if_no_script_server()
  local_mv_mock(function(req) {
    if (grepl("127.0.0.1", req$url, fixed = TRUE)) NULL else fake_zoo(req)
  })
  reqs <- list(mv_request("https://zoo.example/api/animals/1"),
               mv_request(peer_script_url("/hello")),
               mv_request("https://zoo.example/api/animals/2") |> mv_error_on_status(),
               mv_request(peer_script_url("/status?code=500")) |> mv_error_on_status())
  out <- mv_perform_parallel(reqs, on_error = "continue", progress = FALSE)
  expect_identical(mv_resp_status(out[[1]]), 200L)
  expect_identical(mv_resp_text(out[[2]]), "hello from the script server\n")
  expect_s3_class(out[[3]], "mv_http_client_error")
  expect_identical(out[[3]]$attempts, 1L)
  expect_s3_class(out[[4]], "mv_http_server_error")

  expect_error(mv_perform_parallel(reqs, progress = FALSE), class = "mv_http_client_error")
  # A mocked failure that ends the batch ends it before anything is sent: nothing listens on
  # port 1, and the request there is left unfinished rather than failed.
  early <- list(reqs[[1]], reqs[[3]], mv_request("http://127.0.0.1:1/") |> mv_timeout(5))
  out <- mv_perform_parallel(early, on_error = "return", progress = FALSE)
  expect_identical(mv_resp_status(out[[1]]), 200L)
  expect_s3_class(out[[2]], "mv_http_client_error")
  expect_null(out[[3]])
})

test_that("a mock's error is the request's failure, and its junk is refused by name", {
  failing <- function(req) {
    stop(structure(class = c("mv_timeout_error", "mv_error", "morvel_error", "error", "condition"),
                   list(message = "timed out (mocked)", call = NULL)))
  }
  with_mv_mock(failing, {
    expect_error(zoo_animal(1), "timed out (mocked)", fixed = TRUE, class = "mv_timeout_error")
    expect_null(mv_last_response())
    out <- zoo_statuses(1:2)
    expect_true(all(vapply(out, inherits, TRUE, "mv_timeout_error")))
  })

  junk <- list(list("text", 'returned "text";'), list(list(status = 200), "returned a list;"),
               list(mv_request("https://x.example/"), 'class "mv_request";'))
  for (case in junk) {
    local({
      local_mv_mock(function(req) case[[1]])
      err <- expect_error(zoo_animal(1), class = "mv_argument_error")
      expect_identical(err$arg, "mock")
      expect_match(conditionMessage(err), "^local_mv_mock\\(\\): the mock returned ")
      expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
      # A mistake in the mock is not a failed request, even where failures are collected.
      expect_error(zoo_statuses(1), class = "mv_argument_error")
    })
  }
  err <- expect_error(with_mv_mock(function(req) 1, zoo_animal(1)), class = "mv_argument_error")
  expect_match(conditionMessage(err), "^with_mv_mock\\(\\): the mock returned 1;")
  # The performs still check their own arguments, naming themselves.
  err <- expect_error(with_mv_mock(fake_zoo, mv_perform("https://zoo.example/")),
                      class = "mv_argument_error")
  expect_match(conditionMessage(err), "^mv_perform\\(\\): `req` must be")
  expect_error(with_mv_mock(fake_zoo, mv_perform(mv_request("https://zoo.example/"), download = 1)),
               class = "mv_argument_error")
  err <- expect_error(with_mv_mock("not a function", 1), class = "mv_argument_error")
  expect_identical(err$arg, "mock")
  expect_error(local_mv_mock(fake_zoo, env = 1), class = "mv_argument_error")
})

test_that("mocks nest, and each comes off when its scope ends, error or not", {
  outer <- function(req) mv_response(201)
  inner <- function(req) mv_response(202)
  status <- function() mv_resp_status(mv_perform(mv_request("https://zoo.example/")))
  with_mv_mock(outer, {
    expect_identical(status(), 201L)
    expect_identical(with_mv_mock(inner, status()), 202L)
    expect_identical(status(), 201L)
    expect_error(with_mv_mock(inner, stop("boom")), "boom")
    expect_identical(status(), 201L)
    in_function <- function() {
      local_mv_mock(inner)
      local_mv_mock(function(req) mv_response(203))
      status()
    }
    expect_identical(in_function(), 203L)
    expect_identical(status(), 201L)
    # NULL takes the mock away for a while: the request goes out, and nothing listens on port 1.
    expect_error(with_mv_mock(NULL, mv_perform(mv_request("http://127.0.0.1:1/") |>
                                                 mv_timeout(5))), class = "mv_connect_error")
    expect_identical(status(), 201L)
  })
  expect_null(morvel:::the$mock)
})

test_that("a stream over a mocked body reads like a real one", {
  local_mv_mock(fake_zoo)
  expect_identical(zoo_feed(5), c("fed the okapi", "fed the lynx", "closed"))

  stream <- mv_stream_open(mv_request("https://zoo.example/api/feed"))
  expect_identical(mv_resp_status(mv_stream_response(stream)), 200L)
  expect_identical(mv_last_response()$body, raw(0))
  expect_false(mv_stream_is_done(stream))
  expect_identical(rawToChar(mv_stream_read(stream, 3)), "fed")
  expect_null(mv_stream_trailers(stream))
  expect_identical(mv_stream_read_lines(stream, 1), " the okapi")
  expect_identical(mv_stream_read_lines(stream, 10), c("fed the lynx", "closed"))
  expect_true(mv_stream_is_done(stream))
  expect_identical(mv_stream_read(stream), raw(0))
  expect_identical(mv_stream_trailers(stream), character(0))
  mv_stream_close(stream)
  mv_stream_close(stream)

  # Given up before its end, it fails later reads as a real stream does.
  stream <- mv_stream_open(mv_request("https://zoo.example/api/feed"))
  mv_stream_read(stream, 1)
  mv_stream_close(stream)
  expect_true(mv_stream_is_done(stream))
  expect_error(mv_stream_read(stream), class = "mv_cancelled_error")
  expect_null(mv_stream_trailers(stream))

  with_mv_mock(function(req) {
    mv_response(200, c("Content-Type" = "text/event-stream"), "data: one\n\nevent: note\ndata: two\n\n")
  }, {
    stream <- mv_stream_open(mv_request("https://zoo.example/api/events"))
    expect_identical(mv_sse_next(stream)$data, "one")
    expect_identical(mv_sse_next(stream)[c("type", "data")], list(type = "note", data = "two"))
    expect_null(mv_sse_next(stream))
  })

  # A mocked error status closes the stream and signals, as for a real one.
  expect_error(mv_stream_open(mv_request("https://zoo.example/api/none") |> mv_error_on_status()),
               class = "mv_http_client_error")
})

test_that("a body callback gets a mocked body in pieces, and may stop", {
  body <- as.raw(rep(1:3, length.out = 150000))
  local_mv_mock(function(req) mv_response(200, body = body))
  pieces <- list()
  resp <- mv_perform_stream(mv_request("https://zoo.example/big"), function(piece) {
    pieces[[length(pieces) + 1L]] <<- piece
    TRUE
  })
  expect_identical(lengths(pieces), c(65536L, 65536L, 18928L))
  expect_identical(do.call(c, pieces), body)
  expect_identical(resp$body, raw(0))
  calls <- 0
  mv_perform_stream(mv_request("https://zoo.example/big"), function(piece) {
    calls <<- calls + 1
    FALSE
  })
  expect_identical(calls, 1)
  expect_error(mv_perform_stream(mv_request("https://zoo.example/big") |> mv_error_on_status(),
                                 function(piece) TRUE), NA)
})

test_that("a mocked download writes the file only for a 2xx body", {
  local_mv_mock(fake_zoo)
  dir <- tempfile("photos")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  path <- file.path(dir, "okapi.png")
  writeBin(as.raw(9), path)
  resp <- zoo_photo(1, path)
  expect_identical(readBin(path, "raw", 1000), as.raw(0:255))
  expect_identical(resp$body, raw(0))
  expect_identical(resp$download, path)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "okapi.png")

  missing <- zoo_photo(2, path)
  expect_identical(mv_resp_status(missing), 404L)
  expect_identical(missing$body, raw(0))
  expect_identical(readBin(path, "raw", 1000), as.raw(0:255))

  # In a batch each mocked body goes to its own path.
  paths <- file.path(dir, c("a.png", "b.png"))
  reqs <- list(mv_request("https://zoo.example/api/photos/1"),
               mv_request("https://zoo.example/api/photos/1"))
  out <- mv_perform_parallel(reqs, paths = paths, progress = FALSE)
  expect_identical(unname(tools::md5sum(paths)), rep(unname(tools::md5sum(path)), 2))
  expect_identical(out[[2]]$download, paths[[2]])
})

test_that("a mocked promise settles with the response or the failure", {
  skip_if_not_installed("promises")
  skip_if_not_installed("later")
  local_mv_mock(fake_zoo)
  settle <- function(p) {
    value <- NULL
    done <- FALSE
    promises::then(p, function(v) { value <<- v; done <<- TRUE },
                   function(e) { value <<- e; done <<- TRUE })
    deadline <- Sys.time() + 5
    while (!done && Sys.time() < deadline) later::run_now(0.05)
    value
  }
  ok <- settle(mv_perform_promise(mv_request("https://zoo.example/api/animals/1")))
  expect_identical(mv_resp_json(ok)$name, "Okapi")
  failed <- settle(mv_perform_promise(mv_request("https://zoo.example/api/animals/2") |>
                                        mv_error_on_status()))
  expect_s3_class(failed, "mv_http_client_error")
  thrown <- settle(with_mv_mock(function(req) stop("mock down"),
                                mv_perform_promise(mv_request("https://zoo.example/"))))
  expect_identical(conditionMessage(thrown), "mock down")
})

test_that("the last request and response follow every perform", {
  skip_if_no_script_server()
  req <- mv_request(peer_script_url("/hello?token=hidden-token"))
  resp <- mv_perform(req)
  expect_identical(mv_last_request(), req)
  expect_identical(mv_last_response(), resp)
  expect_false(any(grepl("hidden-token", capture.output(print(mv_last_request()),
                                                        print(mv_last_response()),
                                                        str(mv_last_response())), fixed = TRUE)))

  # A failure leaves the request and no response; a refused argument changes neither.
  failed <- mv_request("http://127.0.0.1:1/") |> mv_timeout(5)
  expect_error(mv_perform(failed), class = "mv_connect_error")
  expect_identical(mv_last_request(), failed)
  expect_null(mv_last_response())
  expect_error(mv_perform("not a request"), class = "mv_argument_error")
  expect_error(mv_perform(req, download = 1), class = "mv_argument_error")
  expect_identical(mv_last_request(), failed)
  expect_null(mv_last_response())

  # The R path (a download), a batch's last to finish, and a stream's head.
  path <- tempfile()
  on.exit(unlink(path), add = TRUE)
  mv_perform(req, download = path)
  expect_identical(mv_last_response()$download, path)
  mv_perform_parallel(list(mv_request(peer_script_url("/status?code=500"))), progress = FALSE)
  expect_identical(mv_resp_status(mv_last_response()), 500L)
  stream <- mv_stream_open(mv_request(peer_script_url("/body?bytes=10")))
  expect_identical(mv_last_response(), mv_stream_response(stream))
  mv_stream_close(stream)
})
