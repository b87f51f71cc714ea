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
# end it early on the server's side.
check_credentials <- function(user, password, call = sys.call(-1)) {
  check_string(user, "user", call)
  check_string(password, "password", call)
  if (grepl(":", user, fixed = TRUE)) {
    arg_stop("user", "`user` must not contain \":\" (it separates the user from the password)",
             call)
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
#' is answered once: a server that refuses the answer leaves its 401 as the response. A body from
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
