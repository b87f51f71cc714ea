# Performing a request and reading its response. A response is the native result list with the
# request's URL as given and the secret names it was made with, so that printing it redacts the
# same names the library redacted.

#' Perform a request
#'
#' Sends the request (following redirects as the request allows) and returns the final response.
#' Failures are conditions of class `mv_error` (see the condition classes of the package). A
#' response with any status, 4xx and 5xx included, is returned unless the request asked for
#' status errors with [mv_error_on_status()]; a request with [mv_retry()] is retried as that page
#' describes.
#'
#' The request's time limits are those of [mv_timeout()]: no total deadline unless one is set, a
#' connect deadline of 10 seconds for each new connection, and an idle limit of 30 seconds
#' without a byte sent or received. A download that keeps receiving data therefore runs as long
#' as it needs, with or without a progress bar; one that stalls fails with an
#' `mv_timeout_error` whose message names the limit that expired.
#'
#' A response head may hold up to 256 KiB in up to 1000 fields, with no limit on one field of its
#' own; a chunked body's trailer section the same. A larger head fails with an
#' `mv_http_parse_error` whose message names the limit, such as "the response head has more than
#' 1000 fields".
#'
#' @param req A request made by [mv_request()].
#' @param download A file path to write the body to, or `NULL` to keep it in memory. The file is
#'   replaced only by a complete 2xx response; a failed download leaves no partial file and keeps
#'   an existing one. A download has no body limit unless the request sets one with
#'   [mv_max_response_bytes()].
#' @param progress Whether to show a progress bar while downloading, and while uploading a file
#'   or multipart body ([mv_body_file()], [mv_body_multipart()]): `NULL` (the default) shows one
#'   in interactive sessions only (and never when the option `morvel.progress` is `FALSE`), for
#'   an upload only when its body is 1 MiB or more.
#' @return An object of class `mv_response`.
#' @examples
#' \dontrun{
#' resp <- mv_perform(mv_request("https://example.org/"))
#' resp
#' mv_perform(mv_request("https://example.org/big.bin"), download = tempfile())
#' }
#' # A mock answers in place of the server (see with_mv_mock()).
#' with_mv_mock(function(req) mv_response(200, c("Content-Type" = "text/plain"), "hello"), {
#'   resp <- mv_perform(mv_request("https://example.org/"))
#'   print(resp)
#'   mv_resp_text(resp)
#' })
#' # Nothing listens on port 1 of the local machine: the failure is a classed condition.
#' tryCatch(mv_perform(mv_request("http://127.0.0.1:1/") |> mv_timeout(5)),
#'          mv_connect_error = function(e) conditionMessage(e))
#' @export
mv_perform <- function(req, download = NULL, progress = NULL) {
  if (!is.null(the$mock)) {
    resp <- mock_perform(req, download, progress)
    if (!is.null(resp)) return(resp)
  }
  # Most requests need no R code around the call, and on a kept-alive connection the R code cost
  # as much as the request: the library takes them whole, and declines (NULL) the others.
  if (is.null(download) && is.null(progress)) {
    resp <- .Call(C_mv_perform_simple, req, the$default_pool)
    if (!is.null(resp)) {
      if (.subset2(resp, "status") >= 400L && isTRUE(.subset2(req, "error_on_status"))) {
        mv_check_status(resp)
      }
      return(resp)
    }
  }
  check_request(req)
  check_request_pool(req)
  if (!is.null(download)) check_string(download, "download")
  if (!is.null(progress)) check_flag(progress, "progress")
  last_exchange_begin(req)
  show_progress <- !is.null(download) && (if (is.null(progress)) progress_default() else progress)
  upload_progress <- if (upload_progress_wanted(req, progress)) {
    upload_progress_bar(req, environment())
  }
  perform <- function(req) {
    retry_loop(req, function() {
      if (show_progress) download_with_progress(req, download)
      else perform_once(req, download, upload_progress = upload_progress)
    })
  }
  resp <- if (is.null(.subset2(req, "cache")) || !is.null(download)) perform(req)
          else cache_perform(req, perform)
  last_exchange_end(resp)
  if (isTRUE(req$error_on_status)) mv_check_status(resp)
  resp
}

