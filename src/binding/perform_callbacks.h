// The two user callbacks of C_mv_perform: the body callback, which receives the response body
// piece by piece (a BodySink), and the request body function, which produces the request body
// piece by piece (a BodySource). Both call R only through guarded_r_call.
#pragma once

#include "binding/conditions.h"
#include "binding/r_api.h"
#include "core/buffer.h"
#include "core/deadline.h"
#include "http/body_sink.h"

namespace mv::binding {

// Lives in the frame of C_mv_perform for one call.
struct BodyCallbackState {
  SEXP r_callback;
  RCallGuard guard;  // token protected by the routine for the call
  int32_t stopped;   // the callback returned FALSE
};

// Fills a sink with only a write slot that calls the R callback with each piece.
void callback_sink_init(BodySink* sink, BodyCallbackState* state);

// A heap record (counted_calloc), because a streamed response can keep the body source after the
// routine has returned.
struct BodyFunctionState {
  SEXP pair;           // list(body function, continuation token); protected and preserved
  RCallGuard guard;    // its token is element 2 of pair
  ByteBuffer piece;    // copy of the current piece
  int32_t released;    // the engine released the body source
  int32_t free_on_release;  // the routine is done with the record; the release frees it
};

// The BodySource slots over a BodyFunctionState.
ErrorCode body_function_read(void* state, const uint8_t** out_data, uint64_t* out_len,
                             const Deadline* deadline, ErrorInfo* err);
void body_function_release(void* state);

}  // namespace mv::binding
