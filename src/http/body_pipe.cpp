#include "http/body_pipe.h"

#include <cinttypes>
#include <cstring>

#include "core/alloc.h"

namespace mv {

namespace {

constexpr uint64_t kScratchBytes = 65536;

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
  if (!buffer_init(&pipe->scratch, kScratchBytes, 0)) {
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
  if (pipe->decoding) {
    buffer_clear(&pipe->scratch);
    ErrorCode rc = decoder_feed(&pipe->decoder, bytes, n, &pipe->scratch, err);
    if (rc == mv_memory_error) {
      error_set(err, mv_memory_error, Phase::decode, "out of memory");
      return rc;
    }
    if (rc != mv_ok && rc != mv_wouldblock) return rc;
    return sink_write(pipe->sink, pipe->scratch.data, pipe->scratch.length, err);
  }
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
  buffer_clear(&pipe->scratch);
  ErrorCode rc = decoder_feed(&pipe->decoder, nullptr, 0, &pipe->scratch, err);
  if (rc == mv_memory_error) {
    error_set(err, mv_memory_error, Phase::decode, "out of memory");
    return rc;
  }
  if (rc != mv_ok && rc != mv_wouldblock) return rc;
  return sink_write(pipe->sink, pipe->scratch.data, pipe->scratch.length, err);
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
