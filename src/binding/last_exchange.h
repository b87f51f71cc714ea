// The session's last request and the response it received, kept for mv_last_request() and
// mv_last_response(). The one-call perform records them here, where it costs two stores; the R
// paths record them through the routines below.
#pragma once

#include "binding/r_api.h"

namespace mv::binding {

// Records req as the last request, with no response yet. Allocates on its first call (an R error
// when memory runs out), never after.
void last_exchange_begin(SEXP req);
// Records resp (or R_NilValue) as the response of the last request.
void last_exchange_end(SEXP resp);

}  // namespace mv::binding
