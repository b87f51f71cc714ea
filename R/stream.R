# Streamed responses: the request is performed up to the response head and the body stays on the
# connection, to be read piece by piece (or line by line, or as server-sent events in sse.R). A
# stream is an environment because reading changes it: the bytes a line reader took from the
# connection but has not handed out yet wait in it (see stream_set_buffer()), and the state flags
# move forward.

# The default bound of one line of mv_stream_read_lines() and of one event of mv_sse_next().
default_line_limit <- 16 * 2^20

#' Stream a response body
#'
#' `mv_stream_open()` sends the request and returns as soon as the response head has arrived,
#' leaving the body on the connection. The body is then read with `mv_stream_read()` (bytes) or
#' `mv_stream_read_lines()` (text lines), or as server-sent events with [mv_sse_next()]. The
#' connection goes back to the request's pool as soon as the last byte of the body has arrived;
#' `mv_stream_close()` gives the rest of the body up (the connection is then not reused).
#'
#' Redirects are followed before the stream opens. With [mv_retry()], the opening is retried
#' (see the Streams section there): a transient response head or a failure before it is tried
#' again, but once the stream is returned, failures while reading are not. A streamed body has no size limit unless the
#' request sets one with [mv_max_response_bytes()]. With [mv_error_on_status()], a 4xx or 5xx status is
#' signalled when the stream opens (the stream is closed first). Failures while reading are
#' conditions of class `mv_error`, e.g. `mv_timeout_error` when a read waits longer than its
#' timeout; a stream that failed fails every later read. Reading a stream that was closed before
#' its end fails with `mv_cancelled_error`.
#'
#' @param req A request made by [mv_request()].
#' @param read_timeout The longest wait of one read for body bytes, in seconds; `NULL` gives a
#'   read no limit of its own. Every read is also bounded by the request's idle limit and its
#'   total deadline, which runs from the start of the request (see [mv_timeout()]).
#' @return `mv_stream_open()`: an object of class `mv_stream`.
#' @examples
#' # A mock's body (see with_mv_mock()) is read as a server's would be.
#' with_mv_mock(function(req) mv_response(200, body = "one\ntwo\nthree\n"), {
#'   stream <- mv_stream_open(mv_request("https://example.org/log"))
#'   print(mv_stream_read_lines(stream, 2))
#'   mv_stream_close(stream)
#' })
#' # Nothing listens on port 1 of the local machine: the stream does not open.
#' tryCatch(mv_stream_open(mv_request("http://127.0.0.1:1/") |> mv_timeout(5)),
#'          mv_connect_error = function(e) conditionMessage(e))
#' \dontrun{
#' stream <- mv_stream_open(mv_request("https://example.org/log"))
#' mv_resp_status(mv_stream_response(stream))
#' while (!mv_stream_is_done(stream)) print(mv_stream_read_lines(stream, 10))
#' mv_stream_close(stream)
#' }
#' @export
mv_stream_open <- function(req, read_timeout = NULL) {
  check_request(req)
  check_request_pool(req)
  if (!is.null(read_timeout)) check_seconds(read_timeout, "read_timeout")
  stream <- if (is.null(the$mock)) NULL else mock_stream_open(req)
  if (is.null(stream)) {
    stream <- if (is.null(req$retry)) stream_open(req, read_timeout) else
      stream_open_retried(req, read_timeout)
  }
  if (isTRUE(req$error_on_status) && stream$response$status >= 400L) {
    mv_stream_close(stream)
    mv_check_status(stream$response)
  }
  stream
}

# Opens the stream without status errors, for mv_stream_open() and the progress download.
stream_open <- function(req, read_timeout = NULL) {
  throttle_wait(req)
  last_exchange_begin(req)
  args <- mv_call_args(req, stream = TRUE, stream_timeout = read_timeout)
  # A file or form body belongs to the library, which closes its file when the upload ends: over
  # HTTP/2 that may be after the response head, while the body is read.
  result <- .Call(C_mv_perform_request, args)
  handle <- result$stream
  result["stream"] <- list(NULL)
  stream <- new.env(parent = emptyenv())
  stream$response <- as_response(result, req)
  last_exchange_end(stream$response)
  stream$handle <- handle
  # The URL of read failures, redacted like every URL the package shows.
  stream$url <- redact_url(result$url %||% req$url, req$secret_params)
  stream_set_buffer(stream, raw(0))
  stream$ended <- FALSE
  stream$closed <- FALSE
  stream$sse <- NULL
  class(stream) <- "mv_stream"
  stream
}

