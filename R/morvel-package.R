# Help pages that belong to no single function: the package overview, TLS, and the condition
# classes. TLS error messages of the library end in "(see ?morvel_tls)", so that topic must keep
# its name.

#' morvel: HTTP requests through the package's own native stack
#'
#' @description
#' morvel makes HTTP/1.1 and HTTP/2 requests from R through a native library with its own URL
#' handling, proxies, TLS, connection pool and content decoding. One deadline bounds every wait
#' of a request and interrupts are honoured; failures are classed R conditions; secrets (query
#' parameters such as `access_token`, headers such as `Authorization`) are redacted wherever a
#' URL or header is shown.
#'
#' @section Building and sending a request:
#' A request is built with [mv_request()] and the builders on its help page, which compose with
#' the pipe: `mv_url_query()`, `mv_method()`, `mv_headers()`, the body builders
#' (`mv_body_json()`, `mv_body_form()`, `mv_body_file()`, ...), limits (`mv_timeout()`,
#' `mv_redirects()`, `mv_max_response_bytes()`), `mv_proxy()`, `mv_tls()`, `mv_http_version()`,
#' `mv_secrets()`, `mv_trace()` and `mv_pool()`. Nothing is sent until [mv_perform()], which
#' returns an `mv_response`; [mv_error_on_status()] and [mv_retry()] change what it does with
#' error statuses and transient failures.
#'
#' @section Reading a response:
#' [mv_resp_status()] and its companions read the status, headers, trailers and body (raw, text or
#' JSON), the final URL, the HTTP version, the TLS facts, the phase timings and the trace;
#' `plot()` of a response draws its timings. Large bodies can be written to a file
#' (`mv_perform(req, download = path)`) or read piece by piece from a stream
#' ([mv_stream_open()]), which also carries server-sent events ([mv_sse_next()]).
#'
#' @section Connections, TLS and errors:
#' Requests reuse connections through a pool ([mv_pool_new()], [mv_default_pool()]).
#' [morvel_tls] describes certificate verification, trust, pins and the TLS backend of this
#' build ([mv_build_info()]); [morvel_conditions] lists the condition classes and how to catch
#' them. The vignette `vignette("morvel", package = "morvel")` walks through all of it.
#'
#' @examples
#' # Requests are built offline and sent only by mv_perform(); printing one never shows a secret.
#' mv_request("https://example.org/api?access_token=not-shown") |>
#'   mv_headers(Accept = "application/json") |>
#'   mv_timeout(10) |>
#'   mv_retry(max_tries = 3)
#' @md
#' @useDynLib morvel, .registration = TRUE
"_PACKAGE"

