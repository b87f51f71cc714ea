# Streamed responses through the R interface: mv_stream_open() and the readers on it.

open_stream <- function(url, ..., read_timeout = NULL) {
  morvel::mv_stream_open(morvel::mv_request(url, ...), read_timeout = read_timeout)
}

# Reads to the end in pieces of at most n bytes; the pieces come back as a list.
read_pieces <- function(stream, n) {
  pieces <- list()
  while (length(piece <- morvel::mv_stream_read(stream, n)) > 0L) {
    pieces[[length(pieces) + 1L]] <- piece
  }
  pieces
}

# A response of the scripted server's /raw: the bytes of a head with Content-Length and body.
raw_response_url <- function(body) {
  response <- c(charToRaw(sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", length(body))),
                body)
  encoded <- paste0("%", toupper(as.character(response)), collapse = "")
  peer_script_url(paste0("/raw?data=", encoded))
}

test_that("a body read in pieces is the whole body, and the end is known without another read", {
  skip_if_no_peers()
  big <- peer_nginx_file("big.bin")
  cases <- list(
    list(url = peer_nginx_url("/big.bin"), n = 100000, md5 = unname(tools::md5sum(big))),
    list(url = peer_script_url("/body?bytes=100000&chunk=777"), n = 4096,
         md5 = raw_md5(rep_len(charToRaw("0123456789abcdef"), 100000))),
    list(url = peer_script_url("/body?bytes=10"), n = 4,
         md5 = raw_md5(charToRaw("0123456789")))
  )
  for (case in cases) {
    stream <- open_stream(case$url)
    expect_false(morvel::mv_stream_is_done(stream))
    pieces <- read_pieces(stream, case$n)
    expect_true(all(lengths(pieces) <= case$n), label = case$url)
    expect_identical(raw_md5(do.call(c, pieces)), case$md5, label = case$url)
    expect_true(morvel::mv_stream_is_done(stream))
    expect_identical(morvel::mv_stream_read(stream), raw(0))
  }

  stream <- open_stream(peer_script_url("/body?bytes=10"))
  expect_identical(rawToChar(morvel::mv_stream_read(stream, 100)), "0123456789")
  # The last byte has been taken: done before any read has returned raw(0).
  expect_true(morvel::mv_stream_is_done(stream))
})

test_that("the response of a stream has the status and headers but no body", {
  skip_if_no_peers()
  stream <- open_stream(peer_script_url("/body?bytes=10"))
  resp <- morvel::mv_stream_response(stream)
  expect_s3_class(resp, "mv_response")
  expect_identical(morvel::mv_status(resp), 200L)
  expect_identical(morvel::mv_header(resp, "content-length"), "10")
  expect_identical(morvel::mv_resp_raw(resp), raw(0))
  expect_null(resp$stream)
  expect_output(print(resp), "Status: 200")
})

test_that("lines are split at LF, lose a CR before it, and the last one needs no LF", {
  skip_if_no_peers()
  body <- c(charToRaw("one\r\ntwo\n\ncaf\u00e9\nbad "), as.raw(0xFF), charToRaw("\nx\ry\nlast"))
  stream <- open_stream(raw_response_url(body))
  expect_identical(morvel::mv_stream_read_lines(stream), "one")
  expect_identical(morvel::mv_stream_read_lines(stream, 3), c("two", "", "caf\u00e9"))
  rest <- morvel::mv_stream_read_lines(stream, Inf)
  expect_identical(rest, c("bad \ufffd", "x\ry", "last"))
  expect_identical(Encoding(rest[1]), "UTF-8")
  expect_identical(morvel::mv_stream_read_lines(stream, 5), character(0))
  expect_true(morvel::mv_stream_is_done(stream))

  # Bytes the line reader took but did not hand out come first from mv_stream_read().
  stream <- open_stream(raw_response_url(charToRaw("head\nand the rest")))
  expect_identical(morvel::mv_stream_read_lines(stream), "head")
  expect_false(morvel::mv_stream_is_done(stream))
  expect_null(morvel::mv_stream_trailers(stream))
  expect_identical(rawToChar(morvel::mv_stream_read(stream, 4)), "and ")
  expect_identical(rawToChar(morvel::mv_stream_read(stream)), "the rest")
  expect_true(morvel::mv_stream_is_done(stream))

  # Lines of a body that arrives in many pieces, gzip-decoded on the way.
  stream <- open_stream(peer_script_url("/encoded?n=500&chunked=1"))
  lines <- morvel::mv_stream_read_lines(stream, 1000)
  expect_identical(lines, sprintf("line %d of encoded text", 1:500))
})

test_that("decoded bodies stream exactly as they would be read whole", {
  skip_if_no_peers()
  for (coding in c("gzip", "deflate", "raw-deflate", "identity")) {
    url <- peer_script_url(paste0("/encoded?n=2000&coding=", coding))
    whole <- morvel::mv_resp_raw(morvel::mv_perform(morvel::mv_request(url)))
    expect_identical(do.call(c, read_pieces(open_stream(url), 1000)), whole, label = coding)
  }
  # Without decoding the compressed bytes come through as they were sent.
  req <- morvel::mv_decompress(morvel::mv_request(peer_script_url("/encoded?n=50")), FALSE)
  stream <- morvel::mv_stream_open(req)
  resp <- morvel::mv_stream_response(stream)
  expect_identical(morvel::mv_header(resp, "Content-Encoding"), "gzip")
  expect_identical(do.call(c, read_pieces(stream, 1000)),
                   morvel::mv_resp_raw(morvel::mv_perform(req)))
})

test_that("trailers are there once the body has been read to its end", {
  skip_if_no_peers()
  stream <- open_stream(peer_script_url("/trailers"))
  expect_null(morvel::mv_stream_trailers(stream))
  expect_identical(morvel::mv_stream_read_lines(stream), "hello trailers")
  expect_identical(morvel::mv_stream_trailers(stream), c("X-Checksum" = "abc123", "X-Done" = "yes"))

  stream <- open_stream(peer_nginx_url("/hello.txt"))
  read_pieces(stream, 65536)
  expect_identical(morvel::mv_stream_trailers(stream), stats::setNames(character(0), character(0)))

  # A body given up before its end has none.
  stream <- open_stream(peer_script_url("/trailers"))
  morvel::mv_stream_close(stream)
  expect_null(morvel::mv_stream_trailers(stream))
})

test_that("closing early gives the body up, and the pool goes on working", {
  skip_if_no_peers()
  pool <- morvel::mv_pool_new()
  req <- function(path) morvel::mv_pool(morvel::mv_request(peer_script_url(path)), pool)

  stream <- morvel::mv_stream_open(req("/body?bytes=1000000"))
  expect_length(morvel::mv_stream_read(stream, 10), 10L)
  expect_identical(morvel::mv_stream_close(stream), stream)
  expect_true(morvel::mv_stream_is_done(stream))
  expect_output(print(stream), "Body: closed")
  for (i in 1:2) {
    expect_error(morvel::mv_stream_read(stream), "the response body was aborted",
                 class = "mv_cancelled_error")
  }
  expect_error(morvel::mv_stream_read_lines(stream), class = "mv_cancelled_error")
  morvel::mv_stream_close(stream)
  # The half-read connection is not kept.
  expect_equal(morvel::mv_pool_stats(pool)[["idle"]], 0)

  resp <- morvel::mv_perform(req("/hello"))
  expect_identical(morvel::mv_resp_text(resp), "hello from the script server\n")
  expect_false(resp$reused_connection)
  expect_equal(morvel::mv_pool_stats(pool)[["idle"]], 1)

  # A stream read to its end hands its connection back, and closing it afterwards changes
  # nothing.
  stream <- morvel::mv_stream_open(req("/body?bytes=10"))
  expect_true(morvel::mv_stream_response(stream)$reused_connection)
  expect_length(morvel::mv_stream_read(stream), 10L)
  morvel::mv_stream_close(stream)
  expect_identical(morvel::mv_stream_read(stream), raw(0))
  expect_true(morvel::mv_perform(req("/hello"))$reused_connection)
  expect_equal(morvel::mv_pool_stats(pool)[["hits"]], 2)
})

test_that("a read that waits longer than the read timeout fails with mv_timeout_error", {
  skip_if_no_peers()
  url <- peer_script_url("/drip?bytes=50&ms=2000&key=sekrit")
  req <- morvel::mv_secrets(morvel::mv_request(url), params = "key")
  stream <- morvel::mv_stream_open(req, read_timeout = 0.2)
  t <- timed(morvel::mv_stream_read(stream))
  expect_s3_class(t$error, "mv_timeout_error")
  expect_lt(t$seconds, 1.5)
  expect_false(grepl("sekrit", t$error$url, fixed = TRUE))
  expect_true(grepl("/drip", t$error$url, fixed = TRUE))
  # A failed stream stays failed.
  expect_error(morvel::mv_stream_read(stream), "the response body failed earlier",
               class = "mv_io_error")

  # The timeout of one read overrides the stream's.
  stream <- open_stream(peer_script_url("/drip?bytes=50&ms=2000"))
  t <- timed(morvel::mv_stream_read(stream, timeout = 0.2))
  expect_s3_class(t$error, "mv_timeout_error")
  expect_lt(t$seconds, 1.5)

  # A wait per read, not for the whole body: 100 ms between bytes never trips 400 ms.
  stream <- open_stream(peer_script_url("/drip?bytes=5&ms=100"), read_timeout = 0.4)
  expect_identical(paste(morvel::mv_stream_read_lines(stream), collapse = ""), "xxxxx")
})

test_that("printing a stream shows its state and never a secret", {
  skip_if_no_peers()
  req <- morvel::mv_secrets(morvel::mv_request(peer_script_url("/body?bytes=10&key=sekrit")),
                            params = "key")
  stream <- morvel::mv_stream_open(req)
  out <- capture.output(print(stream))
  expect_identical(out[1], "<mv_stream>")
  expect_false(any(grepl("sekrit", out, fixed = TRUE)))
  expect_true(any(grepl("key=", out, fixed = TRUE)))
  expect_true("Status: 200 (HTTP/1.1)" %in% out)
  expect_true("Body: open" %in% out)
  morvel::mv_stream_read(stream)
  expect_output(print(stream), "Body: done")
  capture.output(shown <- withVisible(print(stream)))
  expect_false(shown$visible)
  expect_identical(shown$value, stream)
})

test_that("status errors are signalled when the stream opens, if the request asks for them", {
  skip_if_no_peers()
  req <- morvel::mv_request(peer_script_url("/status?code=404"))
  stream <- morvel::mv_stream_open(req)
  expect_identical(morvel::mv_status(morvel::mv_stream_response(stream)), 404L)
  expect_identical(morvel::mv_stream_read_lines(stream), "status 404")
  expect_error(morvel::mv_stream_open(morvel::mv_error_on_status(req)),
               class = "mv_http_client_error")
})

test_that("arguments are checked and named", {
  skip_if_no_peers()
  stream <- open_stream(peer_script_url("/body?bytes=10"))
  cases <- list(
    list(quote(morvel::mv_stream_open("http://x")), "`req` must be a request"),
    list(quote(morvel::mv_stream_open(morvel::mv_request("http://x"), read_timeout = 0)),
         "`read_timeout` must be a single number >= 0.001"),
    list(quote(morvel::mv_stream_read(list())),
         "`stream` must be a stream made by mv_stream_open()"),
    list(quote(morvel::mv_stream_read(stream, n = 0)), "`n` must be a single number >= 1"),
    list(quote(morvel::mv_stream_read(stream, timeout = "1")), "`timeout` must be a single number"),
    list(quote(morvel::mv_stream_read_lines(stream, n = NA)), "`n` must be a single number >= 1"),
    list(quote(morvel::mv_stream_close(NULL)), "`stream` must be a stream"),
    list(quote(morvel::mv_stream_trailers(1)), "`stream` must be a stream"),
    list(quote(morvel::mv_stream_is_done("s")), "`stream` must be a stream"),
    list(quote(morvel::mv_stream_response(stream$response)), "`stream` must be a stream")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  # Nothing was read by the failed calls.
  expect_length(morvel::mv_stream_read(stream), 10L)
})

test_that("print() and str() of a stream, open and done", {
  skip_if_no_peers()
  req <- morvel::mv_secrets(
    morvel::mv_request(peer_script_url("/body?bytes=10&key=sekrit&access_token=tok-secret")),
    params = "key")
  stream <- morvel::mv_stream_open(req)
  scrub <- function(lines) gsub(":[0-9]+/", ":<port>/", lines)
  # The response's own fields (its connection, timings) vary from run to run; its printing is
  # pinned in test-api-response.R.
  expect_snapshot(transform = scrub, {
    print(stream)
    str(stream, max.level = 1)
    invisible(morvel::mv_stream_read(stream))
    print(stream)
    invisible(morvel::mv_stream_close(stream))
    print(stream)
  })
  out <- capture.output(print(stream), str(stream))
  expect_false(any(grepl("sekrit|tok-secret", out)))
})

# Streams whose bodies come in given pieces, with no connection behind them: the library's read is
# replaced until the returned function puts it back.
mock_stream_fill <- function() {
  ns <- asNamespace("morvel")
  real_fill <- get("stream_fill", ns)
  utils::assignInNamespace("stream_fill", function(stream, n, wait_ms = 0L) {
    if (length(stream$pieces) == 0L) {
      stream$ended <- TRUE
      return(raw(0))
    }
    piece <- stream$pieces[[1L]]
    stream$pieces[[1L]] <- NULL
    piece
  }, ns)
  function() utils::assignInNamespace("stream_fill", real_fill, ns)
}

piece_stream <- function(pieces) {
  stream <- new.env(parent = emptyenv())
  stream$pieces <- pieces
  stream$ended <- FALSE
  stream$closed <- FALSE
  stream$url <- "http://h/"
  morvel:::stream_set_buffer(stream, raw(0))
  class(stream) <- "mv_stream"
  stream
}

test_that("lines split across pieces at every offset, CR LF split too, read the same", {
  restore <- mock_stream_fill()
  on.exit(restore(), add = TRUE)
  body <- charToRaw(paste0("ab\r\ncd\n\n", strrep("x", 40), "\r\n\r\ny\rz\nlast"))
  want <- c("ab", "cd", "", strrep("x", 40), "", "y\rz", "last")
  n <- length(body)
  splits <- list(bytes = lapply(seq_len(n), function(i) body[i]))
  for (k in seq_len(n - 1L)) {
    splits[[sprintf("at %d", k)]] <- list(body[1:k], body[(k + 1L):n])
    if (k < n - 1L) {
      splits[[sprintf("at %d and %d", k, k + 1L)]] <- list(body[1:k], body[k + 1L], body[(k + 2L):n])
    }
  }
  for (name in names(splits)) {
    stream <- piece_stream(splits[[name]])
    got <- character(0)
    while (length(line <- morvel::mv_stream_read_lines(stream)) > 0L) got <- c(got, line)
    expect_identical(got, want, label = name)
    expect_identical(morvel::mv_stream_read_lines(piece_stream(splits[[name]]), Inf), want,
                     label = name)
    # What the line reader holds back comes first from mv_stream_read(), in order.
    stream <- piece_stream(splits[[name]])
    expect_identical(morvel::mv_stream_read_lines(stream, 2), c("ab", "cd"), label = name)
    rest <- list()
    while (length(piece <- morvel::mv_stream_read(stream, 3)) > 0L) rest[[length(rest) + 1L]] <- piece
    expect_identical(do.call(c, rest), body[8:n], label = name)
  }
})

test_that("a line longer than max_line_bytes fails with mv_body_limit_error and closes the stream", {
  skip_if_no_peers()
  # A line ended within one piece, and one of many pieces that the body's end ends.
  long <- strrep("y", 2000)
  pattern <- rawToChar(rep_len(charToRaw("0123456789abcdef"), 300000))
  cases <- list(
    list(url = raw_response_url(charToRaw(paste0("short\n", long, "\nafter\n"))), first = "short",
         lines = c(long, "after"), limit = 2000),
    list(url = peer_script_url("/body?bytes=300000"), first = NULL, lines = pattern,
         limit = 300000)
  )
  for (case in cases) {
    for (limit in c(case$limit, case$limit - 1, 100)) {
      stream <- open_stream(case$url)
      if (!is.null(case$first)) {
        expect_identical(morvel::mv_stream_read_lines(stream, max_line_bytes = limit), case$first)
      }
      if (limit == case$limit) {
        expect_identical(morvel::mv_stream_read_lines(stream, 5, max_line_bytes = limit),
                         case$lines)
        next
      }
      expect_error(morvel::mv_stream_read_lines(stream, max_line_bytes = limit),
                   sprintf("a line of the response body is longer than %d bytes", limit),
                   class = "mv_body_limit_error")
      expect_true(morvel::mv_stream_is_done(stream))
      expect_error(morvel::mv_stream_read_lines(stream), class = "mv_cancelled_error")
    }
  }
})

test_that("a HEAD or 204 stream is done at once, and its connection is back in the pool", {
  skip_if_no_peers()
  cases <- list(list(url = peer_nginx_url("/hello.txt"), method = "HEAD"),
                list(url = peer_script_url("/status?code=204"), method = "GET"))
  for (case in cases) {
    pool <- morvel::mv_pool_new()
    stream <- morvel::mv_stream_open(morvel::mv_request(case$url) |>
                                       morvel::mv_method(case$method) |> morvel::mv_pool(pool))
    expect_true(morvel::mv_stream_is_done(stream), label = case$url)
    expect_identical(morvel::mv_pool_stats(pool)[["idle"]], 1, label = case$url)
    expect_identical(morvel::mv_stream_read(stream), raw(0))
  }
})
