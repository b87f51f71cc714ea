# The URL and the method of a request: query parameters are appended to the URL as it was given,
# percent-encoded here, and the method is checked as an HTTP token.

# Percent-encoding of query and form components (RFC 3986 section 2.1): every byte of the UTF-8
# text outside the unreserved set (section 2.3) is encoded, so "&", "=", "+", "/" and "%" survive
# as data. A value that already looks encoded ("100%25") is data too and is encoded again;
# utils::URLencode() would leave it as it is.
url_encode <- function(x) {
  unreserved <- charToRaw("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")
  vapply(enc2utf8(as.character(x)), function(text) {
    bytes <- charToRaw(text)
    out <- sprintf("%%%02X", as.integer(bytes))
    keep <- bytes %in% unreserved
    out[keep] <- vapply(bytes[keep], rawToChar, character(1))
    paste(out, collapse = "")
  }, character(1), USE.NAMES = FALSE)
}

# A scalar value of a query or form field: a single non-NA string, number or flag.
check_field_value <- function(value, name, arg, call = sys.call(-1)) {
  if (!(is.character(value) || is.numeric(value) || is.logical(value)) ||
      length(value) != 1L || is.na(value)) {
    arg_error(sprintf("%s$%s", arg, name), "a single non-NA string, number or logical", call)
  }
}

# Named values as encoded "name=value" pairs, NULL values dropped; for queries and form bodies.
encode_pairs <- function(values, arg, call = sys.call(-1)) {
  values <- values[!vapply(values, is.null, logical(1))]
  if (length(values) == 0L) return(character(0))
  for (nm in names(values)) check_field_value(values[[nm]], nm, arg, call)
  text <- vapply(values, function(v) {
    if (is.numeric(v)) format(v, scientific = FALSE, trim = TRUE, digits = 15) else as.character(v)
  }, character(1))
  paste(url_encode(names(values)), url_encode(text), sep = "=")
}

#' @describeIn mv_request Append query parameters: named values, percent-encoded; `NULL` values
#'   are dropped. Parameters already in the URL are kept.
#' @param req A request.
#' @param ... Named values (for headers, named strings).
#' @export
mv_url_query <- function(req, ...) {
  check_request(req)
  call <- sys.call()
  pairs <- encode_pairs(named_dots(..., arg = "...", call = call), "...", call)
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
