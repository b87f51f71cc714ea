# The next_req functions of mv_perform_iterative() for the common ways an API names its next page.
# Each works out the next request from the response and the request alone, keeping no count of
# its own, so one helper can serve any number of loops, and called by hand it gives the same
# answer as inside a loop.

#' Find the next page of a paged API
#'
#' Each of these makes a `next_req` function for [mv_perform_iterative()]: given the response of a
#' page and the request that got it, the function returns the request of the next page, or `NULL`
#' when there is none.
#'
#' `mv_next_link()` follows the `Link` field (RFC 8288): the next request goes to the URL of the
#' link whose relation is `rel` (see [mv_resp_link_url()]; relative references are resolved
#' against the response's URL), and there is no next page when the response has none. A link to
#' another origin (scheme, host or port) is an error of class `mv_next_error`: the request's
#' credentials are meant for its own origin, as they are after a redirect.
#'
#' `mv_next_cursor()` follows a cursor in the body: `resp_cursor(resp)` gives the next cursor (a
#' string or number), or `NULL`, `NA` or `""` after the last page, and the next request sends it
#' as the query parameter `param`.
#'
#' `mv_next_offset()` counts pages or items: the next request sets the query parameter `param` to
#' its value in this request plus `by` (a request without it is taken to be at `start`). Use
#' `by = 1` for page numbers, or the page size for offsets. It stops when `resp_complete(resp)`
#' is `TRUE`, or when `resp_pages(resp)`, the number of pages in all, says this was the last;
#' [mv_perform_iterative()] also shows that number in its progress bar. With neither it goes on
#' until `max_reqs`.
#'
#' The query parameter is set through [mv_url_query()]: the request's other parameters stay, and
#' an earlier value of `param` is replaced.
#'
#' @param rel The relation type of the link to follow.
#' @param param The name of the query parameter that names the page.
#' @param resp_cursor A function of a response that returns the next cursor, or `NULL`, `NA` or
#'   `""`.
#' @param start The value of `param` on the first page.
#' @param by How much `param` grows from one page to the next.
#' @param resp_complete `NULL`, or a function of a response that returns `TRUE` on the last page.
#' @param resp_pages `NULL`, or a function of a response that returns the number of pages (`NA`
#'   when the response does not say).
#' @return A function of `resp` and `req` for `next_req` of [mv_perform_iterative()].
#' @examples
#' req <- mv_request("https://api.example/items") |> mv_url_query(q = "cats")
#'
#' nxt <- mv_next_link()
#' page <- mv_response(200, c(Link = '</items?q=cats&page=2>; rel="next"'),
#'                     url = "https://api.example/items?q=cats")
#' nxt(page, req)
#'
#' nxt <- mv_next_cursor("cursor", function(resp) mv_resp_json(resp)$next_cursor)
#' nxt(mv_response(200, c("Content-Type" = "application/json"), '{"next_cursor": "b7f"}'), req)
#' nxt(mv_response(200, c("Content-Type" = "application/json"), '{"next_cursor": null}'), req)
#'
#' nxt <- mv_next_offset("page", resp_pages = function(resp) mv_resp_json(resp)$pages)
#' two <- nxt(mv_response(200, c("Content-Type" = "application/json"), '{"pages": 3}'), req)
#' two
#' nxt(mv_response(200, c("Content-Type" = "application/json"), '{"pages": 3}'), two)
#' @export
mv_next_link <- function(rel = "next") {
  check_string(rel, "rel")
  call <- sys.call()
  function(resp, req) {
    check_next_args(resp, req, call)
    url <- mv_resp_link_url(resp, rel)
    if (is.na(url)) return(NULL)
    from <- url_origin(sealed_field(req, "url"))
    to <- url_origin(url)
    if (!identical(from, to)) {
      stop(next_error(sprintf(paste0("the \"%s\" link leads to another origin (%s) than the ",
                                     "request's (%s); follow it with a next_req of your own if ",
                                     "it should carry the request's credentials"),
                              rel, to, from), call))
    }
    seal_request(req, url = url)
  }
}

#' @rdname mv_next_link
#' @export
mv_next_cursor <- function(param, resp_cursor) {
  check_string(param, "param")
  if (!nzchar(param)) arg_error("param", "a non-empty string")
  if (!is.function(resp_cursor)) arg_error("resp_cursor", "a function of a response")
  call <- sys.call()
  function(resp, req) {
    check_next_args(resp, req, call)
    cursor <- resp_cursor(resp)
    # Some APIs end with an empty cursor rather than none.
    if (is.null(cursor) || (length(cursor) == 1L && is.atomic(cursor) &&
                            (is.na(cursor) || identical(cursor, "")))) {
      return(NULL)
    }
    if (!(is.character(cursor) || is.numeric(cursor)) || length(cursor) != 1L) {
      arg_stop("resp_cursor", sprintf(paste0("`resp_cursor` must return a single string or ",
                                             "number, or NULL, NA or \"\" after the last page, ",
                                             "not %s"), describe_value(cursor)), call)
    }
    url_query_replace(req, param, cursor)
  }
}