# One attempt: the request as it is, no retries and no status errors.
perform_once <- function(req, download = NULL, body_callback = NULL, upload_progress = NULL) {
  throttle_wait(req)
  last_exchange_begin(req)
  args <- mv_call_args(req, download = download, body_callback = body_callback,
                       upload_progress = upload_progress)
  result <- .Call(C_mv_perform_request, args)
  resp <- as_response(result, req, download)
  last_exchange_end(resp)
  resp
}

# The native result list with what printing and the accessors need from the request: its URL as
# given and the secret names it was made with, so that printing redacts the same names the
# library redacted.
as_response <- function(result, req, download = NULL) {
  .Call(C_mv_as_response, result, req, download, NULL)
}

#' Read a response
#'
#' Accessors of a response from [mv_perform()]. They are named `mv_resp_*()`, as the request
#' builders are named `mv_*()`; `mv_status()` and `mv_header()` are the former names of
#' `mv_resp_status()` and `mv_resp_header()`, kept as aliases.
#'
#' Printing a response, or `str()` of it, redacts the secret query parameters of its URLs and
#' the values of secret header fields (such as `Set-Cookie`), by the names the request was made
#' with. The response's own fields hold those redacted forms too; `mv_resp_header()` and
#' `mv_resp_headers()` give the values as they were received.
#'
#' @param resp A response.
#' @return `mv_resp_status()`, `mv_status()`: the status code (integer).
#' @examples
#' \dontrun{
#' resp <- mv_perform(mv_request("https://example.org/"))
#' mv_resp_status(resp)
#' mv_resp_header(resp, "content-type")
#' mv_resp_version(resp)
#' mv_resp_text(resp)
#' }
#' resp <- mv_response(200, c("Content-Type" = "text/plain; charset=utf-8"), "hello")
#' mv_resp_status(resp)
#' mv_resp_header(resp, "content-type")
#' mv_resp_version(resp)
#' mv_resp_text(resp)
#' # The accessors take only responses; a request is refused, naming the argument.
#' tryCatch(mv_resp_status(mv_request("https://example.org/")),
#'          mv_argument_error = function(e) conditionMessage(e))
#' @export
mv_resp_status <- function(resp) {
  check_response(resp)
  resp$status
}

#' @rdname mv_resp_status
#' @export
mv_status <- mv_resp_status

#' @rdname mv_resp_status
#' @param name A header name, compared case-insensitively.
#' @param all `TRUE` for every value of the header, in the order received.
#' @return `mv_resp_header()`, `mv_header()`: the first value of the header, or `NA` when there
#'   is none; with `all = TRUE` a character vector of every value (empty when there is none).
#' @export
mv_resp_header <- function(resp, name, all = FALSE) {
  check_response(resp)
  check_string(name, "name")
  check_flag(all, "all")
  fields <- sealed_field(resp, "headers")
  if (all) return(unname(fields[tolower(names(fields)) == tolower(name)]))
  field_value(fields, name)
}

#' @rdname mv_resp_status
#' @export
mv_header <- mv_resp_header

field_value <- function(fields, name) {
  i <- which(tolower(names(fields)) == tolower(name))
  if (length(i) == 0L) NA_character_ else unname(fields[[i[1L]]])
}

#' @rdname mv_resp_status
#' @return `mv_resp_headers()`: every header field in order, a named character vector.
#' @export
mv_resp_headers <- function(resp) {
  check_response(resp)
  sealed_field(resp, "headers")
}

#' @rdname mv_resp_status
#' @return `mv_resp_trailers()`: the trailer fields (HTTP/1.1 chunked or HTTP/2), a named
#'   character vector, empty when there were none.
#' @export
mv_resp_trailers <- function(resp) {
  check_response(resp)
  resp$trailers
}

#' @rdname mv_resp_status
#' @return `mv_resp_raw()`: the body as a raw vector (empty after a download).
#' @export
mv_resp_raw <- function(resp) {
  check_response(resp)
  resp$body
}