#' TLS in morvel: backends, verification, trust, pins and versions
#'
#' @description
#' Every `https` request is encrypted and its server certificate is verified unless the request
#' says otherwise. Which TLS features are available depends on the TLS backend the library was
#' built with; a request that asks for something the backend cannot do is refused with an
#' `mv_tls_unsupported_error` condition before anything is sent. It is never served with weaker
#' settings instead.
#'
#' @section Backends:
#' [mv_build_info()] tells which backend this build uses, where it trusts certificates from and
#' which of the options of [mv_tls()] it can honour:
#'
#' | build | `tls_backend` | `trust` | `tls_capabilities` |
#' |---|---|---|---|
#' | Linux | `"openssl"` | `"OpenSSL system defaults"` | `"pins"`, `"tls13"`, `"ca_file"`, `"ca_extra"`, `"client_cert"` |
#' | Windows | `"schannel"` | `"Windows Certificate Store"` | `"revocation"` |
#'
#' On Linux, OpenSSL's system defaults are the certificate store the system's OpenSSL is
#' configured with (on Debian, the `ca-certificates` bundle). On Windows the Schannel backend
#' speaks TLS 1.2 only, and refuses `pins`, `min_version = "1.3"`, `ca_file` and `ca_extra`.
#'
#' @section Verification:
#' By default the server's certificate chain must lead to a trusted root and allow server
#' authentication, the certificate must be valid for the host (RFC 6125 matching against its
#' subject alternative names), and it must name the host in a subject alternative name: a host
#' given as an IP address needs an IP address entry, a host name at least one DNS name entry (a
#' certificate that names its host only in the subject common name is refused). Failures are
#' `mv_tls_certificate_error` (chain, expiry, trust) or `mv_tls_hostname_error` (the name), in
#' phase `"tls"`; `native_source` and `native_code` give the backend's own verdict (OpenSSL's
#' verification error number on Linux; on Windows the status of the CryptoAPI chain or SSL
#' policy check, such as `0x800B0109`, an untrusted root).
#'
#' Weak certificates are refused as the system's own policy would refuse them: on Linux, a key
#' or a signature digest below OpenSSL's configured security level (level 2 on Debian: RSA keys
#' under 2048 bits, SHA-1 signatures) is an `mv_tls_certificate_error` whose message names the
#' reason and the level; on Windows the chain is built under the system's strong-signature
#' policy.
#'
#' A body that ends only when the connection closes (no `Content-Length`, not chunked) is
#' complete over TLS only when the server ended the session with a TLS close_notify. A plain
#' TCP close instead could be an attacker cutting the response short (RFC 9112 section 9.8), so
#' it fails with `mv_io_error` saying the body may be truncated, and a download is not
#' committed. Bodies framed by a length or the chunked coding keep their own completeness
#' checks, and a missing close_notify after such a body is harmless.
#'
#' Only `mv_verify(req, FALSE)` turns all of this off (then any certificate is accepted, which
#' is meant for test servers); no other option weakens it: `ca_file`, `ca_extra` and `pins`
#' change what is trusted, never whether the certificate is checked. Pins with `verify = FALSE`
#' are refused: a pin is checked in addition to verification, never instead of it.
#'
#' @section Options of mv_tls():
#' \describe{
#'   \item{`ca_file`}{A PEM bundle of CA certificates that *replaces* the system trust: only
#'     chains to these roots are accepted. A file that cannot be read fails the request with
#'     `mv_tls_error` naming the file. A relative path is taken relative to the working
#'     directory when the request starts, and a bundle that is replaced or rewritten is read
#'     again: trust never outlives a change to the file.}
#'   \item{`ca_extra`}{A PEM bundle of CA certificates trusted *in addition* to the system trust
#'     (an internal CA, say).}
#'   \item{`pins`}{Public-key pins of the server's leaf certificate, each `"sha256//"` followed
#'     by the base64 of the SHA-256 digest of the certificate's DER SubjectPublicKeyInfo. Several
#'     pins may be given (the current key and its successor, for instance); the connection is
#'     accepted when any one matches, after the certificate has been verified. No match is an
#'     `mv_tls_pin_error`; a pin of another form is refused before any connection.}
#'   \item{`min_version`}{The lowest TLS version accepted: `"1.2"` (the default; TLS 1.2 and
#'     1.3 are offered) or `"1.3"` (TLS 1.3 only).}
#'   \item{`revocation`}{`TRUE` asks the backend to check whether the certificates of the chain
#'     have been revoked. Schannel (Windows) can: every certificate but the root is checked, and
#'     one whose status cannot be learned (no revocation source, or none that answers) fails
#'     too. The OpenSSL backend of this build has no CRL or OCSP source, so
#'     `revocation = TRUE` is refused rather than failing every chain.}
#'   \item{`resume`}{`TRUE` (the default) lets a new connection resume the TLS session of an
#'     earlier one (TLS 1.3 session tickets, TLS 1.2 session IDs and tickets), which saves the
#'     server's certificate and key exchange work. Sessions are kept by the request's connection
#'     pool (the default pool when the request names none) and offered only to connections that
#'     the pool could have reused as well: the same host, port and proxy, the same verification,
#'     trust, pins, minimum version and ALPN offer; a session is never offered by another pool.
#'     A TLS 1.3 ticket is offered once. [mv_pool_clear()] forgets them. A resumed connection is
#'     verified exactly as a new one is, against the request's own trust and pins. `FALSE` makes
#'     every connection of the request a full handshake: its sessions are neither offered nor
#'     kept. The Schannel backend (Windows) resumes through Schannel's own session cache: the
#'     connections that the pool could have reused share one set of Schannel credentials, and
#'     `FALSE` gives each connection its own with Schannel's reconnects turned off.}
#'   \item{`client_cert`, `client_key`, `key_password`}{A client certificate for servers that ask
#'     for one (mutual TLS): `client_cert` a PEM file with the certificate and any intermediate
#'     certificates after it, `client_key` its PEM private key (`NULL` when the key is in the
#'     certificate's file), `key_password` the key's passphrase when it is encrypted. The files are
#'     read for each new connection; one that cannot be read, a key that needs a passphrase not
#'     given or given wrong, and a key that does not match the certificate fail the request with
#'     `mv_tls_error` naming the file, and a passphrase is never asked for on the console. The
#'     passphrase is kept out of every display of the request, traces and messages. Connections
#'     are pooled by certificate and key, so a connection never serves a request meant to present
#'     another certificate or none. A server that asks for a certificate the request does not
#'     have usually answers with an error status (nginx: 400). The Schannel backend (Windows)
#'     refuses `client_cert` for now (`"client_cert"` is absent from
#'     `mv_build_info()$tls_capabilities`).}
#' }
#' [mv_tls()] checks the options against the backend when it is called, so a refused option
#' fails at once, and the library checks them again when it connects.
#'
#' The pin of a certificate in a PEM file can be computed with the openssl command line:
#'
#' ```
#' openssl x509 -in cert.pem -pubkey -noout |
#'   openssl pkey -pubin -outform der |
#'   openssl dgst -sha256 -binary |
#'   openssl enc -base64
#' ```
#'
#' and is then written as `paste0("sha256//", pin)`.
#'
#' @section What a response tells about TLS:
#' [mv_resp_tls()] gives, for a response that came over TLS, the negotiated `version`
#' (`"TLSv1.2"` or `"TLSv1.3"`), the `cipher` suite, `trust` (the name of the backend that
#' verified the certificate), `alpn`, the protocol the server chose, and `resumed`, whether the
#' connection's handshake resumed an earlier session (see `resume` above). HTTP/2 over TLS is
#' negotiated by ALPN (RFC 7301): the library offers `"h2"` and `"http/1.1"` unless
#' `mv_http_version(req, "off")` limits it to HTTP/1.1, and [mv_resp_version()] says which was
#' spoken.
#'
#' @examples
#' mv_build_info()[c("tls_backend", "trust", "tls_capabilities")]
#'
#' # Options are checked when they are set; nothing is sent here.
#' if (all(c("pins", "tls13") %in% mv_build_info()$tls_capabilities)) {
#'   req <- mv_request("https://example.org/") |>
#'     mv_tls(min_version = "1.3",
#'            pins = c("sha256//CXiKnkeDgBu6162yV6Zcn0y243c8nMd/ldea6cy8GRQ=",
#'                     "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="))
#'   print(req)
#' }
#'
#' # A pin without verification is refused.
#' tryCatch(
#'   mv_request("https://example.org/") |> mv_verify(FALSE) |> mv_tls(pins = "sha256//AAAA"),
#'   mv_tls_unsupported_error = function(e) conditionMessage(e)
#' )
#' @name morvel_tls
#' @md
NULL

