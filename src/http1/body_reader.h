// Moving an HTTP/1.1 response body from its connection to its sink. The BodyReader knows the
// framing (length, chunked, until close) and reads the connection in pieces that start at 16 KiB
// and grow while the data keeps coming faster than they take it in; the BodyPipe
// knows what becomes of the bytes (size limit, content decoding, the sink, the trailers). HTTP/2
// bodies use the BodyPipe alone.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/deadline.h"
#include "core/error.h"
#include "http/body_pipe.h"
#include "http/content_decoder.h"
#include "http/header_list.h"
#include "http1/chunked.h"
#include "http1/response_head.h"
#include "net/byte_stream.h"

namespace mv {

// The first read of a body, and all of a small one.
constexpr uint64_t kBodyReadBytes = 16384;
// The largest a read grows to: each read that fills the buffer doubles it, so a large body moves
// in few system calls and large pieces through the pipe, and a small answer never costs more.
constexpr uint64_t kBodyReadMostBytes = 1048576;

struct BodyReader {
  BodyFraming framing;
  ChunkedDecoder chunked;  // set up only in chunked mode
  int32_t chunked_active;
  ByteBuffer pending;      // body bytes that came with the head and are not used yet
  uint8_t* read_buffer;    // owned; each piece is read and decoded in place
  uint64_t read_capacity;  // its size: kBodyReadBytes, doubled up to kBodyReadMostBytes
  int32_t done;
};

// Sets the reader up with a copy of framing and the n body bytes that arrived with the head.
// 0 or mv_memory_error ("out of memory", phase "read"); on failure nothing is held.
ErrorCode body_reader_init(BodyReader* r, const BodyFraming* framing, const uint8_t* initial,
                           uint64_t n, ErrorInfo* err);
// One piece: from pending, else one read of the stream. 0 on progress or at the end (done set).
ErrorCode body_reader_step(BodyReader* r, ByteStream* stream, BodyPipe* pipe, Deadline deadline,
                           ErrorInfo* err);
void body_reader_free(BodyReader* r);
// The whole body under one deadline, then body_pipe_finish.
ErrorCode body_read_all(ByteStream* stream, const BodyFraming* framing, BodyPipe* pipe,
                        const uint8_t* initial, uint64_t n, Deadline deadline, ErrorInfo* err);
// One step of a streamed body; finishes the pipe when the body has just ended.
ErrorCode body_read_some(BodyReader* r, ByteStream* stream, BodyPipe* pipe, Deadline deadline,
                         ErrorInfo* err);

// The verdict for an HTTP/1.1 connection after an exchange that ended with code. Callers pass
// framing instead of ok when the pipe counted surplus bytes.
ReuseVerdict connection_verdict(ErrorCode code, const BodyFraming* framing,
                                const HeaderList* headers, int32_t minor_version);

}  // namespace mv
