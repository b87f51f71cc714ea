# Streamed responses: C_mv_perform with stream = TRUE leaves the body on the connection and
# returns a stream handle in the "stream" element; C_mv_stream_read, C_mv_stream_abort and
# C_mv_stream_trailers work on it.

stream_read <- function(handle, max_bytes = 65536, url = NULL, wait_ms = 0) {
  .Call(morvel:::C_mv_stream_read, handle, max_bytes, url, wait_ms)
}
stream_abort <- function(handle) .Call(morvel:::C_mv_stream_abort, handle)
stream_trailers <- function(handle) .Call(morvel:::C_mv_stream_trailers, handle)

stream_open <- function(url, ...) {
  r <- c_perform(url, stream = TRUE, ...)
  expect_identical(typeof(r$stream), "externalptr")
  expect_length(r$body, 0L)
  r
}

# Reads to the end in pieces of at most n bytes; the pieces come back as a list.
stream_pieces <- function(handle, n) {
  pieces <- list()
  repeat {
    piece <- stream_read(handle, n)
    if (length(piece) == 0L) break
    pieces[[length(pieces) + 1L]] <- piece
  }
  expect_true(all(lengths(pieces) <= n))
  pieces
}

expect_stream_error <- function(expr, class, message, phase = "read") {
  e <- expect_error(expr, class = class)
  expect_s3_class(e, "morvel_error")
  if (!is.null(message)) expect_equal(conditionMessage(e), message)
  if (!is.null(phase)) expect_equal(e$phase, phase)
  invisible(e)
}

unreadable <- paste0("this response's body is no longer readable: its connection did not ",
                     "survive serialization, or the response was edited")

test_that("a streamed GET is read piecewise to its end, from nginx and the scripted server", {
  skip_if_no_peers()
  r <- stream_open(peer_nginx_url("/big.bin"))
  expected <- readBin(peer_nginx_file("big.bin"), "raw", file.size(peer_nginx_file("big.bin")))
  expect_identical(do.call(c, stream_pieces(r$stream, 100000)), expected)
  # After the end every read gives raw(0).
  expect_identical(stream_read(r$stream), raw(0))
  expect_identical(stream_read(r$stream), raw(0))

  # gzip from nginx is decoded as it is read.
  direct <- c_perform(peer_nginx_url("/gzip/text.txt"))
  r <- stream_open(peer_nginx_url("/gzip/text.txt"))
  expect_identical(do.call(c, stream_pieces(r$stream, 1000)), direct$body)

  r <- stream_open(peer_script_url("/body?bytes=10"))
  pieces <- stream_pieces(r$stream, 4)
  expect_identical(lengths(pieces), c(4L, 4L, 2L))
  expect_identical(rawToChar(do.call(c, pieces)), "0123456789")
})

test_that("max_bytes below 1 or NA reads one byte and huge values are capped", {
  skip_if_no_peers()
  r <- stream_open(peer_script_url("/body?bytes=10"))
  for (n in list(0, -5, NA_real_, NA_integer_, "x")) {
    expect_length(suppressWarnings(stream_read(r$stream, n)), 1L)
  }
  expect_length(stream_read(r$stream, 1e12), 5L)
  expect_identical(stream_read(r$stream, 1e12), raw(0))
})

test_that("trailers are there only once the last byte has been read", {
  skip_if_no_peers()
  r <- stream_open(peer_script_url("/trailers"))
  expect_null(stream_trailers(r$stream))
  body <- stream_read(r$stream, 5)
  expect_null(stream_trailers(r$stream))
  repeat {
    piece <- stream_read(r$stream, 5)
    if (length(piece) == 0L) break
    body <- c(body, piece)
  }
  expect_identical(rawToChar(body), "hello trailers\n")
  expect_identical(stream_trailers(r$stream), c("X-Checksum" = "abc123", "X-Done" = "yes"))

  # A body without trailers ends with an empty named character vector.
  r <- stream_open(peer_nginx_url("/hello.txt"))
  stream_pieces(r$stream, 65536)
  expect_identical(stream_trailers(r$stream), stats::setNames(character(0), character(0)))
})

