# Request bodies. Bytes known in advance (raw, text, form, JSON) are kept in the request; a file
# or a multipart form is read from disk by the library while the request is sent, and a function
# piece by piece through a body function.

# A multipart form's fields are kept sealed: a value may be as secret as a form body's.
set_body <- function(req, bytes, type, kind, source = NULL, form = NULL) {
  req["body_type"] <- list(type)
  req["body_kind"] <- list(kind)
  req["body_source"] <- list(source)
  seal_request(req, body = bytes, form = form)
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
#'   while the request is sent (never whole into memory), with a `Content-Length` of its size when
#'   the request is sent; a file that changes size while it is sent fails the request with an
#'   `mv_io_error` naming it, rather than send a wrong length. The file is read again from its
#'   start whenever the request has to be sent again: for every attempt of [mv_retry()], after a
#'   307 or 308 redirect, and on a new connection when a kept-alive one turned out closed.
#' @param path A readable file.
#' @export
mv_body_file <- function(req, path, type = "application/octet-stream") {
  check_request(req)
  check_readable_file(path, "path")
  if (!is.null(type)) check_string(type, "type")
  set_body(req, NULL, type, "file", source = path.expand(path))
}

check_readable_file <- function(path, arg, call = sys.call(-1)) {
  check_string(path, arg, call)
  path <- path.expand(path)
  if (!file.exists(path) || dir.exists(path)) arg_error(arg, "an existing file", call)
  if (file.access(path, 4L) != 0L) arg_error(arg, "a readable file", call)
}

#' Send a multipart form
#'
#' `mv_body_multipart()` sends its named arguments as a `multipart/form-data` body (RFC 7578), the
#' form a browser sends for `<form enctype="multipart/form-data">`: each argument is a field,
#' either a value (a single string, sent as UTF-8, or a raw vector) or a file from
#' `mv_form_file()`. `NULL` arguments are dropped; a name may repeat. Files are read from disk
#' while the request is sent, never whole into memory; every part's size is known, so the body
#' goes with a `Content-Length`, and it is read again from the start when the request has to be
#' sent again (a retry, a 307 or 308 redirect). A file that changes size while it is sent fails
#' the request with an `mv_io_error`.
#'
#' The boundary between parts is random, and chosen again until it occurs in no value. In field
#' names and file names a double quote, a backslash, CR and LF are sent percent-encoded (`%22`,
#' `%5C`, `%0D`, `%0A`), as browsers do for the first three; other characters go as they are,
#' in UTF-8.
#'
#' @param req A request from [mv_request()].
#' @param ... Named fields: single strings, raw vectors or `mv_form_file()` values.
#' @param path A readable file.
#' @param type The part's `Content-Type`; `NULL` guesses it from the file's extension (a small
#'   table of common types), else `application/octet-stream`.
#' @param name The file name sent in the part (its `filename` parameter); `NULL` sends the
#'   path's base name.
#' @return `mv_body_multipart()`: the request. `mv_form_file()`: an `mv_form_file` value.
#' @examples
#' path <- tempfile(fileext = ".csv")
#' writeLines(c("a,b", "1,2"), path)
#' req <- mv_request("https://example.org/upload") |>
#'   mv_body_multipart(title = "numbers", data = mv_form_file(path))
#' req
#' mv_form_file(path, type = "text/csv", name = "numbers.csv")
#' unlink(path)
#' @export
mv_body_multipart <- function(req, ...) {
  check_request(req)
  call <- sys.call()
  values <- named_dots(..., arg = "...", call = call)
  values <- values[!vapply(values, is.null, logical(1))]
  fields <- vector("list", length(values))
  for (i in seq_along(values)) {
    name <- enc2utf8(names(values)[i])
    v <- values[[i]]
    fields[[i]] <- if (inherits(v, "mv_form_file")) {
      list(name = name, path = v$path, filename = v$name, type = v$type)
    } else if (is.raw(v)) {
      list(name = name, value = v)
    } else if (is.character(v) && length(v) == 1L && !is.na(v)) {
      list(name = name, value = charToRaw(enc2utf8(v)))
    } else {
      arg_stop("...", sprintf(
        "`...` must be single strings, raw vectors or mv_form_file() values; `%s` is %s",
        name, if (is.character(v)) "not a single non-NA string" else sprintf("a %s", class(v)[1L])),
        call)
    }
  }
  boundary <- multipart_boundary(fields)
  set_body(req, NULL, paste0("multipart/form-data; boundary=", boundary), "multipart",
           form = list(boundary = boundary, fields = fields))
}

#' @rdname mv_body_multipart
#' @export
mv_form_file <- function(path, type = NULL, name = NULL) {
  check_readable_file(path, "path")
  if (!is.null(type)) {
    check_string(type, "type")
    if (grepl("[\r\n]", type)) arg_error("type", "a media type without CR or LF")
  }
  if (!is.null(name)) check_string(name, "name")
  path <- path.expand(path)
  structure(list(path = path, type = type %||% guess_media_type(path),
                 name = enc2utf8(name %||% basename(path))),
            class = "mv_form_file")
}

#' @export
format.mv_form_file <- function(x, ...) {
  sprintf("<mv_form_file> %s (%s, sent as \"%s\")", x$path, x$type, x$name)
}

#' @export
print.mv_form_file <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

# The common types by extension; anything else is application/octet-stream.
media_types <- c(
  txt = "text/plain", csv = "text/csv", tsv = "text/tab-separated-values", html = "text/html",
  htm = "text/html", css = "text/css", md = "text/markdown", xml = "application/xml",
  json = "application/json", js = "text/javascript", pdf = "application/pdf",
  zip = "application/zip", gz = "application/gzip", tar = "application/x-tar",
  png = "image/png", jpg = "image/jpeg", jpeg = "image/jpeg", gif = "image/gif",
  svg = "image/svg+xml", webp = "image/webp", mp3 = "audio/mpeg", wav = "audio/wav",
  mp4 = "video/mp4", parquet = "application/vnd.apache.parquet",
  xlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
  rds = "application/octet-stream"
)

guess_media_type <- function(path) {
  ext <- tolower(tools::file_ext(path))
  type <- if (nzchar(ext)) media_types[ext] else NA
  if (is.na(type)) "application/octet-stream" else unname(type)
}

# A boundary no value contains. The random part comes from tempfile(), which leaves the
# session's random number stream alone; its names are "file", the process id and random digits.
multipart_boundary <- function(fields) {
  values <- lapply(fields, function(f) f$value)
  values <- values[!vapply(values, is.null, logical(1))]
  prefix <- paste0("^file", sprintf("%x", Sys.getpid()))
  repeat {
    random <- sub(prefix, "", basename(c(tempfile(), tempfile(), tempfile())))
    boundary <- paste0("morvel-", paste(random, collapse = ""))
    needle <- charToRaw(boundary)
    if (!any(vapply(values, function(v) length(grepRaw(needle, v, fixed = TRUE)) > 0L,
                    logical(1)))) {
      return(boundary)
    }
  }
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
