// The HTTP/1.1 request body on the wire: a raw body after the head, or a streamed one in the
// chunked coding (RFC 9112 section 7.1).
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/deadline.h"
#include "core/error.h"
#include "http/body_source.h"
#include "net/byte_stream.h"

namespace mv {

// Sends the serialized head in head (filled by request_head_write) and then the body over an
// HTTP/1.1 connection: a raw body of body_len bytes travels in the head's write when the head
// buffer already has room for it, else in a second write; a streamed source (body_read set) is
// sent in the chunked coding, one piece at a time, ending with the last chunk and an empty
// trailer section, unless it is sized: then its pieces go as they are and must add up to exactly
// body_size bytes (mv_io_error naming the difference otherwise). head may gain the raw body's bytes. out_bytes_sent (may be null) receives the
// head and body data bytes written, without chunk framing, also on failure. out_reached (may be
// null) becomes true once the connection took any byte of the request: after a failure with it
// false, nothing of the request can have reached the server, so it may be sent again elsewhere.
// 0; the code a failed write recorded (mv_io_error when it recorded none); the code of a failed
// body_read with its own message; mv_memory_error "out of memory" when the body could not join the
// head. The connection must not be reused after a failure.
ErrorCode request_send_body(ByteStream* conn, ByteBuffer* head, const uint8_t* body,
                            uint64_t body_len, const BodySource* source, Deadline deadline,
                            ErrorInfo* err, uint64_t* out_bytes_sent,
                            bool* out_reached = nullptr);

}  // namespace mv