test_that("after an abort reads fail, unless the body had been read completely", {
  skip_if_no_peers()
  r <- stream_open(peer_script_url("/body?bytes=1000000"))
  expect_length(stream_read(r$stream, 10), 10L)
  expect_null(stream_abort(r$stream))
  for (i in 1:2) {
    expect_stream_error(stream_read(r$stream, 10, url = "http://example.test/x"),
                        "mv_cancelled_error", "the response body was aborted")
  }
  expect_null(stream_trailers(r$stream))
  expect_null(stream_abort(r$stream))

  r <- stream_open(peer_script_url("/body?bytes=10"))
  expect_length(stream_read(r$stream, 100), 10L)
  stream_abort(r$stream)
  expect_identical(stream_read(r$stream), raw(0))
  expect_identical(stream_read(r$stream), raw(0))
})

test_that("a drip-fed body with a short wait per read times out, and the stream stays failed", {
  skip_if_no_peers()
  r <- stream_open(peer_script_url("/drip?bytes=50&ms=400"))
  started <- Sys.time()
  e <- expect_stream_error(stream_read(r$stream, 100, url = peer_script_url("/drip"), wait_ms = 150),
                           "mv_timeout_error", NULL)
  elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  expect_lt(elapsed, 0.39)
  expect_equal(e$url, peer_script_url("/drip"))
  expect_stream_error(stream_read(r$stream, 100), "mv_io_error", "the response body failed earlier")
  expect_null(stream_trailers(r$stream))

  # Each read has its own wait: 100 ms between bytes never trips a 400 ms wait per read.
  r <- stream_open(peer_script_url("/drip?bytes=6&ms=100"))
  body <- raw(0)
  repeat {
    piece <- stream_read(r$stream, 100, wait_ms = 400)
    if (length(piece) == 0L) break
    body <- c(body, piece)
  }
  expect_identical(rawToChar(body), "xxxxxx")

  # stream_timeout_ms is the wait of a read that names none.
  r <- stream_open(peer_script_url("/drip?bytes=50&ms=2000"), stream_timeout_ms = 200)
  started <- Sys.time()
  expect_stream_error(stream_read(r$stream, 100), "mv_timeout_error", NULL)
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 1.5)
})

test_that("a failure in the middle of the body reaches R with the reader's message", {
  skip_if_no_peers()
  r <- stream_open(peer_script_url("/close-mid-body"))
  expect_stream_error(stream_pieces(r$stream, 100), "mv_http_parse_error",
                      "connection closed with 10 of 1000 body bytes read")
  expect_stream_error(stream_read(r$stream), "mv_io_error", "the response body failed earlier")
})

test_that("anything but a live stream handle is not usable", {
  skip_if_no_peers()
  r <- stream_open(peer_script_url("/body?bytes=10"))
  revived <- unserialize(serialize(r$stream, NULL))
  others <- list(revived, list(), NULL, "stream", r)
  for (x in others) {
    expect_stream_error(stream_read(x, url = "http://127.0.0.1/x"), "mv_io_error", unreadable)
    expect_null(stream_abort(x))
    expect_null(stream_trailers(x))
  }
  e <- expect_stream_error(stream_read(revived, url = "http://127.0.0.1/x"), "mv_io_error", unreadable)
  expect_equal(e$url, "http://127.0.0.1/x")
  # The original handle is unaffected.
  expect_length(stream_read(r$stream, 100), 10L)
})