#' @rdname mv_next_link
#' @export
mv_next_offset <- function(param, start = 1, by = 1, resp_complete = NULL, resp_pages = NULL) {
  check_string(param, "param")
  if (!nzchar(param)) arg_error("param", "a non-empty string")
  if (!is.numeric(start) || length(start) != 1L || !is.finite(start)) {
    arg_error("start", "a single finite number")
  }
  if (!is.numeric(by) || length(by) != 1L || !is.finite(by) || by <= 0) {
    arg_error("by", "a single finite number > 0")
  }
  if (!is.null(resp_complete) && !is.function(resp_complete)) {
    arg_error("resp_complete", "NULL or a function of a response")
  }
  if (!is.null(resp_pages) && !is.function(resp_pages)) {
    arg_error("resp_pages", "NULL or a function of a response")
  }
  call <- sys.call()
  function(resp, req) {
    check_next_args(resp, req, call)
    at <- query_number(sealed_field(req, "url"), param, start, call)
    if (!is.null(resp_complete)) {
      done <- resp_complete(resp)
      if (!is.logical(done) || length(done) != 1L || is.na(done)) {
        arg_stop("resp_complete", sprintf("`resp_complete` must return TRUE or FALSE, not %s",
                                          describe_value(done)), call)
      }
      if (done) return(NULL)
    }
    if (!is.null(resp_pages)) {
      pages <- resp_pages(resp)
      if (!is.null(pages) && !(length(pages) == 1L && (is.numeric(pages) || is.na(pages)))) {
        arg_stop("resp_pages", sprintf(paste0("`resp_pages` must return a single number, or ",
                                              "NULL or NA when it is not known, not %s"),
                                       describe_value(pages)), call)
      }
      if (!is.null(pages) && !is.na(pages)) {
        signal_pages_total(pages)
        # The page this request got, counted from 1 at `start`.
        if ((at - start) / by + 1 >= pages) return(NULL)
      }
    }
    url_query_replace(req, param, at + by)
  }
}

check_next_args <- function(resp, req, call) {
  check_response(resp, call = call)
  check_request(req, call = call)
}

# The condition of a next page that must not be fetched.
next_error <- function(message, call) {
  fn <- call_function_name(call)
  structure(class = c("mv_next_error", "morvel_error", "error", "condition"),
            list(message = if (is.null(fn)) message else sprintf("%s(): %s", fn, message),
                 call = call))
}

# "scheme://host:port" of a URL, lower case, with the scheme's default port, as the library's
# parser reads it (so that R and the engine agree on what is one origin); NA for a URL it refuses.
url_origin <- function(url) {
  parts <- .Call(C_mv_url_parse, enc2utf8(url))
  if (!is.null(parts[["ok"]])) return(NA_character_)
  scheme <- tolower(parts$scheme)
  port <- parts$port %||% if (scheme == "https") 443L else 80L
  host <- tolower(parts$host)
  if (grepl(":", host, fixed = TRUE)) host <- paste0("[", host, "]")
  sprintf("%s://%s:%d", scheme, host, port)
}

# The query's pairs of a URL (without its fragment), each with its name percent-decoded.
query_pairs <- function(url) {
  query <- sub("#.*$", "", url)
  if (!grepl("?", query, fixed = TRUE)) return(list(pairs = character(0), names = character(0)))
  pairs <- strsplit(sub("^[^?]*\\?", "", query), "&", fixed = TRUE)[[1L]]
  pairs <- pairs[nzchar(pairs)]
  names <- vapply(sub("=.*$", "", pairs), url_decode_lenient, "", USE.NAMES = FALSE)
  list(pairs = pairs, names = names)
}

# A query component as text; one that does not decode (a stray "%") is taken as it is.
url_decode_lenient <- function(x) {
  tryCatch({
    text <- utils::URLdecode(gsub("+", " ", x, fixed = TRUE))
    if (validUTF8(text)) text else x
  }, error = function(e) x)
}

# The request with query parameter `name` set to `value`: earlier values of it are dropped from
# the URL and the new one is appended by mv_url_query(), so the other parameters, their order and
# the fragment stay as they were.
url_query_replace <- function(req, name, value) {
  url <- sealed_field(req, "url")
  q <- query_pairs(url)
  if (name %in% q$names) {
    fragment <- if (grepl("#", url, fixed = TRUE)) sub("^[^#]*", "", url) else ""
    base <- sub("\\?.*$", "", sub("#.*$", "", url))
    kept <- q$pairs[q$names != name]
    url <- paste0(base, if (length(kept) > 0L) paste0("?", paste(kept, collapse = "&")), fragment)
    req <- seal_request(req, url = url)
  }
  do.call(mv_url_query, c(list(req), stats::setNames(list(value), name)))
}

# The number that query parameter `name` holds in `url` (its last value), or `default` when the
# URL has none.
query_number <- function(url, name, default, call) {
  q <- query_pairs(url)
  at <- which(q$names == name)
  if (length(at) == 0L) return(default)
  text <- url_decode_lenient(sub("^[^=]*=?", "", q$pairs[[at[[length(at)]]]]))
  value <- suppressWarnings(as.numeric(text))
  if (is.na(value)) {
    arg_stop("param", sprintf("the request's query parameter `%s` is not a number: \"%s\"",
                              name, text), call)
  }
  value
}
