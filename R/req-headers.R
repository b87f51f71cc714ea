# The header fields of a request. Names are kept as given; a later value replaces an earlier one
# of the same name, compared case-insensitively (RFC 9110 section 5.1).

#' @describeIn mv_request Add headers; a later value replaces an earlier one of the same name
#'   (compared case-insensitively). A `NULL` value removes the header.
#' @export
mv_headers <- function(req, ...) {
  check_request(req)
  values <- named_dots(..., arg = "...")
  headers <- sealed_field(req, "headers")
  for (nm in names(values)) {
    value <- values[[nm]]
    keep <- tolower(names(headers)) != tolower(nm)
    if (is.null(value)) {
      headers <- headers[keep]
      next
    }
    if (!is.character(value) || length(value) != 1L || is.na(value)) {
      arg_error(sprintf("...$%s", nm), "a single non-NA string")
    }
    headers <- c(headers[keep], structure(value, names = nm))
  }
  seal_request(req, headers = headers)
}

#' @describeIn mv_request Set the User-Agent header the library sends.
#' @param ua A single string.
#' @export
mv_user_agent <- function(req, ua) {
  check_request(req)
  check_string(ua, "ua")
  req$user_agent <- ua
  req
}
