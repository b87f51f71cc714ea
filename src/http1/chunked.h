// ChunkedDecoder: removes the chunked transfer coding from body bytes in place and collects the
// trailer section after the last chunk into a bounded header list (RFC 9112 section 7.1).
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "http/header_list.h"
#include "http1/wire_parser.h"

namespace mv {

// A trailer section is held whole until it is complete, up to this many bytes: the limits of a
// response head.
constexpr uint64_t kTrailerLimitBytes = kReceivedHeadLimitBytes;
// The most trailer lines a section may have.
constexpr uint64_t kTrailerMaxLines = kReceivedMaxFields;

struct ChunkedDecoder {
  WireChunkedState* state;  // owned; the chunk grammar's position, which stops at the trailers
  uint64_t surplus;         // bytes after the end of the trailer section, once it is complete
  int32_t in_trailer;       // set once the last chunk has been seen
  ByteBuffer trailer_bytes; // the trailer section as received so far (limit kTrailerLimitBytes)
  uint64_t last_len;        // length of trailer_bytes at the previous incomplete parse
  uint64_t dropped;         // bytes that did not fit into trailer_bytes
  HeaderList trailers;      // bounded; the trailer fields once the section is complete
};

// Sets the decoder up for one body. 0 or mv_memory_error (nothing is then held).
ErrorCode chunked_init(ChunkedDecoder* d);

// Decodes the next *inout_len bytes of the body in place: afterwards the first *inout_len bytes
// are chunk data, to be delivered also when the result is mv_wouldblock or 0. Results: 0 when the
// message is complete (trailers parsed, surplus set); mv_wouldblock when more bytes are needed;
// mv_http_parse_error (phase "read") for bad chunk syntax ("malformed chunked encoding"), framing
// abuse ("the chunked framing exceeds the 100 KiB overhead limit") or a bad trailer section,
// among them "the chunked trailer section exceeds the 256 KiB limit" and "the chunked trailer
// section has more than 1000 fields"; mv_memory_error. Not to be called again after a result
// other than mv_wouldblock.
ErrorCode chunked_decode(ChunkedDecoder* d, uint8_t* bytes, uint64_t* inout_len, ErrorInfo* err);

// Frees state, trailer_bytes and trailers. Null and a zeroed record are accepted.
void chunked_free(ChunkedDecoder* d);

}  // namespace mv
