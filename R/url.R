# URLs taken apart and put together by the library's own URL parser, the one every request goes
# through: a URL these accept is one a request can be sent to (credentials aside), and a URL they
# build is written the way the library reads it.

url_part_names <- c("scheme", "user", "password", "host", "port", "path", "query", "fragment")

#' Take a URL apart, and put one together
#'
#' `mv_url_parse()` splits an absolute http or https URL into its parts; `mv_url_build()` writes
#' a URL from such parts. Both go through the library's own URL parser, so they accept exactly the
#' URLs a request accepts, and `mv_url_build(mv_url_parse(url))` gives `url` in its normal form.
#'
#' The parts, as `mv_url_parse()` gives them:
#' * `scheme`: `"http"` or `"https"`, in lower case.
#' * `user`, `password`: percent-decoded, or `NULL` when the URL has none. A request never sends
#'   credentials written in its URL; give them to [mv_auth_basic()].
#' * `host`: in lower case, one trailing `"."` removed; an IPv6 address without its brackets.
#'   Non-ASCII (internationalised) host names must be given in their ASCII ("xn--") form.
#' * `port`: an integer when the URL writes one, else `NULL` (the scheme's default, 80 or 443,
#'   applies), as in httr2.
#' * `path`: as written, its escapes kept: decoding would make `"/a%2Fb"` the different path
#'   `"/a/b"`. `"/"` when the URL has none.
#' * `query`: a named list of strings, percent-decoded, with `"+"` read as a space (as nearly
#'   every server reads a query), in order and with repeated names kept; an item without `"="`
#'   has the value `""`. `NULL` when the URL has no query or an empty one.
#' * `fragment`: as written, without the `"#"`; `NULL` when the URL has none.
#'
#' A decoded part that is not valid UTF-8 is a string of encoding `"bytes"`; one that would hold
#' a NUL byte (`%00` in the query or userinfo) makes the URL an error, as R strings cannot hold
#' it.
#'
#' `mv_url_build()` takes a list of these parts (an `mv_url` or a plain list; absent parts are
#' `NULL`). The scheme and host are required; an IPv6 host may be given with or without its
#' brackets. It encodes what each part cannot hold as it is:
#' `user` and `password` are data (":" and "@" encoded); `path` and `fragment` are taken as
#' written, with only characters they cannot hold encoded (a space becomes `%20`, escapes already
#' there stay), and a leading `"/"` added when missing; query names and values are data, with
#' `"&"`, `"="`, `"+"`, `"#"`, `"%"` and spaces always encoded, while characters a query may hold
#' (such as `","`, `":"` and `"/"`) stay as they are. Each query value is a single string, number
#' or logical; `NULL` values are dropped. The URL written is then parsed again, and must name the
#' host and port given.
#'
#' The normal form: the scheme and host in lower case, the port without leading zeros, empty query
#' items dropped, an item without `"="` written with one, and query names and values encoded as
#' above (`"+"` as a space becomes `%20`).
#'
#' Printing an `mv_url` redacts the password and the values of secret query parameters (those
#' the request printer redacts too).
#'
#' @param url A URL, a single string.
#' @param parts A list of URL parts, such as `mv_url_parse()` returns.
#' @return `mv_url_parse()`: a list of class `mv_url` with the parts above. `mv_url_build()`: the
#'   URL, a single string.
#' @seealso [mv_request()], whose `mv_url_path()` and `mv_url_query()` add to a request's URL.
#' @examples
#' u <- mv_url_parse("https://ann:not-shown@Example.org:8443/a%2Fb/c?q=r+http&id=1&id=2#top")
#' u
#' u$query
#'
#' # Change a part and write the URL again.
#' u$password <- NULL
#' u$query$page <- 2
#' mv_url_build(u)
#'
#' # IPv6 addresses stay bracketed.
#' mv_url_build(list(scheme = "http", host = "::1", port = 8080L, path = "/x"))
#'
#' # URLs a request could not use are errors that say why.
#' tryCatch(mv_url_parse("http://example.org:99999/"), error = conditionMessage)
#' @export
mv_url_parse <- function(url) {
  check_string(url, "url")
  parts <- .Call(C_mv_url_parse, enc2utf8(url))
  if (!is.null(parts[["ok"]])) {
    shown <- url_for_message(url)
    reason <- if (identical(shown, url)) parts[["text"]] else url_reason_unplaced(parts[["text"]])
    url_stop("url", sprintf("`url` is not a usable URL, as %s: %s", reason, shown), sys.call())
  }
  structure(parts, class = "mv_url")
}

