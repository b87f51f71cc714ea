# The URL and the method of a request: query parameters are appended to the URL as it was given,
# percent-encoded here, and the method is checked as an HTTP token.

# Percent-encoding of query and form components and path segments (RFC 3986 section 2.1), by
# the library's encoder: every byte of the UTF-8 text outside the unreserved set (section 2.3) is
# encoded, so "&", "=", "+", "/" and "%" survive as data. A value that already looks encoded
# ("100%25") is data too and is encoded again; utils::URLencode() would leave it as it is.
url_encode <- function(x) {
  .Call(C_mv_url_encode, enc2utf8(as.character(x)))
}

# A scalar value of a query or form field: a single non-NA string, number or flag.
check_field_value <- function(value, name, arg, call = sys.call(-1)) {
  if (!(is.character(value) || is.numeric(value) || is.logical(value)) ||
      length(value) != 1L || is.na(value)) {
    arg_error(sprintf("%s$%s", arg, name), "a single non-NA string, number or logical", call)
  }
}

# The text of a field value; numbers are written whole, without an exponent.
field_text <- function(v) {
  if (is.numeric(v)) {
    vapply(v, format, character(1), scientific = FALSE, trim = TRUE, digits = 15)
  } else {
    as.character(v)
  }
}

# Named values as encoded "name=value" pairs, NULL values dropped; for queries and form bodies.
encode_pairs <- function(values, arg, call = sys.call(-1)) {
  values <- values[!vapply(values, is.null, logical(1))]
  if (length(values) == 0L) return(character(0))
  for (nm in names(values)) check_field_value(values[[nm]], nm, arg, call)
  text <- vapply(values, field_text, character(1))
  paste(url_encode(names(values)), url_encode(text), sep = "=")
}

# Query pairs where a value may be a vector, sent as `multi` says: "error" refuses more than one
# value, "explode" repeats the name, "comma" and "pipe" join the values (each encoded first, so a
# "," inside a value stays apart from the ones between values), and a function joins the encoded
# values itself.
query_multi_pairs <- function(values, multi, call = sys.call(-1)) {
  values <- values[!vapply(values, is.null, logical(1))]
  if (identical(multi, "error")) {
    for (nm in names(values)) {
      v <- values[[nm]]
      if (length(v) > 1L && (is.character(v) || is.numeric(v) || is.logical(v))) {
        arg_stop(sprintf("...$%s", nm), sprintf(paste(
          "`...$%s` has %d values; give `.multi` (\"explode\", \"comma\", \"pipe\" or a",
          "function) to send several"), nm, length(v)), call)
      }
    }
    return(encode_pairs(values, "...", call))
  }
  pairs <- lapply(names(values), function(nm) {
    v <- values[[nm]]
    arg <- sprintf("...$%s", nm)
    if (!(is.character(v) || is.numeric(v) || is.logical(v)) || anyNA(v)) {
      arg_error(arg, "a vector of non-NA strings, numbers or logicals", call)
    }
    if (length(v) == 0L) return(character(0))
    name <- url_encode(nm)
    encoded <- url_encode(field_text(v))
    if (is.function(multi)) {
      joined <- multi(encoded)
      if (!is.character(joined) || length(joined) != 1L || is.na(joined) ||
          !grepl("^([A-Za-z0-9._~!$&'()*+,;=:@/?-]|%[0-9A-Fa-f]{2})*$", joined)) {
        arg_stop(".multi", sprintf(paste(
          "`.multi` must return a single string of characters a query may hold (with any other",
          "percent-encoded); for `...$%s` it did not"), nm), call)
      }
      return(paste0(name, "=", joined))
    }
    switch(multi,
      explode = paste0(name, "=", encoded),
      comma = paste0(name, "=", paste(encoded, collapse = ",")),
      # A "|" may not appear in a URL as it is (RFC 3986 section 2), so it goes encoded; servers
      # decode the value before they split it.
      pipe = paste0(name, "=", paste(encoded, collapse = "%7C"))
    )
  })
  unlist(pairs, use.names = FALSE)
}

