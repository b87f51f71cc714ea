# Secrets hidden for display, by the library's own rules: the same names are redacted in what R
# prints as in the library's traces and error messages.

redact_url <- function(url, params) {
  .Call(C_mv_redact_url, url, params)
}

# Header values for display: those whose name is secret become "<redacted>".
redact_headers <- function(headers, extra) {
  if (length(headers) == 0L) return(headers)
  secret <- .Call(C_mv_is_secret_header, names(headers), extra)
  headers[secret] <- "<redacted>"
  headers
}

# A form body for display, its secret fields redacted.
redact_form <- function(body, params) {
  .Call(C_mv_redact_form, rawToChar(body), params)
}

format_headers <- function(headers) {
  if (length(headers) == 0L) return(character(0))
  paste0("  ", names(headers), ": ", unname(headers))
}