# Opens the stream under the request's retry policy. Until the stream is returned no body byte
# has reached the caller, so a transient head, or a failure on the way to it, may be tried again:
# the stream of a retried head is closed before the wait. Whatever ends the loop early (an error
# of is_transient, an interrupt in the wait) closes the stream it left open.
stream_open_retried <- function(req, read_timeout) {
  stream <- NULL
  on.exit(if (!is.null(stream)) mv_stream_close(stream))
  resp <- retry_loop(req, function() {
    stream <<- stream_open(req, read_timeout)
    stream$response
  }, discard = function(resp) {
    mv_stream_close(stream)
    stream <<- NULL
  })
  opened <- stream
  stream <- NULL
  opened$response <- resp
  opened
}

# The bytes taken from the connection and not yet handed out: first `parts`, whole pieces of a
# line whose end has not arrived (`parts_len` bytes in all; they are joined once, when it does),
# then the last piece, `buffer`, from `pos` on. `ends` holds the positions of the LFs in `buffer`,
# found once per piece; `next_end` indexes the first of them at or after `pos`. So no byte is
# scanned twice and a long line costs no more than its pieces.
stream_set_buffer <- function(stream, piece, parts = list(), parts_len = 0L) {
  stream$parts <- parts
  stream$parts_len <- parts_len
  stream$buffer <- piece
  stream$pos <- 1L
  stream$ends <- which(piece == as.raw(0x0A))
  stream$next_end <- 1L
}

stream_buffered <- function(stream) {
  stream$parts_len + length(stream$buffer) - stream$pos + 1L
}

# Up to n of the bytes not yet handed out, in order; raw(0) when there are none.
stream_take <- function(stream, n) {
  if (length(stream$parts) > 0L) {
    part <- stream$parts[[1L]]
    if (length(part) > n) {
      stream$parts[[1L]] <- part[-seq_len(n)]
      part <- part[seq_len(n)]
    } else {
      stream$parts[[1L]] <- NULL
    }
    stream$parts_len <- stream$parts_len - length(part)
    return(part)
  }
  take <- min(length(stream$buffer) - stream$pos + 1L, n)
  piece <- stream$buffer[stream$pos - 1L + seq_len(take)]
  stream$pos <- stream$pos + take
  ends <- stream$ends
  while (stream$next_end <= length(ends) && ends[stream$next_end] < stream$pos) {
    stream$next_end <- stream$next_end + 1L
  }
  piece
}

# A failure of the stream found in R, classed as the library's own: `code` names the error code.
stream_stop <- function(stream, code, message) {
  codes <- .Call(C_mv_error_codes)
  mv_stop_from_c(codes[[code]], message, stream$url, "read", NULL, NULL)
}

# A line or an event over its limit: the stream is given up (the rest of the body is out of step
# with the reader) and the failure is an mv_body_limit_error like a body over its limit.
stream_limit_stop <- function(stream, message) {
  force(message)
  mv_stream_close(stream)
  stream$cut <- TRUE
  stream_stop(stream, "mv_body_limit_error", message)
}

# The library's view of the end: the last byte has arrived and been taken, and the stream was
# not given up. It asks without waiting, so callers learn of the end without one more read.
stream_native_ended <- function(stream) {
  if (!stream$ended && !is.null(.Call(C_mv_stream_trailers, stream$handle))) stream$ended <- TRUE
  stream$ended
}

