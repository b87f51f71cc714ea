// Moving an HTTP/1.1 response body from its connection to its sink. The BodyReader knows the
// framing (length, chunked, until close) and reads the connection in 16 KiB pieces; the BodyPipe
// knows what becomes of the bytes (size limit, content decoding, the sink, the trailers). HTTP/2
// bodies use the BodyPipe alone.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "engine/body_sink.h"
#include "http1/chunked.h"
#include "http1/content_decoder.h"
#include "http1/header_list.h"
#include "http1/response_head.h"
#include "net/byte_stream.h"
#include "net/deadline.h"

namespace mv {

struct BodyPipe {
  BodySink* sink;          // borrowed
  ContentDecoder decoder;  // used only when decoding
  int32_t decoding;
  ByteBuffer scratch;      // decoder output for one delivery; set up only when decoding
  uint64_t wire_bytes;     // taken from the connection for this body, chunk framing included
  uint64_t surplus;        // received beyond the end of the message
  uint64_t limit;          // largest body that may reach the sink; 0 = no limit
  HeaderList trailers;     // bounded; the trailer fields of a chunked body once complete
};

constexpr uint64_t kBodyReadBytes = 16384;

struct BodyReader {
  BodyFraming framing;
  ChunkedDecoder chunked;  // set up only in chunked mode
  int32_t chunked_active;
  ByteBuffer pending;      // body bytes that came with the head and are not used yet
  uint8_t* read_buffer;    // kBodyReadBytes, owned; each piece is read and decoded in place
  int32_t done;
};

// Why a finished connection may or may not be kept; only ok lets it be pooled.
enum class ReuseVerdict : int32_t {
  ok = 0,
  body_incomplete = 1,
  cancelled = 2,
  framing = 3,
  close_framed = 4,
  connection_close = 5,
  redirect_body = 6,
  tls_error = 7,
};

// Sets the pipe up over sink. Unless no_decode, the response's Content-Encoding chooses a decoder;
// when one is used, the Content-Encoding and Content-Length fields are removed from headers so that
// they describe the decoded body. 0, mv_body_decode_error (stacked or unsupported encoding, phase
// "decode") or mv_memory_error. The pipe must be freed with body_pipe_free in every case.
ErrorCode body_pipe_init(BodyPipe* pipe, BodySink* sink, HeaderList* headers, bool no_decode,
                         uint64_t limit, ErrorInfo* err);
// Decodes (when decoding) and hands n bytes to the sink under the limit.
ErrorCode body_pipe_deliver(BodyPipe* pipe, const uint8_t* bytes, uint64_t n, ErrorInfo* err);
// Ends the body: flushes the decoder and reports a compressed stream cut short.
ErrorCode body_pipe_finish(BodyPipe* pipe, ErrorInfo* err);
void body_pipe_free(BodyPipe* pipe);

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
