# The upload progress bar of mv_perform(): the library reports how much of a file or form body
# it has sent, after every piece, through the body's progress function.

# Bodies at least this large get a bar in an interactive session without being asked.
upload_progress_bytes <- 1048576

# Whether req's upload gets a bar: only file and form bodies, whose size is known; progress as
# given to mv_perform(), with interactive the default's condition.
upload_progress_wanted <- function(req, progress, interactive = progress_default()) {
  kind <- .subset2(req, "body_kind")
  if (is.null(kind) || !(kind %in% c("file", "multipart"))) return(FALSE)
  if (!is.null(progress)) return(progress)
  interactive && upload_size(req) >= upload_progress_bytes
}

# The body's size as far as R can tell without the part framing.
upload_size <- function(req) {
  if (identical(req$body_kind, "file")) return(file.size(req$body_source))
  fields <- sealed_field(req, "form")$fields
  sum(vapply(fields, function(f) {
    if (is.null(f$path)) length(f$value) else file.size(f$path)
  }, numeric(1)))
}

# The progress function for one mv_perform() call: the bar is made at the first report and
# belongs to envir (the caller's frame), so that it ends with that call however the call ends. A
# body sent again (a retry, a 307) starts the bar over.
upload_progress_bar <- function(req, envir) {
  label <- if (identical(req$body_kind, "file")) download_label(req$body_source) else "form "
  bar <- NULL
  function(sent, total) {
    if (is.null(bar)) {
      bar <<- cli::cli_progress_bar(
        name = paste0("upload ", label),
        type = "custom",
        total = total,
        format = paste("{cli::pb_name}{cli::pb_bar} {cli::pb_current_bytes}/{cli::pb_total_bytes}",
                       "({cli::pb_rate_bytes})"),
        .envir = envir
      )
    }
    cli::cli_progress_update(id = bar, set = sent)
    if (sent >= total) {
      cli::cli_progress_done(id = bar)
      bar <<- NULL
    }
    invisible(NULL)
  }
}