test_that("a stream handle keeps the pool handle of its request alive", {
  skip_if_no_peers()
  skip_if_not(exists("C_mv_pool_new", envir = asNamespace("morvel")), "no pool routines yet")
  pool <- .Call(morvel:::C_mv_pool_new, 0, 0, 0, 0, 0)
  expect_identical(typeof(pool), "externalptr")
  pool_freed <- new.env()
  pool_freed$done <- FALSE
  reg.finalizer(pool, function(e) pool_freed$done <- TRUE)
  expect_stream_error(stream_read(pool), "mv_io_error", unreadable)

  r <- stream_open(peer_script_url("/body?bytes=100000"), pool = pool)
  rm(pool)
  invisible(gc())
  invisible(gc())
  expect_false(pool_freed$done)
  expect_length(do.call(c, stream_pieces(r$stream, 30000)), 100000L)
  rm(r)
  invisible(gc())
  invisible(gc())
  expect_true(pool_freed$done)

  # Both handles unreachable in one collection: either finalizer may run first, and whichever
  # does, the connection is closed.
  key <- basename(tempfile("stream-pool-"))
  for (i in 1:20) {
    p <- .Call(morvel:::C_mv_pool_new, 0, 0, 0, 0, 0)
    s <- c_perform(peer_script_url(paste0("/body", peer_query(bytes = 100000, track = key))),
                   pool = p, stream = TRUE)
    stream_read(s$stream, 10)
    rm(p, s)
    invisible(gc())
  }
  expect_identical(peer_conn_count_settled(key, c(open = 0, closed = 20)), c(open = 0, closed = 20))
})

test_that("an unread stream that is collected releases its connection", {
  skip_if_no_peers()
  key <- basename(tempfile("stream-release-"))
  # A body that drips for 20 s: the server is still sending when the stream goes, so only the
  # client's close can end the connection early (the request asks for a close after the body).
  url <- peer_script_url(paste0("/drip", peer_query(bytes = 2000, ms = 10, track = key)))
  streams <- lapply(1:5, function(i) c_perform(url, stream = TRUE)$stream)
  expect_identical(peer_conn_count_settled(key, c(open = 5, closed = 0)), c(open = 5, closed = 0))
  rm(streams)
  invisible(gc())
  expect_identical(peer_conn_count_settled(key, c(open = 0, closed = 5)), c(open = 0, closed = 5))
})

test_that("HTTP/2 responses stream too: to the end, with trailers after the last byte, and aborted", {
  skip_if_no_nghttpd()
  skip_if_no_h2_script()
  skip_if_no_tls_peers()
  pool <- .Call(morvel:::C_mv_pool_new, 0, 0, 0, 0, 0)
  # 100 MiB through 1 MiB reads: the body never has to fit in memory at once.
  r <- stream_open(peer_nghttpd_url("h2c", "/huge.bin"), http_version = "required", pool = pool,
                   max_body_bytes = Inf)
  expect_equal(r$http_major, 2L)
  total <- 0
  largest <- 0
  repeat {
    piece <- stream_read(r$stream, 1048576)
    if (length(piece) == 0L) break
    largest <- max(largest, length(piece))
    total <- total + length(piece)
  }
  expect_equal(total, 100 * 1048576)
  expect_lte(largest, 1048576)
  expect_equal(stream_trailers(r$stream), c(`x-trailer-check` = "done"))
  # The session went back to the pool as soon as the last byte had arrived.
  expect_equal(.Call(morvel:::C_mv_pool_stats, pool)[["idle"]], 1)

  r <- stream_open(peer_h2_script_url("/trailers"), http_version = "required")
  expect_null(stream_trailers(r$stream))
  body <- stream_read(r$stream)
  expect_gt(length(body), 0L)
  expect_length(stream_read(r$stream), 0L)
  expect_equal(unname(stream_trailers(r$stream)), c("abc123", "yes"))

  r <- stream_open(peer_tls_url("h2", "/big.bin"), tls = list(ca_file = peer_tls_ca()))
  expect_equal(r$http_major, 2L)
  expect_length(stream_read(r$stream, 1000), 1000L)
  expect_null(stream_abort(r$stream))
  expect_stream_error(stream_read(r$stream), "mv_cancelled_error", "the response body was aborted")
})
