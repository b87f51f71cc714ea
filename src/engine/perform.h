// The request engine's entry point: one request from a URL to a filled Response.
#pragma once

#include "core/error.h"
#include "engine/records.h"

namespace mv {

// Runs the request (redirects included) under one deadline. Clears err first. On success the
// caller owns resp and must call response_free; on failure resp holds nothing that needs freeing
// and err says what failed (when no step recorded a code: "out of memory" for mv_memory_error,
// else "request failed", phase "none"). request and opts may be null (the defaults apply); they
// are borrowed for the call only.
ErrorCode perform_request(Response* resp, const char* url, const Request* request,
                          const RequestOptions* opts, ErrorInfo* err);

}  // namespace mv
