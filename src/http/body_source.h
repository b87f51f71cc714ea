// BodySource: a request body produced piece by piece (a host function, a file), which both
// protocols send the same way: HTTP/1.1 in the chunked coding, HTTP/2 in DATA frames.
#pragma once

#include <cstdint>

#include "core/deadline.h"
#include "core/error.h"

namespace mv {

// Yields the next piece (valid until the next call); a piece of length 0 ends the body; a non-zero
// result ends the request with the message it recorded.
using BodyReadFn = ErrorCode (*)(void* state, const uint8_t** out_data, uint64_t* out_len,
                                 const Deadline* deadline, ErrorInfo* err);
// Called exactly once when the engine is done with the body.
using BodyReleaseFn = void (*)(void* state);

// A streamed request body: the Request's three body slots. Borrowed; the engine calls
// body_read only while sending the body and body_release once, when it is done with the body.
struct BodySource {
  BodyReadFn body_read;
  BodyReleaseFn body_release;
  void* body_state;
};

// True when the source has a body_read slot, that is, the body is streamed.
bool body_source_streamed(const BodySource* source);

}  // namespace mv
