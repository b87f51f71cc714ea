# Long lines through the line readers, without a network: one line of 4 MiB and one of 16 MiB,
# fed in the 64 KiB pieces a stream delivers, to mv_sse_next()'s parser and to
# mv_stream_read_lines() (its read from the connection replaced by the same pieces). Prints the
# seconds each took; both should be close to the time of copying the bytes once.
#
#     Rscript bench/long-lines.R
library(morvel)
ns <- asNamespace("morvel")
piece_bytes <- 65536

pieces_of <- function(line_bytes) {
  body <- c(charToRaw("data: "), rep_len(charToRaw("x"), line_bytes), charToRaw("\n\n"))
  split(body, ceiling(seq_along(body) / piece_bytes))
}

time_sse <- function(pieces) {
  parser <- ns$sse_parser()
  system.time(for (p in pieces) {
    step <- ns$sse_parse(parser, p, 32 * 2^20)
    parser <- step$parser
  })[["elapsed"]]
}

time_lines <- function(pieces) {
  utils::assignInNamespace("stream_fill", function(stream, n, wait_ms = 0L) {
    if (length(stream$pieces) == 0L) return(raw(0))
    piece <- stream$pieces[[1L]]
    stream$pieces[[1L]] <- NULL
    piece
  }, ns)
  stream <- new.env(parent = emptyenv())
  stream$pieces <- unname(pieces)
  stream$ended <- FALSE
  stream$closed <- FALSE
  ns$stream_set_buffer(stream, raw(0))
  class(stream) <- "mv_stream"
  system.time(mv_stream_read_lines(stream, 1, max_line_bytes = 32 * 2^20))[["elapsed"]]
}

for (mib in c(4, 16)) {
  pieces <- pieces_of(mib * 2^20)
  cat(sprintf("%2d MiB line: mv_sse_next() parser %.2f s, mv_stream_read_lines() %.2f s\n", mib,
              time_sse(pieces), time_lines(pieces)))
}
