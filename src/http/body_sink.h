// BodySink: where a response body goes (memory, a download file, or a host callback). The body
// readers of both protocols hand bytes to sink_write and never care which kind it is; the download
// kind is engine/download.h.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"

namespace mv {

struct BodySink {
  // Takes n bytes; 0 on success.
  ErrorCode (*write)(BodySink* sink, const uint8_t* bytes, uint64_t n, ErrorInfo* err);
  // Commits after a successful response; may be empty.
  ErrorCode (*finish)(BodySink* sink, ErrorInfo* err);
  // Undoes after a failed response; may be empty.
  void (*abort)(BodySink* sink);
  // Releases the kind's own state (not the BodySink record); may be empty.
  void (*destroy)(BodySink* sink);
  void* ctx;           // the kind's state
  uint64_t delivered;  // bytes accepted by write since the owner last zeroed it
  int32_t stopped;     // set by a sink that asked for the transfer to end
};

// A null sink, n == 0 or an empty write slot do nothing and return 0. Counts delivered bytes.
ErrorCode sink_write(BodySink* sink, const uint8_t* bytes, uint64_t n, ErrorInfo* err);
// Fills the record as a memory sink appending to buf (not owned).
void memory_sink_init(BodySink* sink, ByteBuffer* buf);
// The buffer of a memory sink, which a producer may append to itself (adding what it appended to
// delivered) instead of handing bytes over; null for every other kind and for a null sink.
ByteBuffer* memory_sink_buffer(BodySink* sink);
// 0 when the sink has no finish slot; else the slot's result.
ErrorCode sink_finish(BodySink* sink, ErrorInfo* err);
void sink_abort(BodySink* sink);
// Calls destroy when present, then frees the record (which must come from download_sink_open or
// the counting allocator).
void sink_release(BodySink* sink);

}  // namespace mv
