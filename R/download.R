# Downloads with a progress bar. The native download writes the body to disk without returning
# to R until it is complete, so a bar needs the body streamed through R instead: it is read piece
# by piece from a stream and written to a temporary file beside the target, which replaces the
# target only once the whole 2xx body is on disk. What the user sees of a failure is the same as
# with the native download: the target is untouched, no temporary file is left, and the
# condition is the one the library signalled.

# Whether a download shows a bar when mv_perform() is not told: only for someone watching.
progress_default <- function() {
  interactive() && !isFALSE(getOption("morvel.progress"))
}

# One attempt of a download of req's body to path, with a progress bar. Returns the response as
# the native download does: an empty body and `download` = path (as given); the trailers are
# those that followed the body.
download_with_progress <- function(req, path) {
  target <- path.expand(path)
  # Made before the request is sent, so a directory that cannot be written fails before any
  # network traffic, as the native download does.
  temp <- download_temp_file(target, req)
  con <- NULL
  stream <- NULL
  bar <- NULL
  committed <- FALSE
  on.exit({
    if (!committed) {
      if (!is.null(con)) close(con)
      unlink(temp)
      if (!is.null(stream)) mv_stream_close(stream)
      if (!is.null(bar)) cli::cli_progress_done(id = bar, result = "failed")
    }
  }, add = TRUE)

  # The library bounds every read of the stream by the request's own limits (the total deadline
  # from the start of the request, and the idle limit), exactly as it bounds a native download.
  read_piece <- function() stream_fill(stream, 1048576)

  stream <- stream_open(req)
  resp <- stream$response
  if (resp$status < 200L || resp$status > 299L) {
    # Only a 2xx body is a download. The rest of the body is read (and dropped) so that the
    # connection can be reused, as it would be by the native download.
    while (length(read_piece()) > 0L) NULL
    unlink(temp)
    return(download_response(resp, stream, path))
  }

  con <- file(temp, open = "wb")
  total <- download_length(resp)
  bar <- cli::cli_progress_bar(
    name = download_label(target),
    type = "download",
    total = total,
    # A bar with the total when the length is known, else a spinner with the bytes so far.
    format = if (is.na(total)) {
      "{cli::pb_name}{cli::pb_spin} {cli::pb_current_bytes} ({cli::pb_rate_bytes})"
    } else {
      paste("{cli::pb_name}{cli::pb_bar} {cli::pb_current_bytes}/{cli::pb_total_bytes}",
            "({cli::pb_rate_bytes})")
    },
    .envir = environment()
  )
  written <- 0
  repeat {
    piece <- read_piece()
    if (length(piece) == 0L) break
    writeBin(piece, con)
    written <- written + length(piece)
    cli::cli_progress_update(id = bar, set = written)
  }
  close(con)
  con <- NULL
  download_commit(temp, target, req)
  committed <- TRUE
  cli::cli_progress_done(id = bar)
  download_response(resp, stream, path)
}

# Puts the finished temporary file in place of target.
download_commit <- function(temp, target, req) {
  # The finished file gets the ordinary permissions of a new file (0666 less the umask), not the
  # private ones of a file still being written.
  Sys.chmod(temp, mode = "0666", use_umask = TRUE)
  # Same directory, so the rename replaces the target in one step: a reader sees the old file or
  # the new one, never a partial one.
  if (!suppressWarnings(file.rename(temp, target))) {
    download_fail(sprintf("could not move the download into place at %s", target), "read", req)
  }
}

# A new, empty temporary file beside target, readable by its owner only while it is written:
# hidden, and named after the target so that a leftover one is recognisable. Fails with the
# library's condition when none can be created.
download_temp_file <- function(target, req) {
  dir <- dirname(target)
  temp <- tempfile(pattern = paste0(".", basename(target), ".mvdl"), tmpdir = dir)
  # The random part makes a clash unlikely; a name that is taken is never overwritten.
  while (file.exists(temp)) {
    temp <- tempfile(pattern = paste0(".", basename(target), ".mvdl"), tmpdir = dir)
  }
  created <- tryCatch({
    close(file(temp, open = "wb"))
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!created) {
    download_fail(sprintf("cannot create a temporary file beside %s", target), "none", req)
  }
  Sys.chmod(temp, mode = "0600", use_umask = FALSE)
  temp
}

# The condition the native download signals for the same failure (mv_io_error).
download_fail <- function(message, phase, req) {
  mv_stop_from_c(27L, message, redact_url(req$url, req$secret_params), phase, NULL, 0L)
}

# The body's length in bytes when the head tells it, else NA. The library removes Content-Length
# from a body it decodes, so a length that is there counts the bytes that will be written.
download_length <- function(resp) {
  length <- suppressWarnings(as.numeric(field_value(resp$headers, "Content-Length")))
  if (is.na(length) || length <= 0 || identical(resp$method, "HEAD")) NA_real_ else length
}

download_label <- function(target) {
  name <- basename(target)
  if (nchar(name) > 30L) name <- paste0(substr(name, 1L, 27L), "...")
  paste0(name, " ")
}

download_response <- function(resp, stream, path) {
  resp$trailers <- mv_stream_trailers(stream) %||% resp$trailers
  resp$download <- path
  resp
}
