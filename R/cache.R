# A private HTTP cache (RFC 9111) for GET and HEAD: entries in a directory, one file each, written
# beside their final name and renamed into place, so that a reader never sees half an entry.

#' Cache responses on disk
#'
#' Keeps the responses to `GET` and `HEAD` requests in the directory `path` (made when missing,
#' readable by the user only) and uses them again, as a private cache does (RFC 9111):
#'
#' * A stored response that is still fresh is returned without a request. Its freshness comes from
#'   `Cache-Control: max-age` (`s-maxage` is for shared caches and ignored), else from `Expires`
#'   against `Date`; its age counts from when it was received, plus any `Age` the server gave.
#' * A stale one with a validator is revalidated: the request carries `If-None-Match` (its
#'   `ETag`) or `If-Modified-Since` (its `Last-Modified`), and a `304 Not Modified` answer
#'   refreshes the stored entry (its header fields are updated by the 304's) and returns it.
#'   `Cache-Control: no-cache` stores a response that is revalidated every time.
#' * A response is stored only when it has a freshness lifetime or a validator, its status is
#'   200, 203, 204, 300, 301, 308, 404, 405, 410, 414 or 501, neither the request nor the response
#'   says `no-store`, it has no `Vary: *`, and, for a request with an `Authorization` field, the
#'   response says `public`. `private` responses are stored (this cache is private).
#' * `Vary`: an entry serves only requests whose fields named in it have the same values. A request
#'   with a cookie jar ([mv_cookies()]) keeps no response that varies with `Cookie`.
#'
#' The secret header fields of a response (such as `Set-Cookie`) are never written to the
#' directory; a response served from it has none. The cache serves [mv_perform()] for responses
#' read into memory: a request with `download`, a stream, [mv_perform_parallel()] and every other
#' method bypass it. Each response says
#' how the cache took part in `resp$cache`: `"hit"` (served without a request), `"revalidated"`
#' (a 304 confirmed the stored response), `"stored"` (a response from the server, now stored) or
#' `"miss"` (from the server, not stored).
#'
#' @param req A request made by [mv_request()].
#' @param path The cache directory.
#' @return The changed request.
#' @examples
#' dir <- file.path(tempdir(), "http-cache")
#' req <- mv_request("https://example.org/data.json") |> mv_cache(dir)
#' req
#' @export
mv_cache <- function(req, path) {
  check_request(req)
  check_string(path, "path")
  req$cache <- list(path = path.expand(path))
  req
}

cache_methods <- c("GET", "HEAD")
cache_storable_statuses <- c(200L, 203L, 204L, 300L, 301L, 308L, 404L, 405L, 410L, 414L, 501L)

# The directives of Cache-Control fields as a named character vector (lower-case names; "" for a
# directive without a value).
cache_control <- function(value) {
  if (length(value) == 0L || is.na(value)) return(stats::setNames(character(0), character(0)))
  parts <- trimws(strsplit(value, ",", fixed = TRUE)[[1L]])
  parts <- parts[nzchar(parts)]
  eq <- regexpr("=", parts, fixed = TRUE)
  names <- tolower(ifelse(eq > 0L, substring(parts, 1L, eq - 1L), parts))
  values <- ifelse(eq > 0L, gsub('^"|"$', "", substring(parts, eq + 1L)), "")
  stats::setNames(trimws(values), trimws(names))
}

# Every value of the fields called name, joined with ", " as one field (RFC 9110 section 5.3).
fields_joined <- function(fields, name) {
  values <- unname(fields[tolower(names(fields)) == tolower(name)])
  if (length(values) == 0L) NA_character_ else paste(values, collapse = ", ")
}

# Seconds the response stays fresh after it was made; 0 when nothing says.
cache_lifetime <- function(headers, now) {
  cc <- cache_control(fields_joined(headers, "Cache-Control"))
  if ("max-age" %in% names(cc)) {
    age <- suppressWarnings(as.numeric(cc[["max-age"]]))
    return(if (is.na(age) || age < 0) 0 else age)
  }
  expires <- http_date_parse(fields_joined(headers, "Expires"), now)
  if (is.na(expires)) return(0)
  date <- http_date_parse(fields_joined(headers, "Date"), now)
  if (is.na(date)) date <- now
  max(0, as.numeric(difftime(expires, date, units = "secs")))
}

# RFC 9111 section 4.2.3: the age when received (the larger of Date's distance and Age), plus the
# time since.
cache_age <- function(entry, now) {
  date <- http_date_parse(fields_joined(entry$headers, "Date"), now)
  apparent <- if (is.na(date)) 0 else max(0, entry$received - as.numeric(date))
  given <- suppressWarnings(as.numeric(fields_joined(entry$headers, "Age")))
  max(apparent, if (is.na(given)) 0 else given) + (as.numeric(now) - entry$received)
}

cache_key_file <- function(dir, method, url) {
  key <- tempfile("key")
  on.exit(unlink(key))
  writeLines(paste(method, url), key, useBytes = TRUE)
  file.path(dir, paste0(unname(tools::md5sum(key)), ".rds"))
}

cache_read <- function(file) {
  if (!file.exists(file)) return(NULL)
  # A damaged or foreign file is treated as no entry; the next store replaces it.
  entry <- tryCatch(readRDS(file), error = function(e) NULL)
  if (!is.list(entry) || !identical(entry$format, 1L)) NULL else entry
}

