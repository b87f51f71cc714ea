# Server-sent events over a stream: a parser of the text/event-stream format after WHATWG HTML,
# section 9.2.6 "Interpreting an event stream". The parser is pure: it takes the parser state and
# the next bytes, in pieces of any size, and returns the new state and the events those bytes
# completed. It never reads a stream itself, so it is tested without a network.

#' Read server-sent events
#'
#' Reads the next event of a `text/event-stream` body from a stream opened with
#' [mv_stream_open()], waiting for it as long as the stream's `read_timeout` allows for each read
#' (set a `read_timeout` longer than the server's quiet periods). Comments are skipped, the
#' lines of `data` are joined with newlines, and the last event id carries over to later events.
#' An event that the body leaves unfinished at its end is dropped.
#'
#' @param stream A stream from [mv_stream_open()].
#' @param max_event_bytes The largest event accepted, in bytes: its lines each, and its `data`
#'   lines together; 16 MiB by default. A longer line or event fails with `mv_body_limit_error`
#'   once it passes the limit (the events completed before it are returned first), and the stream
#'   is closed.
#' @return The next event, a list of `type` (the `event` field, `"message"` by default), `data`
#'   (a string), `id` (the last event id sent so far, `NA` when none has been) and `retry` (the
#'   reconnection time in milliseconds that this event gave, else `NA`); `NULL` once the body has
#'   ended.
#' @examples
#' # Server-sent events from a mock (see with_mv_mock()).
#' events <- "event: tick\ndata: 1\n\nevent: tick\ndata: 2\n\n"
#' with_mv_mock(function(req) mv_response(200, c("Content-Type" = "text/event-stream"), events), {
#'   stream <- mv_stream_open(mv_request("https://example.org/events"))
#'   while (!is.null(event <- mv_sse_next(stream))) cat(event$type, event$data, "\n")
#'   mv_stream_close(stream)
#' })
#' # Only a stream can be read; a request is refused before anything is sent.
#' tryCatch(mv_sse_next(mv_request("https://example.org/events")),
#'          mv_argument_error = function(e) conditionMessage(e))
#' \dontrun{
#' stream <- mv_stream_open(mv_request("https://example.org/events"), read_timeout = 300)
#' while (!is.null(event <- mv_sse_next(stream))) cat(event$type, event$data, "\n")
#' }
#' @export
mv_sse_next <- function(stream, max_event_bytes = default_line_limit) {
  check_stream(stream)
  check_number(max_event_bytes, "max_event_bytes", min = 1)
  if (is.null(stream$sse)) stream$sse <- list(parser = sse_parser(), queue = list())
  repeat {
    queue <- stream$sse$queue
    if (length(queue) > 0L) {
      stream$sse$queue <- queue[-1L]
      return(queue[[1L]])
    }
    if (!is.null(stream$sse$overflow)) stream_limit_stop(stream, stream$sse$overflow)
    piece <- mv_stream_read(stream, 65536)
    if (length(piece) == 0L) return(NULL)
    step <- sse_parse(stream$sse$parser, piece, max_event_bytes)
    stream$sse <- list(parser = step$parser, queue = step$events, overflow = step$overflow)
  }
}

# The state between pieces: the pieces of a line not yet ended (`pending`, a list joined once
# when the line ends, so a long line is scanned and copied once; `pending_len` bytes); whether the
# last piece ended in CR (so an LF that starts the next one belongs to that line end); whether
# the byte order mark has been looked for; and the buffers of the event being read (`data_len`:
# the bytes its data would have, newlines included).
sse_parser <- function() {
  list(pending = list(), pending_len = 0, after_cr = FALSE, started = FALSE, data = character(0),
       data_len = 0, type = "", id = NA_character_, retry = NA_real_)
}

sse_bom <- as.raw(c(0xEF, 0xBB, 0xBF))
sse_cr <- as.raw(0x0D)
sse_lf <- as.raw(0x0A)
sse_colon <- as.raw(0x3A)

