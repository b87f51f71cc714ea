// Request validation and request bodies: the checks on the caller's method and header fields that
// run before any connection, and the sending of a raw or streamed body after an HTTP/1.1 head.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "engine/records.h"
#include "net/byte_stream.h"
#include "net/deadline.h"

namespace mv {

// A streamed request body: the Request's three BodySource slots. Borrowed; the engine calls
// body_read only while sending the body and body_release once, when it is done with the body.
struct BodySource {
  BodyReadFn body_read;
  BodyReleaseFn body_release;
  void* body_state;
};

// The request's BodySource (all slots null for a null request).
BodySource body_source_from_request(const Request* request);
// True when the source has a body_read slot, that is, the body is streamed.
bool body_source_streamed(const BodySource* source);

// Checks the caller's fields in two passes (framing fields first, then names and values) and then
// the method (null means "GET"), which must be an RFC 7230 token for every protocol, so that a CR
// or LF can never reach the request line or :method. 0, or mv_http_parse_error with a message,
// phase "none". streamed: the request has a BodySource.
ErrorCode request_validate(const Request* request, int32_t streamed, ErrorInfo* err);

// Sends the serialized head in head (filled by request_head_write) and then the body over an
// HTTP/1.1 connection: a raw body of body_len bytes travels in the head's write when the head
// buffer already has room for it, else in a second write; a streamed source (body_read set) is
// sent in the chunked coding, one piece at a time, ending with the last chunk and an empty
// trailer section. head may gain the raw body's bytes. out_bytes_sent (may be null) receives the
// head and body data bytes written, without chunk framing, also on failure.
// 0; the code a failed write recorded (mv_io_error when it recorded none); the code of a failed
// body_read with its own message; mv_memory_error "out of memory" when the body could not join the
// head. The connection must not be reused after a failure.
ErrorCode request_send_body(ByteStream* conn, ByteBuffer* head, const uint8_t* body,
                            uint64_t body_len, const BodySource* source, Deadline deadline,
                            ErrorInfo* err, uint64_t* out_bytes_sent);

}  // namespace mv
