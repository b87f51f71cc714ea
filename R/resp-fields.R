# Readers of the response fields that carry a value of their own: the media type, the date, the
# wait a server asks for, and the links of a Link field (RFC 8288).

#' Read typed header fields of a response
#'
#' `mv_resp_content_type()` gives the media type of `Content-Type`, lower case and without its
#' parameters (`"application/json"` for `application/json; charset=utf-8`). `mv_resp_date()` gives
#' the `Date` field as a time in UTC. `mv_resp_retry_after()` gives the seconds `Retry-After` asks
#' to wait (a number of seconds, or an HTTP-date counted from now; a date in the past is 0).
#' `mv_resp_links()` gives every link of the `Link` fields (RFC 8288) as a data frame of `url`,
#' `rel` and `title`, with relative references resolved against the response's URL, and
#' `mv_resp_link_url()` the URL of the first link whose relation types include `rel` (compared
#' without regard to case), the usual way to find the next page of a paged API. Each gives `NA`
#' (or an empty data frame) when the field is absent or malformed.
#'
#' @param resp A response.
#' @param rel A relation type, such as `"next"`.
#' @return A string, a `POSIXct` time, a number of seconds, or a data frame; `NA` when absent.
#' @examples
#' links <- '<https://api.example/items?page=3>; rel="next", </items?page=1>; rel="first prev"'
#' resp <- mv_response(200, url = "https://api.example/items?page=2", headers =
#'   c("Content-Type" = "application/json; charset=utf-8", "Link" = links,
#'     "Date" = "Mon, 04 Jan 2027 12:00:00 GMT", "Retry-After" = "120"))
#' mv_resp_content_type(resp)
#' mv_resp_date(resp)
#' mv_resp_retry_after(resp)
#' mv_resp_links(resp)
#' mv_resp_link_url(resp, "prev")
#' @export
mv_resp_content_type <- function(resp) {
  check_response(resp)
  value <- field_value(sealed_field(resp, "headers"), "Content-Type")
  if (is.na(value)) return(NA_character_)
  type <- tolower(trimws(sub(";.*$", "", value)))
  if (nzchar(type)) type else NA_character_
}

#' @rdname mv_resp_content_type
#' @export
mv_resp_date <- function(resp) {
  check_response(resp)
  http_date_parse(field_value(sealed_field(resp, "headers"), "Date"))
}

#' @rdname mv_resp_content_type
#' @export
mv_resp_retry_after <- function(resp) {
  check_response(resp)
  retry_after_seconds(field_value(sealed_field(resp, "headers"), "Retry-After"))
}

#' @rdname mv_resp_content_type
#' @export
mv_resp_links <- function(resp) {
  check_response(resp)
  fields <- sealed_field(resp, "headers")
  values <- unname(fields[tolower(names(fields)) == "link"])
  # Field by field: a malformed field ends only its own parse, not that of the fields after it.
  links <- do.call(rbind, c(list(link_parse("")), lapply(values, link_parse)))
  if (nrow(links) > 0L) links$url <- vapply(links$url, url_resolve, "", base = resp$url)
  links
}

#' @rdname mv_resp_content_type
#' @export
mv_resp_link_url <- function(resp, rel) {
  check_string(rel, "rel")
  links <- mv_resp_links(resp)
  for (i in seq_len(nrow(links))) {
    types <- tolower(strsplit(trimws(links$rel[[i]]), "[[:space:]]+")[[1L]])
    if (tolower(rel) %in% types) return(links$url[[i]])
  }
  NA_character_
}

# One ";name=value" parameter of a link: a token name, and a token or a quoted string.
link_param_pattern <- paste0('^[[:space:]]*;[[:space:]]*([A-Za-z0-9!#$&+.^_`|~*-]+)[[:space:]]*',
                             '(=[[:space:]]*("([^"\\\\]|\\\\.)*"|[^;,]*))?')

# The links of a Link field value: "<uri>; param=value; param=\"quoted\", <uri2>; ...". A link
# without its <...> reference ends the parse: what follows cannot be told apart.
link_parse <- function(text) {
  out <- data.frame(url = character(0), rel = character(0), title = character(0))
  rest <- text
  repeat {
    rest <- sub("^[[:space:],]*", "", rest)
    if (!startsWith(rest, "<")) break
    close <- regexpr(">", rest, fixed = TRUE)
    if (close < 0L) break
    url <- substring(rest, 2L, close - 1L)
    rest <- substring(rest, close + 1L)
    params <- list()
    repeat {
      m <- regmatches(rest, regexec(link_param_pattern, rest))[[1L]]
      if (length(m) == 0L) break
      value <- sub("^=[[:space:]]*", "", m[[3L]])
      if (startsWith(value, "\"")) {
        value <- gsub("\\\\(.)", "\\1", substring(value, 2L, nchar(value) - 1L))
      }
      name <- tolower(m[[2L]])
      if (is.null(params[[name]])) params[[name]] <- trimws(value)
      rest <- substring(rest, nchar(m[[1L]]) + 1L)
    }
    out[nrow(out) + 1L, ] <- list(url, params$rel %||% NA_character_,
                                  params$title %||% NA_character_)
  }
  out
}

# A reference resolved against base (RFC 3986 section 5.2): absolute and network-path references
# as they are, then fragment-only, query-only, absolute-path and relative-path references, with
# dot segments removed from the merged path. The base's fragment is never inherited.
url_resolve <- function(ref, base) {
  if (grepl("^[A-Za-z][A-Za-z0-9+.-]*:", ref) || is.null(base) || is.na(base)) return(ref)
  base <- sub("#.*$", "", base)
  if (startsWith(ref, "//")) return(paste0(sub(":.*$", "", base), ":", ref))
  if (!nzchar(ref)) return(base)
  if (startsWith(ref, "#")) return(paste0(base, ref))
  origin <- sub("^([A-Za-z][A-Za-z0-9+.-]*://[^/?#]*).*$", "\\1", base)
  path <- sub("[?].*$", "", substring(base, nchar(origin) + 1L))
  if (startsWith(ref, "?")) return(paste0(origin, path, ref))
  ref_path <- sub("[?#].*$", "", ref)
  rest <- substring(ref, nchar(ref_path) + 1L)
  if (!startsWith(ref_path, "/")) {
    ref_path <- paste0(sub("[^/]*$", "", if (nzchar(path)) path else "/"), ref_path)
  }
  paste0(origin, remove_dot_segments(ref_path), rest)
}

# An absolute path without its "." and ".." segments (RFC 3986 section 5.2.4); ".." never climbs
# above the root, and a path ending in a dot segment keeps its closing "/".
remove_dot_segments <- function(path) {
  if (!grepl("(^|/)[.][.]?(/|$)", path)) return(path)
  kept <- character(0)
  for (segment in strsplit(path, "/", fixed = TRUE)[[1L]][-1L]) {
    if (segment == "..") {
      kept <- kept[-length(kept)]
    } else if (segment != ".") {
      kept <- c(kept, segment)
    }
  }
  closing <- grepl("/([.][.]?)?$", path) && length(kept) > 0L
  paste0("/", paste(kept, collapse = "/"), if (closing) "/" else "")
}