# The charset parameter of a Content-Type (RFC 9110 section 8.3.1), unquoted, or NA.
content_charset <- function(content_type) {
  if (is.na(content_type)) return(NA_character_)
  params <- strsplit(content_type, ";", fixed = TRUE)[[1L]][-1L]
  for (p in trimws(params)) {
    eq <- regexpr("=", p, fixed = TRUE)
    if (eq > 0L && tolower(trimws(substring(p, 1L, eq - 1L))) == "charset") {
      value <- trimws(substring(p, eq + 1L))
      value <- sub('^"(.*)"$', "\\1", value)
      if (nzchar(value)) return(value)
    }
  }
  NA_character_
}

#' @rdname mv_resp_status
#' @param encoding The body's character encoding; `NULL` takes the charset of the Content-Type
#'   and UTF-8 when it names none.
#' @return `mv_resp_text()`: the body as a single string in UTF-8.
#' @export
mv_resp_text <- function(resp, encoding = NULL) {
  check_response(resp)
  if (is.null(encoding)) {
    encoding <- content_charset(field_value(resp$headers, "Content-Type"))
    if (is.na(encoding)) encoding <- "UTF-8"
  } else {
    check_string(encoding, "encoding")
  }
  text <- iconv(list(resp$body), from = encoding, to = "UTF-8")
  if (is.na(text)) {
    stop(sprintf("the body is not valid %s text (set `encoding`, or read it with mv_resp_raw())",
                 encoding), call. = FALSE)
  }
  enc2utf8(text)
}

#' @rdname mv_resp_status
#' @param check_type Whether to insist on a JSON Content-Type (`application/json` or a type
#'   ending in `+json`); a response without Content-Type is parsed either way.
#' @param simplifyVector,... Passed to [jsonlite::fromJSON()].
#' @return `mv_resp_json()`: the body parsed as JSON. It simplifies by default
#'   (`simplifyVector = TRUE`, as [jsonlite::fromJSON()] does): an array of numbers becomes a
#'   numeric vector and an array of objects with the same fields a data frame. httr2's
#'   `resp_body_json()` defaults to `simplifyVector = FALSE` and gives nested lists, one element
#'   per array item; `mv_resp_json(resp, simplifyVector = FALSE)` gives that same result.
#' @export
mv_resp_json <- function(resp, check_type = TRUE, simplifyVector = TRUE, ...) {
  check_response(resp)
  check_flag(check_type, "check_type")
  if (check_type) {
    check_body_type(resp, "JSON", function(media) {
      media == "application/json" || endsWith(media, "+json")
    })
  }
  # RFC 8259 section 8.1: JSON exchanged between systems is UTF-8, whatever a charset says.
  text <- mv_resp_text(resp, encoding = "UTF-8")
  tryCatch(jsonlite::fromJSON(text, simplifyVector = simplifyVector, ...), error = function(e) {
    stop(sprintf("the body is not valid JSON: %s", conditionMessage(e)), call. = FALSE)
  })
}

#' @rdname mv_resp_status
#' @return `mv_resp_tls()`: for a response over TLS, a list of `version` (e.g. `"TLSv1.3"`),
#'   `cipher`, `trust` (the trust backend that verified the certificate, e.g. `"openssl"`), `alpn`
#'   (`"h2"` or `"http/1.1"`) and `resumed` (`TRUE` when the connection's handshake resumed an
#'   earlier TLS session); `NULL` for a response over plain TCP.
#' @export
mv_resp_tls <- function(resp) {
  check_response(resp)
  if (is.null(resp$tls_version)) return(NULL)
  list(version = resp$tls_version, cipher = resp$tls_cipher, trust = resp$trust_backend,
       alpn = if (identical(resp$http_major, 2L)) "h2" else "http/1.1",
       resumed = isTRUE(resp$tls_resumed))
}

#' @rdname mv_resp_status
#' @return `mv_resp_url()`: the final URL, after redirects.
#' @export
mv_resp_url <- function(resp) {
  check_response(resp)
  resp$url
}

#' @rdname mv_resp_status
#' @return `mv_resp_version()`: `"HTTP/1.1"`, `"HTTP/1.0"` or `"HTTP/2"`.
#' @export
mv_resp_version <- function(resp) {
  check_response(resp)
  if (identical(resp$http_major, 2L)) "HTTP/2" else sprintf("HTTP/%d.%d", resp$http_major, resp$http_minor)
}