# The next bytes from the connection, at most n; raw(0) at the end of the body. The line buffer
# is not looked at.
stream_fill <- function(stream, n, wait_ms = 0L) {
  # Bytes held here were dropped by the close: the body was given up before its end even when
  # the library had received all of it.
  if (isTRUE(stream$cut)) stream_stop(stream, "mv_cancelled_error", "the response body was aborted")
  if (stream$ended) return(raw(0))
  piece <- .Call(C_mv_stream_read, stream$handle, n, stream$url, wait_ms)
  if (length(piece) == 0L) stream$ended <- TRUE
  piece
}

#' @rdname mv_stream_open
#' @param stream A stream from `mv_stream_open()`.
#' @return `mv_stream_response()`: the response (status and headers; its body is empty), an
#'   object of class `mv_response`.
#' @export
mv_stream_response <- function(stream) {
  check_stream(stream)
  stream$response
}

#' @rdname mv_stream_open
#' @param n `mv_stream_read()`: the most bytes to return. `mv_stream_read_lines()`: the most
#'   lines to return.
#' @param timeout The longest wait for body bytes of this read, in seconds; `NULL` keeps the
#'   stream's `read_timeout`.
#' @return `mv_stream_read()`: a raw vector of at most `n` bytes, as soon as any are there;
#'   `raw(0)` once the body has ended.
#' @export
mv_stream_read <- function(stream, n = 65536, timeout = NULL) {
  check_stream(stream)
  check_number(n, "n", min = 1)
  wait_ms <- 0L
  if (!is.null(timeout)) {
    check_seconds(timeout, "timeout")
    wait_ms <- as.integer(round(timeout * 1000))
  }
  n <- min(floor(n), 67108864)
  if (stream_buffered(stream) > 0L) return(stream_take(stream, n))
  stream_fill(stream, n, wait_ms)
}

#' @rdname mv_stream_open
#' @param max_line_bytes The longest line `mv_stream_read_lines()` accepts, in bytes without its
#'   line end: 16 MiB by default. A longer line fails with `mv_body_limit_error` as soon as it
#'   passes the limit, and the stream is closed.
#' @return `mv_stream_read_lines()`: a character vector (UTF-8) of at most `n` lines, without
#'   their line ends (LF, or CR LF); it waits until `n` lines or the end of the body are there. A
#'   last line not ended by LF is returned at the end of the body; `character(0)` once the body
#'   has ended. Invalid UTF-8 bytes become U+FFFD.
#' @export
mv_stream_read_lines <- function(stream, n = 1, max_line_bytes = default_line_limit) {
  check_stream(stream)
  check_number(n, "n", min = 1)
  check_number(max_line_bytes, "max_line_bytes", min = 1)
  wanted <- floor(n)
  lines <- list()
  repeat {
    ends <- stream$ends
    k <- min(length(ends) - stream$next_end + 1L, wanted - length(lines))
    if (k > 0L) {
      e <- ends[stream$next_end - 1L + seq_len(k)]
      starts <- c(stream$pos, e[-k] + 1L)
      if (max(e - starts + c(stream$parts_len, rep(0, k - 1L))) > max_line_bytes) {
        stream_limit_stop(stream, line_limit_message(max_line_bytes))
      }
      buffer <- stream$buffer
      got <- Map(function(s, e) buffer[seq.int(s, length.out = e - s)], starts, e)
      if (length(stream$parts) > 0L) {
        got[[1L]] <- do.call(c, c(stream$parts, got[1L]))
        stream$parts <- list()
        stream$parts_len <- 0L
      }
      lines <- c(lines, got)
      stream$pos <- e[k] + 1L
      stream$next_end <- stream$next_end + k
      if (length(lines) >= wanted) break
    }
    # No line end left in the last piece: its rest waits in parts for the next piece.
    buffer <- stream$buffer
    rest <- if (stream$pos <= length(buffer)) buffer[stream$pos:length(buffer)] else raw(0)
    parts <- stream$parts
    if (length(rest) > 0L) parts[[length(parts) + 1L]] <- rest
    parts_len <- stream$parts_len + length(rest)
    if (parts_len > max_line_bytes) {
      stream_set_buffer(stream, raw(0), parts, parts_len)
      stream_limit_stop(stream, line_limit_message(max_line_bytes))
    }
    piece <- stream_fill(stream, 65536)
    stream_set_buffer(stream, piece, parts, parts_len)
    if (length(piece) == 0L) {
      if (parts_len > 0) lines <- c(lines, list(do.call(c, parts)))
      stream_set_buffer(stream, raw(0))
      break
    }
  }
  if (length(lines) == 0L) return(character(0))
  utf8_text(lapply(lines, drop_final_cr))
}

