# Request bodies. Bytes known in advance (raw, text, form, JSON) are kept in the request; a file
# or a function is read piece by piece while the request is sent, through a body function.

set_body <- function(req, bytes, type, kind, source = NULL) {
  req["body_type"] <- list(type)
  req["body_kind"] <- list(kind)
  req["body_source"] <- list(source)
  seal_request(req, body = bytes)
}

#' @describeIn mv_request Send raw bytes as the body, with an optional Content-Type.
#' @param raw A raw vector.
#' @param type The Content-Type, or `NULL` to send none (unless set with [mv_headers()]).
#' @export
mv_body_raw <- function(req, raw, type = NULL) {
  check_request(req)
  if (!is.raw(raw)) arg_error("raw", "a raw vector")
  if (!is.null(type)) check_string(type, "type")
  set_body(req, raw, type, "raw")
}

#' @describeIn mv_request Send text as the body, encoded as UTF-8.
#' @param text A single string.
#' @export
mv_body_text <- function(req, text, type = "text/plain; charset=utf-8") {
  check_request(req)
  check_string(text, "text")
  if (!is.null(type)) check_string(type, "type")
  set_body(req, charToRaw(enc2utf8(text)), type, "text")
}

#' @describeIn mv_request Send named values as an `application/x-www-form-urlencoded` body;
#'   names and values are percent-encoded and `NULL` values dropped.
#' @export
mv_body_form <- function(req, ...) {
  check_request(req)
  call <- sys.call()
  pairs <- encode_pairs(named_dots(..., arg = "...", call = call), "...", call)
  set_body(req, charToRaw(paste(pairs, collapse = "&")), "application/x-www-form-urlencoded",
           "form")
}

#' @describeIn mv_request Send `data` as a JSON body, converted by [jsonlite::toJSON()]. Vectors
#'   of length 1 become scalars (`auto_unbox`); numbers keep all their digits; `NULL` and `NA`
#'   become `null`.
#' @param data An R object that jsonlite can convert.
#' @param auto_unbox Whether vectors of length 1 become JSON scalars.
#' @param json_args Further arguments to [jsonlite::toJSON()], a named list.
#' @export
mv_body_json <- function(req, data, auto_unbox = TRUE, json_args = list(),
                         type = "application/json") {
  check_request(req)
  check_flag(auto_unbox, "auto_unbox")
  if (!is.list(json_args)) arg_error("json_args", "a named list")
  if (!is.null(type)) check_string(type, "type")
  args <- utils::modifyList(list(x = data, auto_unbox = auto_unbox, digits = NA, null = "null",
                                 na = "null"), json_args)
  call <- sys.call()
  text <- tryCatch(do.call(jsonlite::toJSON, args), error = function(e) {
    arg_stop("data", sprintf("`data` cannot be converted to JSON: %s", conditionMessage(e)),
             call)
  })
  set_body(req, charToRaw(enc2utf8(as.character(text))), type, "json")
}

#' @describeIn mv_request Send the contents of a file as the body. The file is read in pieces
#'   while the request is sent (never whole into memory), so the body goes chunked over HTTP/1.1
#'   (as DATA frames over HTTP/2). It is read afresh for every attempt of [mv_retry()]; a 307 or
#'   308 redirect, which would have to resend it, fails with `mv_body_not_replayable`.
#' @param path A readable file.
#' @export
mv_body_file <- function(req, path, type = "application/octet-stream") {
  check_request(req)
  check_string(path, "path")
  path <- path.expand(path)
  if (!file.exists(path) || dir.exists(path)) arg_error("path", "an existing file")
  if (file.access(path, 4L) != 0L) arg_error("path", "a readable file")
  if (!is.null(type)) check_string(type, "type")
  set_body(req, NULL, type, "file", source = path)
}

#' @describeIn mv_request Send a body produced piece by piece by `fn`, called with no arguments
#'   until it returns `NULL`; each call returns a raw vector (of any length; `raw(0)` means "not
#'   yet"). The body is sent chunked and cannot be sent twice: a 307 or 308 redirect fails with
#'   `mv_body_not_replayable` and a retry never repeats it once sending began.
#' @param fn A function of no arguments that returns the next piece of the body as a raw vector
#'   and `NULL` at the end; any other value fails the request with an `mv_argument_error` naming
#'   `fn`.
#' @export
mv_body_function <- function(req, fn, type = NULL) {
  check_request(req)
  if (!is.function(fn)) arg_error("fn", "a function of no arguments")
  if (!is.null(type)) check_string(type, "type")
  set_body(req, NULL, type, "function", source = fn)
}

# A body function over a file: 64 KiB pieces, NULL at the end. Its "close" attribute closes the
# file early, for a request that ended before the end of the body.
file_body_reader <- function(path) {
  state <- new.env(parent = emptyenv())
  state$con <- NULL
  state$done <- FALSE
  close_file <- function() {
    if (!is.null(state$con)) close(state$con)
    state$con <- NULL
    state$done <- TRUE
    invisible(NULL)
  }
  reader <- function() {
    if (state$done) return(NULL)
    if (is.null(state$con)) state$con <- file(path, open = "rb")
    piece <- readBin(state$con, "raw", 65536L)
    if (length(piece) == 0L) {
      close_file()
      return(NULL)
    }
    piece
  }
  attr(reader, "close") <- close_file
  reader
}

# Raised by the library, inside its call of a body function that returned something else than a
# raw vector or NULL: an argument fault of mv_body_function()'s `fn`.
body_function_type_error <- function(value) {
  arg_stop("fn", sprintf("`fn` must return a raw vector, or NULL at the end, not %s",
                         class(value)[1L]), quote(mv_body_function(req, fn)))
}

# Whether the body can be sent again (for retries): everything but a body function.
body_replayable <- function(req) {
  !identical(req$body_kind, "function")
}
