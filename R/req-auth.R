# Authentication. A request carries one scheme at a time: each builder replaces what an earlier
# one set. Basic and Bearer are an Authorization field kept in the sealed store, like any secret
# header; Digest is answered by the library, which needs the password itself, so the pair lives in
# the sealed store under "digest" and only the scheme's name is visible (req$auth). Authorization
# is a secret header name, so the library leaves it out after a redirect to another origin, and
# drops the Digest credentials at the same point.

# The request without any scheme's credentials: no Authorization field, no Digest pair.
auth_cleared <- function(req) {
  headers <- sealed_field(req, "headers")
  headers <- headers[tolower(names(headers)) != "authorization"]
  req$auth <- NULL
  seal_request(req, headers = headers, digest = NULL)
}

auth_with_header <- function(req, scheme, value) {
  req <- auth_cleared(req)
  headers <- c(sealed_field(req, "headers"), Authorization = value)
  req$auth <- scheme
  seal_request(req, headers = headers)
}

# user and password as sent: UTF-8 (RFC 7617 section 2.1), with the user free of ":", which would
# end it early on the server's side, and of control characters.
check_credentials <- function(user, password, call = sys.call(-1)) {
  check_string(user, "user", call)
  check_string(password, "password", call)
  if (grepl(":", user, fixed = TRUE)) {
    arg_stop("user", "`user` must not contain \":\" (it separates the user from the password)",
             call)
  }
  # RFC 7617 section 2 and RFC 7616 section 3.4: no control characters in the user name.
  if (grepl("[[:cntrl:]]", user)) {
    arg_stop("user", "`user` must not contain control characters", call)
  }
}

#' Authenticate a request
#'
#' `mv_auth_basic()` sends the user and password in an `Authorization: Basic` field (RFC 7617),
#' `mv_auth_bearer()` sends a token as `Authorization: Bearer` (RFC 6750), and `mv_auth_digest()`
#' answers a server's HTTP Digest challenge (RFC 7616: SHA-256 or MD5, `qop=auth`, and their
#' `-sess` forms). A request carries one scheme; a later call replaces an earlier one, and an
#' `Authorization` header set with [mv_headers()].
#'
#' Credentials never appear when the request is printed or inspected: the field sent is redacted
#' like every secret header, and a Digest password is kept only in the request's sealed store
#' (print shows `auth digest`). They are sent only to the origin of the request's URL: after a
#' redirect to another origin (scheme, host or port) none of them is sent, and a Digest challenge
#' is answered only by that origin.
#'
#' With Digest the first request goes without credentials; when the server answers 401 with a
#' `WWW-Authenticate: Digest` challenge, the request is sent once more with the answer, on the same
#' connection when the server keeps it open, and that second response is the result. A challenge
#' is answered once for each URL of the redirect chain: a server that refuses the answer leaves
#' its 401 as the response. A body from
#' a file or a function is not sent twice, so such a request gets the server's 401.
#'
#' A URL with credentials in it (`https://user:password@host/`) is refused; give them to
#' `mv_auth_basic()` instead.
#'
#' @param req A request from [mv_request()].
#' @param user,password Single strings; `user` must not contain `":"`.
#' @param token A single string, sent as it is.
#' @return The changed request.
#' @examples
#' req <- mv_request("https://example.org/private") |>
#'   mv_auth_basic("ann", "not-shown")
#' req
#'
#' mv_request("https://example.org/api") |>
#'   mv_auth_bearer("not-shown-either")
#'
#' mv_request("https://example.org/digest") |>
#'   mv_auth_digest("ann", "not-shown")
#' @export
mv_auth_basic <- function(req, user, password) {
  check_request(req)
  check_credentials(user, password)
  pair <- charToRaw(enc2utf8(paste0(user, ":", password)))
  auth_with_header(req, "basic", paste("Basic", jsonlite::base64_enc(pair)))
}

#' @rdname mv_auth_basic
#' @export
mv_auth_bearer <- function(req, token) {
  check_request(req)
  check_string(token, "token")
  if (!nzchar(token) || grepl("[\r\n]", token)) {
    arg_error("token", "a non-empty string without line breaks")
  }
  auth_with_header(req, "bearer", paste("Bearer", enc2utf8(token)))
}

#' @rdname mv_auth_basic
#' @export
mv_auth_digest <- function(req, user, password) {
  check_request(req)
  check_credentials(user, password)
  req <- auth_cleared(req)
  req$auth <- "digest"
  seal_request(req, digest = enc2utf8(c(user, password)))
}

#' Sign each request just before it is sent
#'
#' `mv_auth_sign()` adds a signing step for schemes that hash the request itself, such as AWS
#' Signature Version 4: `fun` is called with the request as it will be sent and returns header
#' fields to add (a named character vector, or `NULL` for none). A header it returns replaces one
#' of the same name, compared case-insensitively.
#'
#' `fun` receives a list of `method`, `url` (with its query, secrets included), `headers` (a
#' named character vector of the fields set on the request, `Content-Type` included) and
#' `body_sha256`, the lowercase hex SHA-256 of the body (of the empty body when there is none;
#' `NA` for a body from a file or a function, which is not read ahead: such schemes then sign an
#' unsigned payload). It runs before every attempt, so a retry is signed afresh with the time of
#' its own sending. It sees the first hop only: the fields it returns are sent to the request's
#' URL and to redirects within its origin, and like all credentials dropped on a redirect to
#' another origin (name them with [mv_secrets()] when they are not `Authorization`).
#'
#' @param req A request from [mv_request()].
#' @param fun A function of one argument, the list described above.
#' @return The changed request.
#' @examples
#' # A toy signature over the method, URL and body hash.
#' sign <- function(r) c("X-Signature" = paste(r$method, r$url, r$body_sha256))
#' req <- mv_request("https://example.org/upload") |>
#'   mv_body_raw(charToRaw("hello")) |>
#'   mv_auth_sign(sign)
#' req
#' @export
mv_auth_sign <- function(req, fun) {
  check_request(req)
  if (!is.function(fun)) arg_error("fun", "a function")
  req$sign <- fun
  req
}

# The request with what its signing function returns added to the headers it sends; the request
# itself when it has none.
sign_request <- function(req) {
  fun <- .subset2(req, "sign")
  if (is.null(fun)) return(req)
  kind <- .subset2(req, "body_kind")
  streamed <- !is.null(kind) && kind %in% c("file", "function")
  body <- sealed_field(req, "body")
  signing <- list(
    method = request_method(req),
    url = sealed_field(req, "url"),
    headers = request_headers(req, sealed_field(req, "headers")),
    body_sha256 = if (streamed) NA_character_ else .Call(C_mv_sha256_hex, body %||% raw(0))
  )
  added <- fun(signing)
  if (is.null(added) || length(added) == 0L) return(req)
  nms <- names(added)
  if (!is.character(added) || anyNA(added) || is.null(nms) || anyNA(nms) || any(!nzchar(nms))) {
    arg_stop("fun", paste("the signing function must return NULL or a named character vector",
                          "of header values without NA"), call("mv_auth_sign"))
  }
  headers <- sealed_field(req, "headers")
  headers <- headers[!(tolower(names(headers)) %in% tolower(nms))]
  seal_request(req, headers = c(headers, added))
}