#' @describeIn mv_request Append query parameters: named values, percent-encoded; `NULL` values
#'   are dropped. Parameters already in the URL are kept. A vector of several values is an error
#'   unless `.multi` says how to send it: `"explode"` repeats the name (`id=1&id=2`), `"comma"`
#'   and `"pipe"` join the values (`id=1,2`, `id=1%7C2`, the "|" encoded as a URL requires; a
#'   "," or "|" inside a value is encoded so that it stays apart), and a function is given the
#'   encoded values and returns the text to send. With a `.multi` other than `"error"`, an empty
#'   vector sends nothing.
#' @param req A request.
#' @param ... Named values (for headers, named strings); for `mv_url_path()`, path segments.
#' @param .multi How a parameter with several values is sent: `"error"` (the default),
#'   `"explode"`, `"comma"`, `"pipe"`, or a function.
#' @export
mv_url_query <- function(req, ..., .multi = c("error", "explode", "comma", "pipe")) {
  check_request(req)
  call <- sys.call()
  if (!is.function(.multi)) .multi <- check_choice(.multi, c("error", "explode", "comma", "pipe"),
                                                   ".multi", call)
  pairs <- query_multi_pairs(named_dots(..., arg = "...", call = call), .multi, call)
  if (length(pairs) == 0L) return(req)
  url <- sealed_field(req, "url")
  fragment <- ""
  hash <- regexpr("#", url, fixed = TRUE)
  if (hash > 0L) {
    fragment <- substring(url, hash)
    url <- substring(url, 1L, hash - 1L)
  }
  sep <- if (!grepl("?", url, fixed = TRUE)) "?" else if (grepl("[?&]$", url)) "" else "&"
  seal_request(req, url = paste0(url, sep, paste(pairs, collapse = "&"), fragment))
}

#' @describeIn mv_request Append path segments to the URL's path, each percent-encoded as one
#'   segment: a "/" in a segment is sent as `%2F`, never as a new level. Each argument is a
#'   string, a number or a vector of them (one segment each); `NULL` adds nothing. An empty
#'   segment, `"."` and `".."` are errors: a segment from user input can never walk up the path
#'   or name the parent. The query and fragment are kept.
#' @export
mv_url_path <- function(req, ...) {
  check_request(req)
  call <- sys.call()
  dots <- list(...)
  segments <- character(0)
  for (i in seq_along(dots)) {
    v <- dots[[i]]
    if (is.null(v)) next
    arg <- sprintf("..%d", i)
    if (!(is.character(v) || is.numeric(v) || is.logical(v)) || anyNA(v)) {
      arg_error(arg, "NULL or a vector of non-NA strings or numbers", call)
    }
    text <- enc2utf8(field_text(v))
    bad <- text %in% c("", ".", "..")
    if (any(bad)) {
      arg_stop(arg, sprintf(paste(
        "`%s` holds the segment \"%s\"; an empty segment, \".\" or \"..\" would not name a",
        "path below the URL's"), arg, text[bad][[1L]]), call)
    }
    segments <- c(segments, text)
  }
  if (length(segments) == 0L) return(req)
  result <- .Call(C_mv_url_path_append, sealed_field(req, "url"), segments)
  if (!result$ok) {
    arg_stop("req", sprintf("the URL of `req` is not a usable URL, as %s",
                            url_reason_unplaced(result$text)), call)
  }
  seal_request(req, url = result$text)
}

#' @describeIn mv_request Set the method, e.g. `"POST"`; by default `"GET"`, or `"POST"` when
#'   there is a body.
#' @param method An HTTP method token.
#' @export
mv_method <- function(req, method) {
  check_request(req)
  check_string(method, "method")
  # RFC 9110 section 9.1: a method is a token.
  if (!grepl("^[!#$%&'*+.^_`|~0-9A-Za-z-]+$", method)) arg_error("method", "an HTTP token")
  req$method <- method
  req
}

# The method sent: the one set, else POST when there is a body, else GET.
request_method <- function(req) {
  if (!is.null(req$method)) req$method else if (!is.null(req$body_kind)) "POST" else "GET"
}
