# Watching a request as it runs. The library hands each head and trace event to verbose_write()
# while the request is under way (see src/binding/verbose_output.h); redaction and formatting are
# done here, by the same rules as printing.

#' Show a request as it runs
#'
#' `mv_verbose()` makes [mv_perform()] print, while the request runs, the head of each request it
#' sends (lines starting `> `), the head of each final response it receives (`< `), and the
#' trace events of the library (`* `: name lookups, connections, TLS, the request written, the
#' head and body received, redirects, reused connections), in the order they happen. Every hop of
#' a redirect and every attempt shows, also a retry of [mv_retry()] and a request sent again on
#' a new connection. Secret values are redacted as printing a request redacts them (the
#' `Authorization`, `Cookie` and `Set-Cookie` fields, secret query parameters, the names given to
#' [mv_secrets()]). Bodies are not shown; the events give their sizes.
#'
#' It works for [mv_perform()], [mv_perform_parallel()] (each line then starts with the
#' request's index in brackets, as the requests run side by side) and streams
#' ([mv_perform_stream()], [mv_stream_open()]). A request over HTTP/2 shows its head in the same
#' form, with `HTTP/2` on the request line. Interim responses (1xx) are not shown. Output goes
#' through R's connections, so [capture.output()] and [sink()] catch it; an error writing it (a
#' closed connection) stops the display and is raised once the request has ended.
#'
#' @param req A request made by [mv_request()].
#' @param head_out Show the request heads sent.
#' @param head_in Show the response heads received.
#' @param events Show the trace events.
#' @param con A connection to write to, or `NULL` (the default) for the console.
#' @return The request. With all three of `head_out`, `head_in` and `events` `FALSE`, the display
#'   is off.
#' @examples
#' req <- mv_request("https://example.org/") |> mv_verbose(events = FALSE)
#' req
#' \dontrun{
#' mv_perform(req)
#' #> > GET / HTTP/1.1
#' #> > Host: example.org
#' #> ...
#' #> < HTTP/1.1 200
#' #> < Content-Type: text/html
#' }
#' # Nothing listens on port 1 of the local machine: the events show how far the request got.
#' out <- tempfile()
#' con <- file(out, "w")
#' try(mv_perform(mv_request("http://127.0.0.1:1/") |> mv_verbose(con = con)), silent = TRUE)
#' close(con)
#' readLines(out)
#' unlink(out)
#' @export
mv_verbose <- function(req, head_out = TRUE, head_in = TRUE, events = TRUE, con = NULL) {
  check_request(req)
  check_flag(head_out, "head_out")
  check_flag(head_in, "head_in")
  check_flag(events, "events")
  if (!is.null(con) && !inherits(con, "connection")) {
    arg_error("con", "a connection, or NULL for the console")
  }
  on <- head_out || head_in || events
  req["verbose"] <- list(if (on) {
    list(head_out = head_out, head_in = head_in, events = events, con = con, prefix = "")
  })
  req
}

# Called by the library while the request runs: kind "sent" with the head's bytes, "received"
# with the status line and the header fields, "event" with the event's name, detail and n.
# secrets is the request's secret_names field: list(params, headers).
verbose_write <- function(settings, secrets, kind, x, fields = NULL) {
  params <- if (is.list(secrets)) secrets[[1L]] else secrets
  extra <- if (is.list(secrets)) secrets[[2L]] else NULL
  lines <- switch(kind,
    sent = if (settings$head_out) {
      head <- parse_request_head(x)
      headers <- redact_headers(head$headers, extra)
      paste0("> ", c(paste(head$method, redact_url(head$target, params), head$version),
                     format_headers(headers, "")))
    },
    received = if (settings$head_in) {
      fields <- redact_headers(fields, extra)
      paste0("< ", c(x, format_headers(fields, "")))
    },
    event = if (settings$events) {
      paste0("* ", x[[1L]], if (nzchar(x[[2L]])) paste0(" ", x[[2L]]),
             if (x[[3L]] != "0") paste0(" (", x[[3L]], ")"))
    }
  )
  if (length(lines) == 0L) return(invisible())
  cat(paste0(settings$prefix, lines), sep = "\n", file = settings$con %||% "")
  invisible()
}