#' @rdname mv_resp_status
#' @return `mv_resp_timings()`: a data frame with one row per phase of the request and columns
#'   `phase`, `start` and `end`, in milliseconds since the request started, measured to the
#'   microsecond (a phase on loopback shows as a fraction of a millisecond, not as 0); earlier
#'   development versions named the columns `start_ms` and `end_ms`. The rows are
#'   always the same, in this order: `redirects` (the earlier hops: redirects followed, or a
#'   request sent again after a stale pooled connection), `dns`, `connect`, `tls`, `request`
#'   (writing the request), `wait` (until the first byte of the final response), `body` (reading
#'   it) and `total` (from 0 to the end). A phase that did not happen has `NA` start and end: a
#'   request without redirects has no `redirects`, a reused connection no `dns`, `connect` or
#'   `tls`, plain HTTP no `tls`, and a streamed body no `body`. `dns`, `connect` and `tls`
#'   describe the connection of the final hop.
#' @export
mv_resp_timings <- function(resp) {
  check_response(resp)
  timings_frame(resp$timings_ms)
}

#' @rdname mv_resp_status
#' @return `mv_resp_trace()`: with tracing on (see [mv_trace()]), a data frame with one row per
#'   event (`event`; `at_ms`, milliseconds since the request started, to the microsecond; `n`;
#'   `detail`, where URLs are redacted) and the attribute `dropped`, the events that did not fit;
#'   `NULL` otherwise.
#' @export
mv_resp_trace <- function(resp) {
  check_response(resp)
  trace <- resp$trace
  if (is.null(trace)) return(NULL)
  df <- data.frame(event = trace$event, at_ms = trace$at_ms, n = trace$n, detail = trace$detail,
                   stringsAsFactors = FALSE)
  attr(df, "dropped") <- trace$dropped
  df
}

# The phases of a request from the engine's timings (milliseconds with microsecond fractions),
# where dns, connect and tls are durations that begin at their *_start values and the other values
# are times since the request started.
timings_frame <- function(timings) {
  at <- function(name) if (name %in% names(timings)) unname(timings[[name]]) else NA_real_
  # A start plus a duration, summed in whole microseconds: in fractional milliseconds the sum can
  # land a rounding step past the next phase's start, which the engine measured as equal.
  end_of <- function(start, duration) round((start + duration) * 1000) / 1000
  hop_start <- at("hop_start")
  starts <- c(redirects = if (is.na(hop_start)) NA_real_ else 0, dns = at("dns_start"),
              connect = at("connect_start"), tls = at("tls_start"), request = at("request_start"),
              wait = at("request_write"), body = at("ttfb"), total = 0)
  ends <- c(redirects = hop_start, dns = end_of(starts[["dns"]], at("dns")),
            connect = end_of(starts[["connect"]], at("connect")),
            tls = end_of(starts[["tls"]], at("tls")),
            request = at("request_write"), wait = at("ttfb"), body = at("response_read"),
            total = at("total"))
  happened <- !is.na(starts) & !is.na(ends)
  data.frame(phase = names(starts), start = unname(ifelse(happened, starts, NA_real_)),
             end = unname(ifelse(happened, ends, NA_real_)), stringsAsFactors = FALSE)
}

# The bars plot() draws: one per phase that happened, labelled; the total is the plot's range.
timing_segments <- function(frame) {
  labels <- c(redirects = "redirects", dns = "DNS", connect = "connect", tls = "TLS",
              request = "request", wait = "wait", body = "body")
  keep <- frame$phase %in% names(labels) & !is.na(frame$start)
  data.frame(phase = unname(labels[frame$phase[keep]]), start = frame$start[keep],
             end = frame$end[keep], stringsAsFactors = FALSE)
}

# par("mai") with a left margin that holds labels written horizontally on the y axis of the
# current device: the labels end mgp[2] lines left of the plot, and a line more keeps them off
# the device's edge.
timing_margins <- function(labels) {
  mai <- graphics::par("mai")
  if (length(labels) == 0L) return(mai)
  width <- max(graphics::strwidth(labels, units = "inches", cex = graphics::par("cex.axis")))
  line <- graphics::par("csi") * graphics::par("mex")
  mai[[2]] <- width + (graphics::par("mgp")[[2]] + 1) * line
  mai
}