#' Conditions signalled by morvel
#'
#' @description
#' Every failure of a request is an R error condition with a class chain, so a handler can be as
#' broad or as narrow as it needs: `mv_error` catches every failure of a request,
#' `mv_tls_error` every TLS failure, `mv_tls_hostname_error` only certificates for the wrong
#' host. `morvel_error` catches these and the argument errors of the package's functions too.
#'
#' @section Classes:
#' Each condition's classes are its own class, its parent's class where it has one, then
#' `"mv_error"`, `"morvel_error"`, `"error"` and `"condition"`. The `code` field holds the
#' number.
#'
#' | code | class | parent | retryable | raised when |
#' |---|---|---|---|---|
#' | 1 | `mv_memory_error` | | no | an allocation failed |
#' | 2 | `mv_overflow_error` | | no | a size computation overflowed, or the request headers passed their size limit |
#' | 3 | `mv_dns_error` | | yes | a host name did not resolve |
#' | 4 | `mv_connect_error` | | yes | no connection could be opened; a required HTTP/2 connection was not negotiated |
#' | 5 | `mv_timeout_error` | | yes | a time limit of [mv_timeout()] expired; the message names it |
#' | 6 | `mv_tls_error` | | no | TLS setup, encryption or decryption failed |
#' | 7 | `mv_tls_certificate_error` | `mv_tls_error` | no | the server certificate failed verification |
#' | 8 | `mv_tls_hostname_error` | `mv_tls_error` | no | the certificate is not valid for the host |
#' | 9 | `mv_tls_handshake_error` | `mv_tls_error` | no | the TLS handshake failed |
#' | 10 | `mv_tls_pin_error` | `mv_tls_error` | no | no public-key pin matched |
#' | 11 | `mv_tls_unsupported_error` | `mv_tls_error` | no | a TLS option is not supported by the backend (see [morvel_tls]) |
#' | 12 | `mv_http_parse_error` | | no | a message broke the rules of HTTP (received, or about to be sent) |
#' | 13 | `mv_url_error` | | no | a URL is not usable |
#' | 14 | `mv_proxy_error` | | no | the proxy failed or refused |
#' | 15 | `mv_proxy_auth_error` | `mv_proxy_error` | no | the proxy demands authentication (407) |
#' | 16 | `mv_redirect_error` | | no | a redirect was refused (a loop, HTTPS to HTTP) |
#' | 17 | `mv_too_many_redirects` | `mv_redirect_error` | no | the redirect limit was reached |
#' | 18 | `mv_body_limit_error` | | no | a body passed its size limit or decompression-ratio limit |
#' | 19 | `mv_body_decode_error` | | no | a compressed body could not be decoded |
#' | 20 | `mv_body_not_replayable` | | no | a redirect would have to send a streamed request body again |
#' | 21 | `mv_http_status_error` | | no | the parent of the two status errors below |
#' | 22 | `mv_http_client_error` | `mv_http_status_error` | no | a 4xx status, with [mv_error_on_status()] or [mv_check_status()] |
#' | 23 | `mv_http_server_error` | `mv_http_status_error` | no | a 5xx status, likewise |
#' | 24 | `mv_cancelled_error` | | no | the operation was cancelled, or a callback stopped or failed |
#' | 25 | `mv_interrupted_error` | `mv_cancelled_error` | no | the user interrupted R during the request |
#' | 26 | `mv_fork_error` | | no | a connection or stream was used in a forked child process |
#' | 27 | `mv_io_error` | | yes | a socket, file or stream operation failed |
#'
#' "Retryable" is the library's verdict on the failure itself: the four retryable classes are
#' transient failures of the network. [mv_retry()] adds its own rules on top (a request that
#' may already have reached the server is retried only when its method is idempotent).
#'
#' @section Argument errors:
#' A function given an argument it cannot use (a `total` that is not a positive number, a
#' request that is not one) signals, before anything is sent, a condition of classes
#' `"mv_argument_error"`, `"morvel_error"`, `"error"` and `"condition"`. Its message names the
#' function and the argument, as in "mv_timeout(): `total` must be a single number >= 0.001";
#' [conditionCall()] gives the call as it was written, and the fields `fn` and `arg` hold the
#' function's name and the argument's. They are not `mv_error` conditions, so a handler for
#' failed requests does not hide a mistake in the code, and [mv_retry()] never retries them.
#'
#' @section Fields:
#' \describe{
#'   \item{`message`}{What failed, in one line (what [conditionMessage()] returns).}
#'   \item{`code`}{The integer code of the table above.}
#'   \item{`phase`}{Where in the request the failure happened: `"dns"` (resolving the host),
#'     `"connect"` (opening the TCP connection or a proxy tunnel), `"tls"` (the handshake and
#'     certificate checks), `"write"` (sending the request), `"ttfb"` (waiting for the response
#'     head), `"read"` (reading the body), `"decode"` (decoding a compressed body), or `"none"`
#'     (before any of these, or not tied to one).}
#'   \item{`url`}{The URL of the request, with secret query parameters and credentials
#'     redacted; `NULL` when the failure concerns no URL.}
#'   \item{`native_source`, `native_code`}{The lower layer that reported the failure (such as
#'     `"openssl"` or `"nghttp2"`) and its own status number; `NULL` and `0` when there is
#'     none.}
#' }
#' Status errors (codes 22 and 23) have `phase` `"none"`, `native_source` `""` and
#' `native_code` `0`, and add `status`, `method` and `response`, the whole response, whose
#' headers and body can still be read. A condition that [mv_retry()] signals again after its
#' last attempt also has `attempts`.
#'
#' @section Catching conditions:
#' Handlers of [tryCatch()] and [withCallingHandlers()] are matched by class, in the order
#' given, so the narrow classes come first:
#'
#' ```
#' tryCatch(
#'   mv_perform(req),
#'   mv_tls_error = function(e) message("TLS failed: ", conditionMessage(e)),
#'   mv_timeout_error = function(e) message("too slow, in phase ", e$phase),
#'   mv_http_status_error = function(e) message("status ", e$status),
#'   mv_error = function(e) message("request failed: ", conditionMessage(e))
#' )
#' ```
#'
#' An interrupt (Ctrl-C, Esc) during a request stops it and is signalled as
#' `mv_interrupted_error`; a handler for `mv_error` therefore also catches interrupts, so prefer
#' narrower classes where an interrupt should stop the whole computation.
#'
#' @examples
#' # A mistake in an argument, caught by its class.
#' e <- tryCatch(mv_request("https://example.org/") |> mv_timeout(-1),
#'               mv_argument_error = function(e) e)
#' conditionMessage(e)
#' conditionCall(e)
#'
#' # A port on the local machine where nothing listens: a connect failure.
#' e <- tryCatch(mv_perform(mv_request("http://127.0.0.1:1/") |> mv_timeout(5)),
#'               mv_error = function(e) e)
#' class(e)
#' e$phase
#' @name morvel_conditions
#' @md
NULL
