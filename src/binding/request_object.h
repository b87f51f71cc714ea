// A request object of the R layer (an `mv_request` list) turned into a field vector without a
// round of R code: every perform runs through here, and done in R it cost about as much as the
// request itself on a kept-alive connection.
#pragma once

#include "binding/r_api.h"

namespace mv::binding {

// What a request object does not say itself: where the body goes and how it is read.
struct RequestExtras {
  SEXP pool_handle;     // the handle of the request's pool, or of the session's default pool
  SEXP download_path;   // a path already expanded, or NULL
  bool stream;          // leave the body on the connection for the stream reads
  SEXP stream_timeout;  // seconds for each wait of a stream read, or NULL for the default
  SEXP body_callback;   // a function, or NULL
  SEXP body_function;   // the request body's reader (files and functions), or NULL
};

// The field vector of req (an `mv_request` list, unclassed or not), with names, so that it is also
// the named list C_mv_perform_request takes. The same rules as the R layer: the method defaults to
// POST with a body and GET without; the body's Content-Type joins the headers unless one is set;
// times go from seconds to milliseconds (an infinite total time is none, an infinite connect or
// idle time no limit); a request without a size limit has none for a download, a stream or a
// body callback. Raises an R error naming the field for a field whose shape is wrong.
SEXP request_fields_from_object(SEXP req, const RequestExtras* extras);

// Reads element name of list, or R_NilValue. hint is where it usually is: found there, no other
// name is compared.
SEXP list_element(SEXP list, const char* name, R_xlen_t hint);

// A field a builder adds to a request (cache, throttle, cookies, ...), or R_NilValue: in a request
// of mv_request()'s layout only the added fields are searched, any other list whole.
SEXP request_added_element(SEXP req, const char* name);

// The fields of mv_request()'s own list that the one-call path looks at.
enum class RequestField { retry, body_kind, pool };
SEXP request_own_element(SEXP req, RequestField which);

}  // namespace mv::binding
