// The response object of the R layer (an `mv_response`), made from a result list and the request
// it answers, and the sealed stores that keep what was sent and received out of every display.
#pragma once

#include "binding/r_api.h"

namespace mv::binding {

// A function of no arguments, of class "mv_sealed", that returns value: str(), dput() and
// printing show the function, never the value.
SEXP sealed_store(SEXP value);

// result (a result list of the perform routines) with what printing and the accessors need from
// req: its URL as given (request_url) and its secret names (secret_params, secret_headers, only
// when set), then download when it is not NULL, the header fields as received in a sealed store
// (sealed), the headers field redacted by the library's secret names and req's, and attempts when
// it is not NULL; of class "mv_response". result itself is not changed.
SEXP response_object(SEXP result, SEXP req, SEXP download, SEXP attempts);

}  // namespace mv::binding
