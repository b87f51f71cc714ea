// BodyPipe: the response body on its way from either protocol's reader to the sink, decoded
// (gzip, deflate) when the response asks for it and held to the response body limit. The HTTP/1.1
// chunked trailers are kept here because they end the body.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "http/body_sink.h"
#include "http/content_decoder.h"
#include "http/header_list.h"

namespace mv {

struct BodyPipe {
  BodySink* sink;          // borrowed
  ContentDecoder decoder;  // used only when decoding
  int32_t decoding;
  ByteBuffer scratch;      // decoder output on its way to a sink that is not a memory buffer
  uint64_t wire_bytes;     // taken from the connection for this body, chunk framing included
  uint64_t surplus;        // received beyond the end of the message
  uint64_t limit;          // largest body that may reach the sink; 0 = no limit
  HeaderList trailers;     // bounded; the trailer fields of a chunked body once complete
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

}  // namespace mv
