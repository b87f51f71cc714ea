#include "http/body_sink.h"

#include "core/alloc.h"

namespace mv {

namespace {

ErrorCode memory_sink_write(BodySink* sink, const uint8_t* bytes, uint64_t n, ErrorInfo* err) {
  if (!buffer_append(static_cast<ByteBuffer*>(sink->ctx), bytes, n)) {
    error_set(err, mv_memory_error, Phase::read, "out of memory buffering the response body");
    return mv_memory_error;
  }
  return mv_ok;
}

}  // namespace

ErrorCode sink_write(BodySink* sink, const uint8_t* bytes, uint64_t n, ErrorInfo* err) {
  if (sink == nullptr || n == 0 || sink->write == nullptr) return mv_ok;
  ErrorCode rc = sink->write(sink, bytes, n, err);
  // A failed write does not count: delivered is what the sink actually took.
  if (rc == mv_ok) sink->delivered += n;
  return rc;
}

void memory_sink_init(BodySink* sink, ByteBuffer* buf) {
  if (sink == nullptr) return;
  sink->write = memory_sink_write;
  sink->finish = nullptr;
  sink->abort = nullptr;
  sink->destroy = nullptr;
  sink->ctx = buf;
  sink->delivered = 0;
  sink->stopped = 0;
}

ByteBuffer* memory_sink_buffer(BodySink* sink) {
  if (sink == nullptr || sink->write != memory_sink_write) return nullptr;
  return static_cast<ByteBuffer*>(sink->ctx);
}

ErrorCode sink_finish(BodySink* sink, ErrorInfo* err) {
  if (sink == nullptr || sink->finish == nullptr) return mv_ok;
  return sink->finish(sink, err);
}

void sink_abort(BodySink* sink) {
  if (sink != nullptr && sink->abort != nullptr) sink->abort(sink);
}

void sink_release(BodySink* sink) {
  if (sink == nullptr) return;
  if (sink->destroy != nullptr) sink->destroy(sink);
  counted_free(sink);
}

}  // namespace mv