# Feeds bytes to the parser: list(parser, events, overflow), the events (lists of type, data, id,
# retry) in order. Only the new bytes are scanned for line ends. A line or an event's data over
# max_bytes stops the parse there: overflow is then the message, else NULL. At the end of the body
# the state is simply dropped: whatever it holds is an event that no blank line ended, which is
# discarded.
sse_parse <- function(parser, bytes, max_bytes = default_line_limit) {
  if (!parser$started) {
    # The stream may open with a UTF-8 byte order mark, which is not part of the first line; its
    # bytes may arrive one by one, and until they are told apart at most two wait in pending.
    bytes <- c(unlist(parser$pending), bytes)
    parser$pending <- list()
    parser$pending_len <- 0
    prefix <- bytes[seq_len(min(3L, length(bytes)))]
    if (length(bytes) < 3L && identical(prefix, sse_bom[seq_along(prefix)])) {
      parser$pending <- list(bytes)
      parser$pending_len <- length(bytes)
      return(list(parser = parser, events = list(), overflow = NULL))
    }
    if (identical(prefix, sse_bom)) bytes <- bytes[-(1:3)]
    parser$started <- TRUE
  }
  if (parser$after_cr && length(bytes) > 0L) {
    if (bytes[1L] == sse_lf) bytes <- bytes[-1L]
    parser$after_cr <- FALSE
  }
  events <- list()
  start <- 1L
  n <- length(bytes)
  for (end in which(bytes == sse_cr | bytes == sse_lf)) {
    # The LF of a CR LF pair has been stepped over already.
    if (end < start) next
    if (parser$pending_len + end - start > max_bytes) {
      return(list(parser = parser, events = events, overflow = line_limit_message(max_bytes)))
    }
    line <- bytes[seq.int(start, length.out = end - start)]
    if (length(parser$pending) > 0L) {
      line <- do.call(c, c(parser$pending, list(line)))
      parser$pending <- list()
      parser$pending_len <- 0
    }
    start <- end + 1L
    if (bytes[end] == sse_cr) {
      if (end == n) {
        parser$after_cr <- TRUE
      } else if (bytes[end + 1L] == sse_lf) {
        start <- end + 2L
      }
    }
    step <- sse_line(parser, line)
    parser <- step$parser
    if (parser$data_len > max_bytes) {
      overflow <- sprintf(paste("an event of the response body has more than %.0f bytes of data",
                                "(`max_event_bytes`); the stream was closed"), max_bytes)
      return(list(parser = parser, events = events, overflow = overflow))
    }
    if (!is.null(step$event)) events[[length(events) + 1L]] <- step$event
  }
  if (start <= n) {
    parser$pending[[length(parser$pending) + 1L]] <- bytes[start:n]
    parser$pending_len <- parser$pending_len + n - start + 1L
    if (parser$pending_len > max_bytes) {
      return(list(parser = parser, events = events, overflow = line_limit_message(max_bytes)))
    }
  }
  list(parser = parser, events = events, overflow = NULL)
}

# One line without its line end: list(parser, event), event NULL unless the line dispatched one.
sse_line <- function(parser, line) {
  if (length(line) == 0L) return(sse_dispatch(parser))
  # match() would turn every byte of a long line into a string first.
  colon <- which(line == sse_colon)[1L]
  if (identical(colon, 1L)) return(list(parser = parser, event = NULL))
  if (is.na(colon)) {
    field <- line
    value <- raw(0)
  } else {
    field <- line[seq_len(colon - 1L)]
    # One space after the colon is dropped. Positive ranges: negative indices would cost a long
    # line many times its copy.
    from <- colon + if (colon < length(line) && line[colon + 1L] == as.raw(0x20)) 2L else 1L
    value <- if (from <= length(line)) line[from:length(line)] else raw(0)
  }
  # Field names are compared as bytes: they are case-sensitive, and anything else is ignored.
  name <- if (all(field >= as.raw(0x61) & field <= as.raw(0x7A))) rawToChar(field) else ""
  switch(name,
    data = {
      parser$data <- c(parser$data, utf8_text(list(value)))
      parser$data_len <- parser$data_len + length(value) + (length(parser$data) > 1L)
    },
    event = parser$type <- utf8_text(list(value)),
    id = if (!any(value == as.raw(0L))) parser$id <- utf8_text(list(value)),
    retry = if (length(value) > 0L && all(value >= as.raw(0x30) & value <= as.raw(0x39))) {
      parser$retry <- as.numeric(rawToChar(value))
    }
  )
  list(parser = parser, event = NULL)
}

# A blank line: the event is dispatched unless no data line came; either way the next event
# starts with empty buffers. The last event id is kept for the events that follow.
sse_dispatch <- function(parser) {
  event <- NULL
  if (length(parser$data) > 0L) {
    event <- list(type = if (nzchar(parser$type)) parser$type else "message",
                  data = paste(parser$data, collapse = "\n"), id = parser$id,
                  retry = parser$retry)
  }
  parser$data <- character(0)
  parser$data_len <- 0
  parser$type <- ""
  parser$retry <- NA_real_
  list(parser = parser, event = event)
}
