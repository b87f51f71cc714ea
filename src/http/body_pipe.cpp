#include "http/body_pipe.h"

#include <cinttypes>
#include <cstring>

#include "core/alloc.h"

namespace mv {

namespace {

constexpr uint64_t kScratchBytes = 65536;
// A sink that is not a memory buffer gets decoded bytes through scratch, in the output of at most
// this many compressed bytes at a time, so that a piece which decodes to many times its size never
// has all of that held at once.
constexpr uint64_t kScratchInputBytes = 65536;

ErrorCode decode_failed(ErrorCode rc, ErrorInfo* err) {
  if (rc == mv_memory_error) error_set(err, mv_memory_error, Phase::decode, "out of memory");
  return rc;
}

// Decodes n bytes, or the end of the body when bytes is null, into the sink. A memory sink's
// buffer takes the decoded bytes directly, with no copy; on failure it keeps none of them, as the
// sink takes nothing from a failed piece.
ErrorCode decode_into_sink(BodyPipe* pipe, const uint8_t* bytes, uint64_t n, ErrorInfo* err) {
  ByteBuffer* direct = memory_sink_buffer(pipe->sink);
  if (direct != nullptr) {
    uint64_t before = direct->length;
    ErrorCode rc = decoder_feed(&pipe->decoder, bytes, n, direct, err);
    if (rc != mv_ok && rc != mv_wouldblock) {
      direct->length = before;
      return decode_failed(rc, err);
    }
    pipe->sink->delivered += direct->length - before;
    return mv_ok;
  }
  uint64_t at = 0;
  do {
    uint64_t slice = n - at < kScratchInputBytes ? n - at : kScratchInputBytes;
    buffer_clear(&pipe->scratch);
    ErrorCode rc = decoder_feed(&pipe->decoder, bytes != nullptr ? bytes + at : nullptr, slice,
                                &pipe->scratch, err);
    if (rc != mv_ok && rc != mv_wouldblock) return decode_failed(rc, err);
    rc = sink_write(pipe->sink, pipe->scratch.data, pipe->scratch.length, err);
    if (rc != mv_ok) return rc;
    at += slice;
  } while (at < n);
  return mv_ok;
}

}  // namespace

ErrorCode body_pipe_init(BodyPipe* pipe, BodySink* sink, HeaderList* headers, bool no_decode,
                         uint64_t limit, ErrorInfo* err) {
  std::memset(pipe, 0, sizeof *pipe);
  pipe->sink = sink;
  pipe->limit = limit;
  header_list_init_bounded(&pipe->trailers);
  // A raw body keeps its Content-Encoding and Content-Length: they describe what is delivered.
  if (no_decode) return mv_ok;
  if (header_list_count(headers, "Content-Encoding") > 1) {
    error_set(err, mv_body_decode_error, Phase::decode,
              "repeated Content-Encoding fields (a stacked encoding) are not supported");
    return mv_body_decode_error;
  }
  const char* coding = header_list_get(headers, "Content-Encoding");
  ContentEncoding kind = content_encoding_kind(coding);
  if (kind == ContentEncoding::identity) return mv_ok;
  if (kind == ContentEncoding::unsupported) {
    error_set(err, mv_body_decode_error, Phase::decode, "unsupported Content-Encoding: %s", coding);
    return mv_body_decode_error;
  }
  ErrorCode rc = decoder_init(&pipe->decoder, kind, limit, kDefaultMaxDecodeRatio);
  if (rc != mv_ok) {
    decoder_free(&pipe->decoder);
    error_set(err, mv_memory_error, Phase::decode, "out of memory");
    return mv_memory_error;
  }
  if (!buffer_init(&pipe->scratch, memory_sink_buffer(sink) != nullptr ? 0 : kScratchBytes, 0)) {
    decoder_free(&pipe->decoder);
    error_set(err, mv_memory_error, Phase::decode, "out of memory");
    return mv_memory_error;
  }
  pipe->decoding = 1;
  header_list_remove(headers, "Content-Encoding");
  header_list_remove(headers, "Content-Length");
  return mv_ok;
}

ErrorCode body_pipe_deliver(BodyPipe* pipe, const uint8_t* bytes, uint64_t n, ErrorInfo* err) {
  if (n == 0) return mv_ok;
  if (pipe->decoding) return decode_into_sink(pipe, bytes, n, err);
  uint64_t delivered = pipe->sink != nullptr ? pipe->sink->delivered : 0;
  uint64_t total = 0;
  if (pipe->limit != 0 && (!safe_add(delivered, n, &total) || total > pipe->limit)) {
    error_set(err, mv_body_limit_error, Phase::read,
              "response body exceeds the configured limit of %llu bytes (set another with "
              "mv_max_response_bytes())",
              static_cast<unsigned long long>(pipe->limit));
    return mv_body_limit_error;
  }
  return sink_write(pipe->sink, bytes, n, err);
}

ErrorCode body_pipe_finish(BodyPipe* pipe, ErrorInfo* err) {
  if (!pipe->decoding) return mv_ok;
  return decode_into_sink(pipe, nullptr, 0, err);
}

void body_pipe_free(BodyPipe* pipe) {
  if (pipe == nullptr) return;
  header_list_free(&pipe->trailers);
  if (pipe->decoding) {
    decoder_free(&pipe->decoder);
    buffer_free(&pipe->scratch);
    pipe->decoding = 0;
  }
}

}  // namespace mv