#' Plot a response's timings
#'
#' A waterfall of the request's phases as [mv_resp_timings()] gives them (earlier hops, DNS,
#' connect, TLS, writing the request, waiting for the first byte, the body), each a bar from its
#' start to its end in milliseconds since the start of the request, drawn with base graphics. The
#' title gives the total. Phases that did not happen (no redirects, no DNS, connect or TLS on a
#' reused connection) are left out. The left margin is widened to hold the phase labels, and the
#' device's settings are restored afterwards.
#'
#' @param x A response from [mv_perform()].
#' @param y Unused.
#' @param ... Passed to [graphics::plot()] (e.g. `main`).
#' @return `x`, invisibly.
#' @examples
#' \dontrun{
#' plot(mv_perform(mv_request("https://example.org/")), main = "example.org")
#' }
#' # Only a response can be plotted; its timings are in milliseconds.
#' req <- mv_request("https://example.org/") |> mv_trace()
#' tryCatch(mv_resp_timings(req), mv_argument_error = function(e) conditionMessage(e))
#' @export
plot.mv_response <- function(x, y, ...) {
  frame <- timings_frame(x$timings_ms)
  segments <- timing_segments(frame)
  total <- frame$end[frame$phase == "total"]
  n <- nrow(segments)
  old <- graphics::par(mai = timing_margins(segments$phase))
  on.exit(graphics::par(old), add = TRUE)
  range_end <- max(total, segments$end, 1, na.rm = TRUE)
  args <- utils::modifyList(list(x = NA, type = "n", xlim = c(0, range_end),
                                 ylim = c(0.5, max(n, 1) + 0.5), yaxt = "n", xlab = "ms",
                                 ylab = "", main = sprintf("%s %s (%.1f ms)", x$method,
                                                           mv_resp_version(x), total)),
                            list(...))
  do.call(graphics::plot, args)
  if (n > 0L) {
    rows <- rev(seq_len(n))
    # A phase too short to see at the plot's scale still shows as a sliver.
    graphics::rect(segments$start, rows - 0.35, pmax(segments$end, segments$start + range_end / 500),
                   rows + 0.35, col = "steelblue", border = NA)
    graphics::axis(2, at = rows, labels = segments$phase, las = 1, tick = FALSE)
  }
  invisible(x)
}

# The lines print() shows; format() gives the same, so that neither shows a secret.
#' @export
format.mv_response <- function(x, ...) {
  headers <- redact_headers(x$headers, x$secret_headers)
  c(
    "<mv_response>",
    paste0(x$method, " ", redact_url(x$url, x$secret_params)),
    sprintf("Status: %d (%s)", x$status, mv_resp_version(x)),
    if (x$redirects > 0L) sprintf("Redirects: %d", x$redirects),
    if (!is.null(x$attempts) && x$attempts > 1L) sprintf("Attempts: %d", x$attempts),
    if (!is.null(x$tls_version)) sprintf("TLS: %s, %s", x$tls_version, x$tls_cipher),
    if (length(headers) > 0L) c("Headers:", format_headers(headers)),
    if (!is.null(x$download)) sprintf("Body: written to %s", x$download)
    else sprintf("Body: %d bytes", length(x$body))
  )
}

#' @export
print.mv_response <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}

# The response's fields as str() shows them: URLs and secret header fields redacted by the names
# the request was made with.
response_display_fields <- function(resp) {
  r <- unclass(resp)
  for (field in c("url", "request_url")) {
    if (is.character(r[[field]])) r[[field]] <- redact_url(r[[field]], r$secret_params)
  }
  for (field in c("headers", "trailers")) {
    if (length(r[[field]]) > 0L) r[[field]] <- redact_headers(r[[field]], r$secret_headers)
  }
  r$sealed <- NULL
  r
}

#' @export
str.mv_response <- function(object, ...) {
  cat("<mv_response> ")
  utils::str(response_display_fields(object), ...)
  invisible()
}