line_limit_message <- function(limit) {
  sprintf(paste("a line of the response body is longer than %.0f bytes (`max_line_bytes`, or",
                "`max_event_bytes` for events); the stream was closed"), limit)
}

drop_final_cr <- function(bytes) {
  n <- length(bytes)
  if (n > 0L && bytes[n] == as.raw(0x0D)) bytes[-n] else bytes
}

# Byte strings as UTF-8 text: invalid bytes become U+FFFD, and so does NUL, which an R string
# cannot hold.
utf8_text <- function(pieces) {
  replacement <- as.raw(c(0xEF, 0xBF, 0xBD))
  pieces <- lapply(pieces, function(bytes) {
    nul <- bytes == as.raw(0L)
    if (!any(nul)) return(bytes)
    out <- as.list(bytes)
    out[nul] <- list(replacement)
    unlist(out, use.names = FALSE)
  })
  text <- iconv(pieces, from = "UTF-8", to = "UTF-8", sub = "\ufffd")
  enc2utf8(text)
}

#' @rdname mv_stream_open
#' @return `mv_stream_is_done()`: `TRUE` once the whole body has been read, or the stream has been
#'   closed; it never waits.
#' @export
mv_stream_is_done <- function(stream) {
  check_stream(stream)
  stream$closed || (stream_buffered(stream) == 0L && stream_native_ended(stream))
}

#' @rdname mv_stream_open
#' @return `mv_stream_close()`: `stream`, invisibly. Closing a stream twice, or one whose body
#'   has been read, does nothing more.
#' @export
mv_stream_close <- function(stream) {
  check_stream(stream)
  if (!stream$closed) {
    if (!is.null(stream$handle)) .Call(C_mv_stream_abort, stream$handle)
    stream$closed <- TRUE
    stream$cut <- stream_buffered(stream) > 0L
    stream_set_buffer(stream, raw(0))
    stream$sse <- NULL
  }
  invisible(stream)
}

#' @rdname mv_stream_open
#' @return `mv_stream_trailers()`: the trailer fields (HTTP/1.1 chunked or HTTP/2), a named
#'   character vector (empty when there were none), once the body has been read to its end;
#'   `NULL` before, and for a stream closed before its end.
#' @export
mv_stream_trailers <- function(stream) {
  check_stream(stream)
  if (stream_buffered(stream) > 0L) return(NULL)
  # A mocked stream holds its whole response in memory.
  if (is.null(stream$handle)) return(if (isTRUE(stream$cut)) NULL else stream$response$trailers)
  .Call(C_mv_stream_trailers, stream$handle)
}

# "open", "done" (the whole body has been read) or "closed" (given up before its end).
stream_state <- function(stream) {
  if (stream$closed) {
    "closed"
  } else if (stream_buffered(stream) == 0L && stream_native_ended(stream)) {
    "done"
  } else {
    "open"
  }
}

#' @export
print.mv_stream <- function(x, ...) {
  resp <- x$response
  cat("<mv_stream>\n")
  cat(resp$method %||% "GET", " ", x$url, "\n", sep = "")
  cat(sprintf("Status: %d (%s)\n", resp$status, mv_resp_version(resp)))
  cat(sprintf("Body: %s\n", stream_state(x)))
  invisible(x)
}

# A stream is an environment, which str() would show only by its address: shown instead are its
# redacted URL, its state, the bytes read but not yet handed out, and its response.
#' @export
str.mv_stream <- function(object, ...) {
  cat("<mv_stream> ")
  utils::str(list(url = object$url, state = stream_state(object),
                  buffered_bytes = stream_buffered(object),
                  response = response_display_fields(object$response)), ...)
  invisible()
}
