# Bodies read as documents through xml2 (a suggested package), and the Content-Type check they
# share with mv_resp_json().

#' Read a response body as HTML or XML
#'
#' `mv_resp_html()` parses the body as HTML and `mv_resp_xml()` as XML, both with the xml2
#' package, which morvel suggests but does not require: without it they fail with an error that
#' says how to install it. The body's bytes are decoded by the charset of the `Content-Type`
#' field; when it names none, xml2 goes by the document's own declaration (`<?xml encoding=?>`,
#' `<meta charset>`), and UTF-8 without one. Relative links in the document resolve against the
#' response's URL.
#'
#' @param resp A response.
#' @param check_type Whether to insist on a matching `Content-Type`: `text/html` or
#'   `application/xhtml+xml` for HTML; `application/xml`, `text/xml` or a type ending in `+xml`
#'   for XML. A response without `Content-Type` is parsed either way.
#' @param ... Passed to [xml2::read_html()] or [xml2::read_xml()] (e.g. `options`).
#' @return An `xml_document` (see the xml2 package).
#' @examples
#' if (requireNamespace("xml2", quietly = TRUE)) {
#'   page <- mv_response(200, c("Content-Type" = "text/html; charset=utf-8"),
#'                       "<html><body><a href='/next'>more</a></body></html>")
#'   xml2::xml_attr(xml2::xml_find_first(mv_resp_html(page), "//a"), "href")
#'
#'   feed <- mv_response(200, c("Content-Type" = "application/atom+xml"),
#'                       "<feed><title>News</title></feed>")
#'   xml2::xml_text(xml2::xml_find_first(mv_resp_xml(feed), "/feed/title"))
#'
#'   # A body of another type is refused unless check_type = FALSE.
#'   tryCatch(mv_resp_xml(page), error = function(e) conditionMessage(e))
#' }
#' @export
mv_resp_html <- function(resp, check_type = TRUE, ...) {
  check_response(resp)
  check_flag(check_type, "check_type")
  need_xml2("mv_resp_html")
  if (check_type) {
    check_body_type(resp, "HTML", function(media) media %in% c("text/html", "application/xhtml+xml"))
  }
  read_document(resp, "HTML", xml2::read_html, ...)
}

#' @rdname mv_resp_html
#' @export
mv_resp_xml <- function(resp, check_type = TRUE, ...) {
  check_response(resp)
  check_flag(check_type, "check_type")
  need_xml2("mv_resp_xml")
  if (check_type) {
    check_body_type(resp, "XML", function(media) {
      media %in% c("application/xml", "text/xml") || endsWith(media, "+xml")
    })
  }
  read_document(resp, "XML", xml2::read_xml, ...)
}

xml2_available <- function() requireNamespace("xml2", quietly = TRUE)

need_xml2 <- function(fn) {
  if (xml2_available()) return(invisible())
  stop(structure(
    class = c("mv_error", "morvel_error", "error", "condition"),
    list(message = sprintf('%s() needs the xml2 package: install.packages("xml2")', fn),
         call = NULL)
  ))
}

# Refuses a body whose Content-Type is not of the kind `what` (accepts() takes the media type,
# lower case, without parameters). A response without the field, or with an empty one, passes:
# there is nothing to contradict the caller.
check_body_type <- function(resp, what, accepts) {
  value <- field_value(resp$headers, "Content-Type")
  if (is.na(value)) return(invisible())
  media <- tolower(trimws(sub(";.*$", "", value)))
  if (!nzchar(media) || accepts(media)) return(invisible())
  stop(sprintf("the response is %s, not %s (use check_type = FALSE to parse it anyway)", media,
               what), call. = FALSE)
}

# The body parsed by reader (xml2's read_html or read_xml), in the charset the Content-Type names;
# a parse failure says what the body was expected to be.
read_document <- function(resp, what, reader, ...) {
  charset <- content_charset(field_value(resp$headers, "Content-Type"))
  if (length(resp$body) == 0L) {
    stop(sprintf("the body is empty, not %s%s", what,
                 if (!is.null(resp$download)) sprintf(" (it was written to %s)", resp$download)
                 else ""), call. = FALSE)
  }
  tryCatch(
    reader(resp$body, encoding = if (is.na(charset)) "" else charset,
           base_url = if (is.character(resp$url)) resp$url else "", ...),
    error = function(e) {
      stop(sprintf("the body is not valid %s: %s", what, conditionMessage(e)), call. = FALSE)
    }
  )
}
