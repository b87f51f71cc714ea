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
// Starts the body over from its first byte, so that a redirect or a new connection can send it
// again; the next body_read yields the first piece. A non-zero result ends the request with the
// message it recorded (a file that can no longer be read, say).
using BodyRewindFn = ErrorCode (*)(void* state, ErrorInfo* err);

// A streamed request body: the Request's three body slots. Borrowed; the engine calls
// body_read only while sending the body and body_release once, when it is done with the body.
struct BodySource {
  BodyReadFn body_read;
  BodyReleaseFn body_release;
  void* body_state;
  BodyRewindFn body_rewind;  // null: the body can be sent once only
  int32_t body_sized;        // non-zero: exactly body_size bytes follow, and say so on the wire
  uint64_t body_size;
};

// True when the source has a body_read slot, that is, the body is streamed.
bool body_source_streamed(const BodySource* source);
// True when a streamed source can start over (its body_rewind slot is set).
bool body_source_rewindable(const BodySource* source);
// True when a streamed source knows its length in advance.
bool body_source_sized(const BodySource* source);

}  // namespace mv
