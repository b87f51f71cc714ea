# What a request shows of itself: print() and str() redact the URL's credentials and secret query
# parameters, secret headers and the secret fields of a form body, and never show the bytes of
# other bodies.

# A one-line description of the body, or NULL when there is none.
request_body_summary <- function(req) {
  if (identical(req$body_kind, "file")) {
    sprintf("file %s", req$body_source)
  } else if (identical(req$body_kind, "function")) {
    "from a function"
  } else if (!is.null(req$body)) {
    sprintf("%d bytes (%s)", length(req$body), req$body_kind)
  }
}

#' @export
print.mv_request <- function(x, ...) {
  cat("<mv_request>\n")
  cat(request_method(x), " ", redact_url(x$url, x$secret_params), "\n", sep = "")
  headers <- redact_headers(request_headers(x), x$secret_headers)
  if (length(headers) > 0L) {
    cat("Headers:\n")
    cat(format_headers(headers), sep = "\n")
  }
  body <- request_body_summary(x)
  if (!is.null(body)) {
    cat("Body: ", body, "\n", sep = "")
    if (identical(x$body_kind, "form")) {
      cat("  ", redact_form(x$body, x$secret_params), "\n", sep = "")
    }
  }
  options <- c(
    if (!is.null(x$timeout)) sprintf("timeout %gs", x$timeout),
    if (!is.null(x$connect_timeout)) limit_text("connect timeout", x$connect_timeout),
    if (!is.null(x$idle_timeout)) limit_text("idle timeout", x$idle_timeout),
    sprintf("redirects %d", x$redirects),
    if (!isTRUE(x$verify)) "verify off",
    if (!is.null(x$body_limit)) sprintf("body limit %s bytes", format(x$body_limit)),
    if (!isTRUE(x$decompress)) "decompress off",
    if (identical(x$proxy, FALSE)) "no proxy"
    else if (is.character(x$proxy)) paste("proxy", redact_url(x$proxy, NULL)),
    if (!is.null(x$tls)) paste("tls:", paste(names(x$tls), collapse = ", ")),
    if (!identical(x$http_version, "auto")) paste("http2", x$http_version),
    if (isTRUE(x$trace)) "trace",
    if (isTRUE(x$error_on_status)) "status errors",
    if (!is.null(x$retry)) sprintf("retry up to %d tries", as.integer(x$retry$max_tries)),
    if (!is.null(x$pool)) "own pool"
  )
  cat("Options: ", paste(options, collapse = "; "), "\n", sep = "")
  invisible(x)
}

# The request's fields as str() shows them: the URL and proxy redacted, the header fields sent
# (secret ones redacted) and the body described rather than shown.
request_display_fields <- function(req) {
  r <- unclass(req)
  r$url <- redact_url(r$url, r$secret_params)
  if (is.character(r$proxy)) r$proxy <- redact_url(r$proxy, NULL)
  r$headers <- redact_headers(request_headers(req), r$secret_headers)
  r$body <- request_body_summary(req)
  r$body_type <- NULL
  r$body_source <- NULL
  if (!is.null(r$pool)) r$pool <- "<mv_pool>"
  r
}

#' @importFrom utils str
#' @export
str.mv_request <- function(object, ...) {
  cat("<mv_request> ")
  utils::str(request_display_fields(object), ...)
  invisible()
}

limit_text <- function(label, seconds) {
  if (is.infinite(seconds)) paste(label, "none") else sprintf("%s %gs", label, seconds)
}
