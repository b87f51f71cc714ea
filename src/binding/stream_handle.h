// Stream handles: external pointers tagged mv_stream over a ResponseStream, whose protected value
// is the pool handle of the request, so the pool handle outlives every stream made from it.
#pragma once

#include "binding/r_api.h"
#include "engine/records.h"

namespace mv::binding {

// Moves resp->stream into a new stream handle protecting pool_handle (argument 12 of C_mv_perform
// exactly as passed) and returns the handle; R_NilValue when resp holds no stream. The pointer is
// made with a null address and its finalizer registered before the stream moves in, so an R
// allocation failure on the way leaves the stream in resp, for response_free to destroy.
SEXP stream_handle_take(Response* resp, SEXP pool_handle);

// The finalizer (registered with on-exit TRUE): clears the handle, then destroys the stream.
void stream_finalizer(SEXP handle);

}  // namespace mv::binding