cache_write <- function(file, entry) {
  dir <- dirname(file)
  if (!dir.exists(dir)) dir.create(dir, recursive = TRUE, mode = "0700")
  part <- tempfile(".part-", tmpdir = dir)
  on.exit(unlink(part))
  saveRDS(entry, part)
  Sys.chmod(part, "0600")
  file.rename(part, file)
}

# The request fields named by the entry's Vary, as the request sends them.
vary_values <- function(req_headers, vary) {
  vapply(vary, function(name) fields_joined(req_headers, name), "")
}

# The fields the library's result list has, as opposed to those a response object adds to it.
response_added_fields <- c("request_url", "secret_params", "secret_headers", "download", "sealed",
                           "attempts", "cache")

# What is kept of a response: its result list without the secret fields, the trace or the stream,
# and what freshness and Vary need.
cache_entry <- function(resp, req_headers, received) {
  headers <- mv_resp_headers(resp)
  result <- unclass(resp)
  result <- result[setdiff(names(result), response_added_fields)]
  result$headers <- headers[!.Call(C_mv_is_secret_header, names(headers), NULL)]
  result["trace"] <- list(NULL)
  result["stream"] <- list(NULL)
  vary <- fields_joined(headers, "Vary")
  vary <- if (is.na(vary)) character(0) else tolower(trimws(strsplit(vary, ",")[[1L]]))
  list(format = 1L, result = result, headers = result$headers, received = received,
       vary = vary, vary_values = vary_values(req_headers, vary))
}

cache_storable <- function(resp, req_headers, method, jar = FALSE) {
  headers <- mv_resp_headers(resp)
  response_cc <- cache_control(fields_joined(headers, "Cache-Control"))
  request_cc <- cache_control(fields_joined(req_headers, "Cache-Control"))
  vary <- fields_joined(headers, "Vary")
  has_validator <- !is.na(fields_joined(headers, "ETag")) ||
    !is.na(fields_joined(headers, "Last-Modified"))
  authorized <- !is.na(fields_joined(req_headers, "Authorization"))
  method %in% cache_methods && resp$status %in% cache_storable_statuses &&
    !("no-store" %in% names(response_cc)) && !("no-store" %in% names(request_cc)) &&
    !(!is.na(vary) && grepl("*", vary, fixed = TRUE)) &&
    # The Cookie field of a request with a jar is the library's, unseen here: a response that
    # varies with it cannot be matched to the next request.
    !(jar && !is.na(vary) && grepl("(^|[ ,])cookie($|[ ,])", tolower(vary))) &&
    (!authorized || "public" %in% names(response_cc)) &&
    (has_validator || cache_lifetime(headers, Sys.time()) > 0)
}

# perform(req) makes the request (with its retries) and returns the response; the cache answers
# from its entry, revalidates it, or stores what comes back.
cache_perform <- function(req, perform) {
  r <- unclass(req)
  real <- unseal(r)
  method <- r$method %||% (if (is.null(r$body_kind)) "GET" else "POST")
  if (!(method %in% cache_methods) || !is.null(r$body_kind)) {
    return(cache_mark(perform(req), "miss"))
  }
  url <- real$url %||% r$url
  req_headers <- real$headers %||% r$headers
  file <- cache_key_file(r$cache$path, method, url)
  entry <- cache_read(file)
  now <- Sys.time()
  if (!is.null(entry) && !identical(unname(vary_values(req_headers, entry$vary)),
                                    unname(entry$vary_values))) {
    entry <- NULL
  }
  request_cc <- cache_control(fields_joined(req_headers, "Cache-Control"))
  if (!is.null(entry)) {
    response_cc <- cache_control(fields_joined(entry$headers, "Cache-Control"))
    fresh <- cache_age(entry, now) < cache_lifetime(entry$headers, now)
    if (fresh && !("no-cache" %in% names(response_cc)) && !("no-cache" %in% names(request_cc))) {
      return(cache_served(entry, req, "hit"))
    }
    etag <- fields_joined(entry$headers, "ETag")
    modified <- fields_joined(entry$headers, "Last-Modified")
    conditional <- c("If-None-Match" = etag, "If-Modified-Since" = modified)
    conditional <- conditional[!is.na(conditional)]
    if (length(conditional) > 0L) {
      resp <- perform(do.call(mv_headers, c(list(req), as.list(conditional))))
      if (resp$status == 304L) {
        # The stored response, with the fields the 304 sends anew (RFC 9111 section 4.3.4).
        sent <- mv_resp_headers(resp)
        fresh_fields <- sent[!.Call(C_mv_is_secret_header, names(sent), NULL)]
        kept <- entry$headers[!(tolower(names(entry$headers)) %in% tolower(names(fresh_fields)))]
        entry$headers <- c(kept, fresh_fields)
        entry$result$headers <- entry$headers
        entry$received <- as.numeric(Sys.time())
        cache_write(file, entry)
        served <- cache_served(entry, req, "revalidated")
        served$attempts <- resp$attempts
        return(served)
      }
      return(cache_store(resp, req_headers, method, file, !is.null(r$cookies)))
    }
  }
  cache_store(perform(req), req_headers, method, file, !is.null(r$cookies))
}

cache_store <- function(resp, req_headers, method, file, jar) {
  if (!cache_storable(resp, req_headers, method, jar)) return(cache_mark(resp, "miss"))
  cache_write(file, cache_entry(resp, req_headers, as.numeric(Sys.time())))
  cache_mark(resp, "stored")
}

cache_served <- function(entry, req, how) {
  resp <- as_response(entry$result, req)
  resp$attempts <- 0L
  cache_mark(resp, how)
}

cache_mark <- function(resp, how) {
  resp$cache <- how
  resp
}
