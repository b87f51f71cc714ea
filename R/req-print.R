# What a request shows of itself: print() and str() redact the URL's credentials and secret query
# parameters, secret headers and the secret fields of a form body, and never show the bytes of
# other bodies.

# A one-line description of the body, or NULL when there is none.
request_body_summary <- function(req) {
  if (identical(req$body_kind, "file")) {
    sprintf("file %s", req$body_source)
  } else if (identical(req$body_kind, "multipart")) {
    fields <- sealed_field(req, "form")$fields
    files <- sum(vapply(fields, function(f) !is.null(f$path), logical(1)))
    sprintf("multipart form, %d field%s (%d file%s)", length(fields),
            if (length(fields) == 1L) "" else "s", files, if (files == 1L) "" else "s")
  } else if (identical(req$body_kind, "function")) {
    "from a function"
  } else if (!is.null(req$body)) {
    # The size of what is sent, not of its redacted form.
    sprintf("%d bytes (%s)", length(sealed_field(req, "body")), req$body_kind)
  }
}

# The lines print() shows; format() gives the same, so that neither shows a secret.
#' @export
format.mv_request <- function(x, ...) {
  headers <- redact_headers(request_headers(x), x$secret_headers)
  body <- request_body_summary(x)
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
    if (!is.null(x$cache)) paste("cache in", x$cache$path),
    if (!is.null(x$throttle)) {
      sprintf("throttle %s/s for %s", format(x$throttle$rate), x$throttle$realm)
    },
    if (!is.null(x$auth)) paste("auth", x$auth),
    if (!is.null(x$sign)) "signed",
    if (!is.null(x$pool)) "own pool",
    if (!is.null(x$cookies)) "cookie jar",
    if (!is.null(x$verbose)) "verbose"
  )
  c(
    "<mv_request>",
    paste0(request_method(x), " ", redact_url(x$url, x$secret_params)),
    if (length(headers) > 0L) c("Headers:", format_headers(headers)),
    if (!is.null(body)) paste0("Body: ", body),
    if (!is.null(body) && identical(x$body_kind, "form")) {
      paste0("  ", redact_form(x$body, x$secret_params))
    },
    paste0("Options: ", paste(options, collapse = "; "))
  )
}

#' @export
print.mv_request <- function(x, ...) {
  cat(format(x), sep = "\n")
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
  if (!is.null(r$cookies)) r$cookies <- "<mv_cookie_jar>"
  r$sealed <- NULL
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
