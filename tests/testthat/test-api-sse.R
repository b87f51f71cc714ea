# Server-sent events: the parser alone (every case whole, byte by byte and split at every
# offset), then mv_sse_next() against the scripted server's /sse.

ev <- function(data, type = "message", id = NA_character_, retry = NA_real_) {
  list(type = type, data = data, id = id, retry = retry)
}

# Feeds the pieces in order to a fresh parser and returns every event it completed.
sse_events <- function(pieces) {
  parser <- morvel:::sse_parser()
  events <- list()
  for (piece in pieces) {
    step <- morvel:::sse_parse(parser, piece)
    parser <- step$parser
    events <- c(events, step$events)
  }
  events
}

# The same bytes whole, one byte at a time, and in two pieces split at every offset.
sse_splits <- function(bytes) {
  n <- length(bytes)
  splits <- list(whole = list(bytes), bytes = lapply(seq_len(n), function(i) bytes[i]))
  for (k in seq_len(n - 1L)) {
    splits[[sprintf("at %d", k)]] <- list(bytes[1:k], bytes[(k + 1L):n])
  }
  splits
}

bytes_of <- function(...) {
  parts <- list(...)
  unlist(lapply(parts, function(p) if (is.raw(p)) p else charToRaw(enc2utf8(p))),
         use.names = FALSE)
}

