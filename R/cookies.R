# Cookie jars. The jar lives in the library, behind a handle, so that every hop of a redirect
# chain, and every request of a parallel batch that shares it, reads and stores the same cookies;
# R sees them only through mv_cookies_get().

#' Cookies
#'
#' `mv_cookie_jar()` makes a cookie jar, and `mv_cookies()` makes a request use it: every hop of
#' the request, redirects included, sends the jar's cookies for its URL and keeps the cookies its
#' response sets, so a login that sets a session cookie and redirects works as in a browser.
#' Requests that share a jar share its cookies, also when they run together in
#' [mv_perform_parallel()]. `mv_cookies_get()` lists what a jar holds.
#'
#' The jar follows RFC 6265: a cookie without a `Domain` goes back to its host only; one with a
#' `Domain` also to that domain's subdomains, and is refused when that domain is not the host's
#' own or one of its parents, or is a public suffix (`com`, `co.uk`, `github.io`: the whole
#' Public Suffix List through libpsl when the build has it, as Linux builds do when libpsl-dev is
#' installed; otherwise every top-level domain and a list of the common suffixes below them). `Path`, `Expires` and `Max-Age` (which wins over `Expires`; 0 or
#' less deletes the cookie) are honoured. A `Secure` cookie is only accepted from, and only sent
#' over, https, and a cookie from http cannot replace a `Secure` one. `HttpOnly` is kept and shown
#' but changes nothing here, as there is no script to hide cookies from. A jar holds at most 50
#' cookies per domain and 3000 in all, dropping the least recently used; a cookie's name and
#' value together are at most 4096 bytes.
#'
#' With a `path`, the jar starts with the cookies of that file, when it exists, and writes them
#' all back after every request that changed them: to a new file beside it that only its owner
#' may read, which then replaces the old one in one step, so that a crash never leaves a partial
#' file. The format is the Netscape `cookies.txt` format that curl (`--cookie-jar`), httr and
#' browser export tools use; session cookies are written with expiry 0, as curl writes them, and
#' lines of the file that are not cookies are skipped. A file that exists but cannot be read is an
#' `mv_io_error`, and so is a failed write: the request that changed the jar then fails, rather
#' than lose the session silently. The file is not locked: two R sessions that keep one file each
#' write their own jar over it, and the last write wins.
#'
#' A request's own `Cookie` header (from [mv_headers()]) is sent first, followed by the jar's
#' cookies in the same field. Cookie values are never shown when a jar, a request or a response
#' is printed; `mv_cookies_get()` is the way to read them.
#'
#' A jar, like a pool, does not outlive its R session: one read back with [readRDS()] is no
#' longer usable, and a request that names it is refused (an `mv_argument_error`). Make a new
#' jar from the same file instead.
#'
#' @param path `NULL` (the default) for a jar in memory only, or the path of a `cookies.txt` file
#'   to read at the start and keep up to date.
#' @return `mv_cookie_jar()`: an object of class `mv_cookie_jar`.
#' @examples
#' jar <- mv_cookie_jar()
#' jar
#' req <- mv_request("https://example.org/login") |> mv_cookies(jar)
#' req
#' mv_cookies_get(jar)
#'
#' # A jar kept in a file starts with the file's cookies.
#' path <- tempfile(fileext = ".txt")
#' writeLines(c("# Netscape HTTP Cookie File",
#'              ".example.org\tTRUE\t/\tTRUE\t0\tsession\tnot-shown"), path)
#' jar <- mv_cookie_jar(path)
#' jar
#' mv_cookies_get(jar)[c("domain", "name", "secure")]
#' @export
mv_cookie_jar <- function(path = NULL) {
  if (!is.null(path)) {
    check_string(path, "path")
    path <- path.expand(path)
    # Found now rather than at the first save, which would fail a request.
    if (!dir.exists(dirname(path))) {
      arg_stop("path", sprintf("`path` is in a directory that does not exist: %s", dirname(path)),
               sys.call())
    }
  }
  handle <- .Call(C_mv_cookie_jar_new, path)
  structure(list(handle = handle, path = path), class = "mv_cookie_jar")
}

#' @rdname mv_cookie_jar
#' @param req A request made by [mv_request()].
#' @param jar A cookie jar made by `mv_cookie_jar()`.
#' @return `mv_cookies()`: the request, using the jar.
#' @export
mv_cookies <- function(req, jar) {
  check_request(req)
  check_cookie_jar(jar, "jar")
  if (!cookie_jar_usable(jar)) {
    arg_stop("jar", sprintf("`jar` is %s; make a new one with mv_cookie_jar()",
                            pool_unusable_text), sys.call())
  }
  req$cookies <- jar
  req
}

#' @rdname mv_cookie_jar
#' @return `mv_cookies_get()`: a data frame with one row per cookie that has not expired, and
#'   columns `domain`, `host_only` (sent to that host only, not its subdomains), `path`,
#'   `secure`, `http_only`, `expires` (a `POSIXct` time, `NA` for a session cookie), `name` and
#'   `value`.
#' @export
mv_cookies_get <- function(jar) {
  check_cookie_jar(jar, "jar")
  if (!cookie_jar_usable(jar)) {
    arg_stop("jar", sprintf("`jar` is %s; make a new one with mv_cookie_jar()",
                            pool_unusable_text), sys.call())
  }
  columns <- .Call(C_mv_cookie_jar_list, jar$handle)
  columns$expires <- as.POSIXct(columns$expires, origin = "1970-01-01", tz = "UTC")
  as.data.frame(columns, stringsAsFactors = FALSE)
}

#' @export
print.mv_cookie_jar <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}

# Names, scopes and flags, never values.
#' @export
format.mv_cookie_jar <- function(x, ...) {
  where <- if (is.null(x$path)) "in memory" else paste("kept in", x$path)
  if (!cookie_jar_usable(x)) {
    return(paste0("<mv_cookie_jar> ", pool_unusable_text))
  }
  cookies <- .Call(C_mv_cookie_jar_list, x$handle)
  n <- length(cookies$name)
  lines <- sprintf("<mv_cookie_jar> %d cookie%s, %s", n, if (n == 1L) "" else "s", where)
  if (n > 0L) {
    # A leading dot marks a cookie that subdomains get too, as cookies.txt writes it.
    scope <- paste0(ifelse(cookies$host_only, "", "."), cookies$domain, cookies$path)
    expires <- format(as.POSIXct(cookies$expires, origin = "1970-01-01", tz = "UTC"),
                      "expires %Y-%m-%d %H:%M:%S UTC")
    flags <- paste0(ifelse(cookies$secure, "; Secure", ""), ifelse(cookies$http_only, "; HttpOnly", ""),
                    "; ", ifelse(is.na(cookies$expires), "session cookie", expires))
    lines <- c(lines, sprintf("  %s %s=<redacted>%s", scope, cookies$name, flags))
  }
  lines
}

check_cookie_jar <- function(jar, arg = "jar", call = sys.call(-1)) {
  if (!inherits(jar, "mv_cookie_jar")) arg_error(arg, "a cookie jar made by mv_cookie_jar()", call)
}

cookie_jar_usable <- function(jar) isTRUE(.Call(C_mv_cookie_jar_valid, .subset2(jar, "handle")))