#' @rdname mv_url_parse
#' @export
mv_url_build <- function(parts) {
  call <- sys.call()
  if (!is.list(parts)) arg_error("parts", "a list of URL parts, such as mv_url_parse() gives", call)
  parts <- unclass(parts)
  unknown <- setdiff(names(parts), url_part_names)
  if (is.null(names(parts)) && length(parts) > 0L || length(unknown) > 0L) {
    arg_stop("parts", sprintf("`parts` may only hold %s; it holds %s",
                              paste(url_part_names, collapse = ", "),
                              paste0("\"", if (length(unknown)) unknown else "unnamed parts",
                                     "\"", collapse = ", ")), call)
  }
  for (nm in c("scheme", "host")) check_string(parts[[nm]], sprintf("parts$%s", nm), call)
  for (nm in c("user", "password", "path", "fragment")) {
    v <- parts[[nm]]
    if (!is.null(v)) check_string(v, sprintf("parts$%s", nm), call)
  }
  port <- parts$port
  if (!is.null(port)) {
    if (!is.numeric(port) || length(port) != 1L || is.na(port) || port != round(port) ||
        port < 1 || port > 65535) {
      arg_error("parts$port", "NULL or a whole number from 1 to 65535", call)
    }
    port <- as.integer(port)
  }
  query <- parts$query
  if (!is.null(query)) {
    if (!is.list(query) && !is.atomic(query) || length(query) > 0L && is.null(names(query))) {
      arg_error("parts$query", "NULL or a named list of values", call)
    }
    query <- as.list(query)
    query <- query[!vapply(query, is.null, logical(1))]
    for (i in seq_along(query)) {
      check_field_value(query[[i]], names(query)[[i]], "parts$query", call)
    }
  }
  # An IPv6 address may come in the brackets a URL writes it in.
  host <- sub("^\\[([0-9A-Fa-f:.]*)\\]$", "\\1", parts$host)
  utf8 <- function(x) if (is.null(x)) NULL else enc2utf8(x)
  result <- .Call(C_mv_url_build, utf8(parts$scheme), utf8(parts$user), utf8(parts$password),
                  utf8(host), port, utf8(parts$path),
                  enc2utf8(as.character(names(query) %||% character(0))),
                  enc2utf8(vapply(query, field_text, character(1), USE.NAMES = FALSE)),
                  utf8(parts$fragment))
  if (!result$ok) {
    url_stop("parts", sprintf("`parts` do not make a usable URL, as %s",
                              url_reason_unplaced(result$text)), call)
  }
  result$text
}

# An argument error that is also a URL error, so that code catching the "mv_url_error" of a
# request that was refused its URL catches these too.
url_stop <- function(arg, message, call) {
  condition <- tryCatch(arg_stop(arg, message, call), mv_argument_error = identity)
  class(condition) <- c("mv_argument_error", "mv_url_error", class(condition)[-1L])
  stop(condition)
}

# A refusal's reason without its byte position ("it has a space at byte 11" becomes "it has a
# space"), for a message that does not show the URL as it was given: the position would point
# elsewhere, and tell how long a redacted secret is.
url_reason_unplaced <- function(reason) sub(",? at byte [0-9]+", "", reason)

# The URL as an error message shows it: redacted, and cut short when long.
url_for_message <- function(url) {
  shown <- redact_url(url, NULL)
  if (nchar(shown, type = "chars", allowNA = TRUE) %in% NA) return("<not shown>")
  if (nchar(shown) > 200L) paste0(substr(shown, 1L, 200L), "...") else shown
}

#' @export
format.mv_url <- function(x, ...) {
  x <- unclass(x)
  shown <- x
  if (!is.null(shown$password)) shown$password <- "<redacted>"
  query <- shown$query
  if (length(query) > 0L) {
    secret <- .Call(C_mv_is_secret_param, enc2utf8(names(query)), NULL) %in% TRUE
    query[secret] <- "<redacted>"
    shown$query <- query
  }
  # The URL line leaves out the userinfo altogether, as the request printer does.
  url <- tryCatch(redact_url(mv_url_build(x), NULL), error = function(e) NULL)
  line <- function(name, value) if (!is.null(value)) sprintf("* %s: %s", name, value)
  c(
    paste("<mv_url>", if (is.null(url)) "(not a usable URL)" else url),
    line("scheme", shown$scheme),
    line("user", shown$user),
    line("password", shown$password),
    line("host", shown$host),
    line("port", shown$port),
    line("path", shown$path),
    if (length(query) > 0L) {
      c("* query:", sprintf("  * %s: %s", names(query),
                            vapply(query, function(v) paste(field_text(v), collapse = ", "),
                                   character(1))))
    },
    line("fragment", shown$fragment)
  )
}

#' @export
print.mv_url <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}