sse_cases <- list(
  list(name = "data lines joined with LF, comments skipped",
       input = ": hello\ndata: a\ndata: b\n\n", events = list(ev("a\nb"))),
  list(name = "event type, and back to message for the next event",
       input = "event: up\ndata: 1\n\ndata: 2\n\n", events = list(ev("1", "up"), ev("2"))),
  list(name = "CRLF, CR and LF line ends mixed",
       input = "data: a\r\n\r\ndata: b\r\rdata: c\n\r\n", events = list(ev("a"), ev("b"), ev("c"))),
  list(name = "CR CR is two line ends, CR LF one",
       input = "data: a\r\rdata: b\r\n\r\n", events = list(ev("a"), ev("b"))),
  list(name = "only one space after the colon is removed",
       input = "data:x\n\ndata:  y \n\n", events = list(ev("x"), ev(" y "))),
  list(name = "a field without a colon has an empty value",
       input = "data\n\ndata\ndata\n\nevent\ndata: z\n\n",
       events = list(ev(""), ev("\n"), ev("z"))),
  list(name = "a colon in the value is data",
       input = "data: a: b:c\n\n", events = list(ev("a: b:c"))),
  list(name = "the id persists; an empty id resets it to the empty string",
       input = "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       events = list(ev("a", id = "1"), ev("b", id = "1"), ev("c", id = ""))),
  list(name = "an id containing NUL is ignored",
       input = bytes_of("id: 1\ndata: a\n\nid: 2", as.raw(0), "x\ndata: b\n\n"),
       events = list(ev("a", id = "1"), ev("b", id = "1"))),
  list(name = "a blank line without data dispatches nothing but keeps the id and resets the type",
       input = "event: x\nid: 5\nretry: 10\n\ndata: a\n\n", events = list(ev("a", id = "5"))),
  list(name = "retry takes ASCII digits only, for its own event",
       input = "retry: 3000\ndata: a\n\nretry: 12a\ndata: b\n\nretry: -1\nretry:\ndata: c\n\n",
       events = list(ev("a", retry = 3000), ev("b"), ev("c"))),
  list(name = "unknown fields and field names in another case are ignored",
       input = "foo: bar\nData: no\nDATA: no\ndata: yes\n\n", events = list(ev("yes"))),
  list(name = "a byte order mark at the very start is dropped",
       input = bytes_of(as.raw(c(0xEF, 0xBB, 0xBF)), "data: a\n\n"), events = list(ev("a"))),
  list(name = "a byte order mark later is data",
       input = bytes_of("data: ", as.raw(c(0xEF, 0xBB, 0xBF)), "a\n\n"),
       events = list(ev("\ufeffa"))),
  list(name = "only one byte order mark is dropped",
       input = bytes_of(as.raw(c(0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF)), "data: a\n\n"),
       events = list()),
  list(name = "an event the stream leaves unterminated is discarded",
       input = "data: a\n\ndata: b\n", events = list(ev("a"))),
  list(name = "a last line without a line end is discarded",
       input = "data: a\n\ndata: b", events = list(ev("a"))),
  list(name = "UTF-8 text, invalid bytes and NUL become U+FFFD",
       input = bytes_of("event: caf\u00e9\ndata: ", as.raw(c(0x61, 0xFF, 0x00, 0x62)), "\n\n"),
       events = list(ev("a\ufffd\ufffdb", "caf\u00e9")))
)

test_that("the event stream parser gives the same events however the bytes are split", {
  for (case in sse_cases) {
    input <- if (is.raw(case$input)) case$input else charToRaw(case$input)
    for (split in names(splits <- sse_splits(input))) {
      expect_identical(sse_events(splits[[split]]), case$events,
                       label = sprintf("%s (%s)", case$name, split))
    }
  }
})

test_that("the parser returns nothing for an empty piece and keeps its place", {
  parser <- morvel:::sse_parser()
  step <- morvel:::sse_parse(parser, raw(0))
  expect_identical(step$events, list())
  step <- morvel:::sse_parse(step$parser, charToRaw("data: a\r"))
  step <- morvel:::sse_parse(step$parser, raw(0))
  # The LF after a CR that ended the last piece is still part of that line end.
  step <- morvel:::sse_parse(step$parser, charToRaw("\n\n"))
  expect_identical(step$events, list(ev("a")))
})

basic_sse_events <- list(
  ev("first"),
  ev("line one\nline two", type = "update", id = "7"),
  ev("no space", id = "7"),
  ev("cr ends", id = "7", retry = 1500),
  ev("split across chunks", id = "7"),
  ev("", id = "7"),
  ev(" two spaces", id = "8")
)

test_that("mv_sse_next() reads the scripted server's events one by one, then NULL", {
  skip_if_no_peers()
  for (ms in c(0, 20)) {
    stream <- morvel::mv_stream_open(morvel::mv_request(peer_script_url(paste0("/sse?ms=", ms))))
    expect_identical(morvel::mv_header(morvel::mv_stream_response(stream), "Content-Type"),
                     "text/event-stream")
    events <- list()
    while (!is.null(event <- morvel::mv_sse_next(stream))) events[[length(events) + 1L]] <- event
    expect_identical(events, basic_sse_events, label = sprintf("events with ms = %d", ms))
    expect_null(morvel::mv_sse_next(stream))
    expect_true(morvel::mv_stream_is_done(stream))
  }
})

test_that("events that drip in arrive one per call, as they are sent", {
  skip_if_no_peers()
  # The server sleeps 250 ms before each event.
  stream <- morvel::mv_stream_open(morvel::mv_request(peer_script_url("/sse?kind=drip=3&ms=250")))
  arrived <- numeric(3)
  for (i in 1:3) {
    expect_identical(morvel::mv_sse_next(stream), ev(sprintf("tick %d", i)))
    arrived[i] <- proc.time()[["elapsed"]]
  }
  expect_null(morvel::mv_sse_next(stream))
  # The last event is sent 500 ms after the first: a reader that waited for more than the event
  # it was asked for would hand them over together.
  expect_gt(arrived[3] - arrived[1], 0.25)
})

test_that("events cannot be read from a stream closed before its end", {
  skip_if_no_peers()
  stream <- morvel::mv_stream_open(morvel::mv_request(peer_script_url("/sse?kind=drip=5&ms=200")))
  expect_identical(morvel::mv_sse_next(stream)$data, "tick 1")
  morvel::mv_stream_close(stream)
  expect_error(morvel::mv_sse_next(stream), "the response body was aborted",
               class = "mv_cancelled_error")
  expect_error(morvel::mv_sse_next(list()), "`stream` must be a stream made by mv_stream_open()",
               fixed = TRUE)
})

test_that("a line or an event over the limit stops the parser there, however the bytes are split", {
  cases <- list(
    list(name = "a line at the limit", input = "data: 12345\n\n", limit = 11, events = list(ev("12345")),
         overflow = NULL),
    list(name = "a line over the limit", input = "data: a\n\ndata: 123456\n\n", limit = 11,
         events = list(ev("a")), overflow = "a line of the response body is longer than 11 bytes"),
    list(name = "an unended line over the limit", input = "data: a\n\n: 123456789012", limit = 11,
         events = list(ev("a")), overflow = "a line of the response body is longer than 11 bytes"),
    list(name = "data lines at the limit", input = "data: 123\ndata: 4567\n\n", limit = 10,
         events = list(ev("123\n4567")), overflow = NULL),
    list(name = "data lines over the limit", input = "data: 123\ndata: 4567\ndata: 89\n\n",
         limit = 10, events = list(),
         overflow = "an event of the response body has more than 10 bytes of data")
  )
  for (case in cases) {
    input <- charToRaw(case$input)
    for (split in names(splits <- sse_splits(input))) {
      parser <- morvel:::sse_parser()
      events <- list()
      overflow <- NULL
      for (piece in splits[[split]]) {
        step <- morvel:::sse_parse(parser, piece, case$limit)
        parser <- step$parser
        events <- c(events, step$events)
        if (!is.null(overflow <- step$overflow)) break
      }
      label <- sprintf("%s (%s)", case$name, split)
      expect_identical(events, case$events, label = label)
      if (is.null(case$overflow)) {
        expect_null(overflow, label = label)
      } else {
        expect_match(overflow, case$overflow, fixed = TRUE, label = label)
      }
    }
  }
})

test_that("mv_sse_next() returns the events before an oversized one, then fails and closes", {
  skip_if_no_peers()
  body <- charToRaw("data: a\n\ndata: 0123456789012\n\ndata: b\n\n")
  response <- c(charToRaw(sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n", length(body))),
                body)
  url <- peer_script_url(paste0("/raw?data=", paste0("%", as.character(response), collapse = "")))
  stream <- morvel::mv_stream_open(morvel::mv_request(url))
  expect_identical(morvel::mv_sse_next(stream, max_event_bytes = 10), ev("a"))
  expect_error(morvel::mv_sse_next(stream, max_event_bytes = 10),
               "a line of the response body is longer than 10 bytes", fixed = TRUE,
               class = "mv_body_limit_error")
  expect_true(morvel::mv_stream_is_done(stream))
  expect_error(morvel::mv_sse_next(stream), class = "mv_cancelled_error")
})
