#' What this build of the library can do
#'
#' The TLS backend and its trust source, the TLS features the backend supports (the options of
#' [mv_tls()] it can honour), the content codings decoded, IPv6 support and the HTTP versions
#' spoken. See [morvel_tls] for what each TLS capability means.
#'
#' @return A named list: `tls_backend`, `trust`, `tls_available`, `revocation_default`,
#'   `tls_capabilities` (a character vector), `compression`, `ipv6`, `http`. `compression` names
#'   the content codings decoded, in one string: "gzip, deflate", followed by ", br" and ", zstd"
#'   when the build found libbrotli and libzstd (configure says which, and the Debian packages
#'   that add the others). Requests offer all of them but deflate in `Accept-Encoding`, since
#'   servers disagree on what deflate means.
#' @examples
#' mv_build_info()$tls_capabilities
#' @export
mv_build_info <- function() {
  .Call(C_mv_build_info)
}
