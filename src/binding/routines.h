// The .Call routines the package's R code reaches as morvel:::C_mv_<name>. Every argument and
// result is an R object; argument errors are plain R errors.
#pragma once

#include "binding/r_api.h"

extern "C" {

// Error codes and their condition classes.
SEXP C_mv_condition_classes(SEXP code);
SEXP C_mv_error_codes(void);
SEXP C_mv_code_retryable(SEXP code);

// Secret names and redaction.
SEXP C_mv_redact_url(SEXP x, SEXP extra);
SEXP C_mv_sha256_hex(SEXP bytes);
SEXP C_mv_redact_form(SEXP x, SEXP extra);
SEXP C_mv_is_secret_header(SEXP names, SEXP extra);
SEXP C_mv_is_secret_param(SEXP names, SEXP extra);

// URLs by the library's parser (see url_parts.h). parse gives the named list scheme, user,
// password, host, port, path, query, fragment, or list(ok = FALSE, text = why the URL is not
// usable); build and path_append give list(ok, text), text the URL or the reason; encode
// percent-encodes each element as data.
SEXP C_mv_url_parse(SEXP url);
SEXP C_mv_url_build(SEXP scheme, SEXP user, SEXP password, SEXP host, SEXP port, SEXP path,
                    SEXP query_names, SEXP query_values, SEXP fragment);
SEXP C_mv_url_encode(SEXP x);
SEXP C_mv_url_path_append(SEXP url, SEXP segments);

// One HTTP request: 22 positional arguments, an 18-element result list.
SEXP C_mv_perform(SEXP method, SEXP url, SEXP header_names, SEXP header_values, SEXP body,
                  SEXP timeout_ms, SEXP max_redirects, SEXP verify, SEXP max_body_bytes,
                  SEXP user_agent, SEXP decompress, SEXP pool, SEXP download_path,
                  SEXP body_callback, SEXP proxy, SEXP tls, SEXP trace, SEXP secret_names,
                  SEXP http_version, SEXP stream, SEXP body_function, SEXP stream_timeout_ms);
// The same request as one named list whose names are the 22 argument names above; an absent
// field takes the engine's default, an unknown name or a clearly wrong shape is an R error naming
// the field. The same result list.
SEXP C_mv_perform_request(SEXP request);
// A request object (`mv_request`) as that named list: the pool handle, the download path
// (expanded, or NULL), stream (TRUE or FALSE), the stream read time in seconds (or NULL), the
// body callback and the body reader (functions or NULL) are what the object does not hold.
SEXP C_mv_call_args(SEXP req, SEXP pool_handle, SEXP download, SEXP stream, SEXP stream_timeout,
                    SEXP body_callback, SEXP body_function);
// mv_perform(req) in one call for a request with no retries and a body in memory, default_pool
// (the session's `mv_pool`, or NULL) standing in for a request without a pool: the response
// object, with attempts 1. NULL for every other request, and when the pool is not usable.
SEXP C_mv_perform_simple(SEXP req, SEXP default_pool);
// The response object of a result list and the request it answers, and a sealed store.
SEXP C_mv_as_response(SEXP result, SEXP req, SEXP download, SEXP attempts);
SEXP C_mv_seal(SEXP value);
// Many such requests at once, at most max_active running: on_done(i, result) is called as each
// ends, with its result list or its condition, and answers NULL, FALSE (end the batch) or
// list(delay = seconds, request = a named list) to run it again after the delay. delays, NULL or
// one number per request, holds each request back that many seconds. NULL.
SEXP C_mv_perform_parallel(SEXP requests, SEXP max_active, SEXP on_done, SEXP delays);
// Requests that run across calls, for promises: add queues one (a named list as above) and
// returns its id; run moves them all within at most wait_ms and returns list(ids, results,
// pending) of those that ended, each result a result list or a condition; pending counts the
// requests still running.
SEXP C_mv_async_add(SEXP request);
SEXP C_mv_async_run(SEXP wait_ms);
SEXP C_mv_async_pending(void);

// The idempotent request methods (those a failed request may be sent again with), as a character
// vector.
SEXP C_mv_idempotent_methods(void);

// Streamed response bodies.
SEXP C_mv_stream_read(SEXP handle, SEXP max_bytes, SEXP url, SEXP wait_ms);
SEXP C_mv_stream_abort(SEXP handle);
SEXP C_mv_stream_trailers(SEXP handle);

// The accounting of response bodies held outside R's heap, as a named numeric vector:
// outstanding_bytes (held by body vectors not yet collected), threshold_bytes (where the next
// request makes R collect) and collections (how many times it has).
SEXP C_mv_body_memory(void);

// The session's last request (which 0L) or its response (1L), NULL when there is none; begin
// records a request with no response yet, end its response. NULL.
SEXP C_mv_last_exchange(SEXP which);
SEXP C_mv_last_exchange_begin(SEXP req);
SEXP C_mv_last_exchange_end(SEXP resp);
// The head the request (a named list as above) would send first, as a raw vector: the request
// line, the fields and the empty line, built without a connection. Raises the conditions a
// perform would raise before connecting.
SEXP C_mv_dry_run(SEXP request);

// Connection pools and build information.
SEXP C_mv_pool_new(SEXP max_idle, SEXP max_per_host, SEXP idle_timeout_ms, SEXP keepalive_time_ms,
                   SEXP keepalive_timeout_ms);
SEXP C_mv_pool_valid(SEXP handle);
SEXP C_mv_pool_stats(SEXP handle);
SEXP C_mv_pool_config(SEXP handle);
SEXP C_mv_pool_clear(SEXP handle);
SEXP C_mv_build_info(void);

// Cookie jars. new reads the cookies.txt file at path (NULL: none; native encoding) and returns
// the handle; it raises mv_io_error when the file exists but cannot be read. list gives the live cookies as a list of columns: domain,
// host_only, path, secure, http_only, expires (seconds since 1970, NA for session cookies), name,
// value. valid says whether the handle still holds a jar.
SEXP C_mv_cookie_jar_new(SEXP path);
SEXP C_mv_cookie_jar_valid(SEXP handle);
SEXP C_mv_cookie_jar_list(SEXP handle);

// The TLS backend and a check of TLS options against what it can do.
SEXP C_mv_tls_backend(void);
SEXP C_mv_tls_check(SEXP tls, SEXP verify);

}
