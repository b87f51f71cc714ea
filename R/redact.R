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

format_headers <- function(headers, indent = "  ") {
  if (length(headers) == 0L) return(character(0))
  paste0(indent, names(headers), ": ", unname(headers))
}

# What a request sends or a response received that may be secret (a URL, header fields, a proxy,
# a form body) is kept inside a closure: str(), dput() and printing show the closure, never its
# values, even of the unclassed list. The fields of the same names hold the redacted forms, so
# reading them shows no secret either; seal_request() and as_response() keep the two in step.
seal <- function(value) .Call(C_mv_seal, value)

unseal <- function(x) {
  sealed <- .subset2(x, "sealed")
  if (is.null(sealed)) NULL else unclass(sealed)()
}

# One value as sent or received: from the sealed store, or the field itself for an object made
# without one.
sealed_field <- function(x, name) {
  real <- unseal(x)
  if (is.null(real)) .subset2(x, name) else real[[name]]
}

#' @export
format.mv_sealed <- function(x, ...) "<sealed>"

#' @export
print.mv_sealed <- function(x, ...) {
  cat("<sealed>\n")
  invisible(x)
}

#' @export
str.mv_sealed <- function(object, ...) {
  cat(" <sealed>\n")
  invisible()
}
