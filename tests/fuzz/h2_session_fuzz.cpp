// An HTTP/2 client session against fuzz bytes playing the server's side of the connection over an
// in-memory transport: one request (a GET, or a POST with a raw or streamed body), its response
// head and body into a memory sink, then the pool's queries and the probe. Any bytes must end in
// a clean result or a failure with its message, and every counted block (nghttp2's included, as
// it allocates through the counting allocator) must be freed.
//
// Input: a flags byte (bit 0: inject an allocation failure after the countdown byte; bit 1: POST
// a raw body; bit 2: POST a streamed body; bit 3: cancel the stream after the head; bit 4: keep
// the request body before reading), the countdown byte, four piece-size bytes (cycled; 0 counts
// as 1), then the server's bytes.
#include <cstring>

#include "fuzz_support.h"
#include "h2/exchange.h"
#include "h2/session.h"
#include "http/body_sink.h"
#include "http1/body_reader.h"

namespace {

uint8_t g_body[70000];

struct TwoPieces {
  int calls;
};

mv::ErrorCode two_pieces_read(void* state, const uint8_t** out, uint64_t* len, const mv::Deadline*,
                              mv::ErrorInfo*) {
  auto* p = static_cast<TwoPieces*>(state);
  int call = p->calls++;
  *out = g_body;
  *len = call == 0 ? 1000 : call == 1 ? 30000 : 0;
  return mv::mv_ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  uint8_t flags = in.byte();
  uint8_t countdown = in.byte();
  uint8_t sizes[4] = {in.byte(), in.byte(), in.byte(), in.byte()};
  mv::fuzz::MemoryStream server{in.rest(), in.rest_size(), 0, sizes, 4, 0};
  // The memory stream has no destroy slot, so the session's stream_destroy of it frees nothing.
  mv::ByteStream transport{&mv::fuzz::kMemoryStreamOps, &server};

  if ((flags & 0x01) != 0) mv::fuzz::maybe_inject_alloc_failure(countdown);
  mv::ErrorInfo err;
  mv::error_clear(&err);
  mv::ByteStream* h2 = nullptr;
  mv::ErrorCode rc = mv::h2_session_start(&h2, &transport, 0, &err);
  if (rc != mv::mv_ok) {
    MV_FUZZ_CHECK(h2 == nullptr);
    MV_FUZZ_CHECK(rc == mv::mv_memory_error || rc == mv::mv_io_error);
    mv::alloc_fail_after(-1);
    return 0;
  }

  TwoPieces pieces{0};
  mv::BodySource source{two_pieces_read, nullptr, &pieces};
  mv::H2Request req{};
  req.method = (flags & 0x06) != 0 ? "POST" : "GET";
  req.scheme = "https";
  req.authority = "example.test";
  req.path = "/fuzz";
  if ((flags & 0x02) != 0) {
    req.body = g_body;
    req.body_length = sizeof g_body;
  } else if ((flags & 0x04) != 0) {
    req.source = &source;
  }
  mv::Deadline deadline = mv::deadline_after_ms(2000);
  mv::HeaderList headers;
  mv::header_list_init_bounded(&headers);
  int32_t status = 0;
  int32_t no_body = 0;
  mv::H2Stream* stream = nullptr;
  rc = mv::h2_exchange(h2, &req, &status, &headers, &no_body, &stream, deadline, &err);
  if (rc == mv::mv_ok) {
    MV_FUZZ_CHECK(status >= 100 && status <= 599);
    if ((flags & 0x10) != 0) (void)mv::h2_keep_request_body(stream, &err);
    if ((flags & 0x08) != 0) {
      mv::h2_cancel_stream(stream, deadline);
    } else {
      mv::ByteBuffer body;
      mv::buffer_init(&body, 0, 1 << 20);
      mv::BodySink sink;
      mv::memory_sink_init(&sink, &body);
      mv::BodyPipe pipe;
      rc = mv::body_pipe_init(&pipe, &sink, &headers, false, 1 << 20, &err);
      if (rc == mv::mv_ok && !no_body) rc = mv::h2_read_body(stream, &pipe, deadline, &err);
      if (rc == mv::mv_ok) MV_FUZZ_CHECK(pipe.wire_bytes >= body.length || pipe.decoding);
      mv::body_pipe_free(&pipe);
      mv::buffer_free(&body);
    }
  }
  if (rc != mv::mv_ok) MV_FUZZ_CHECK(err.code == rc || (rc == mv::mv_memory_error && err.code == 0));
  // A failure of the stream alone leaves the session usable; one of the connection does not.
  (void)mv::h2_can_carry_another(h2);
  mv::h2_stream_free(&stream);
  MV_FUZZ_CHECK(stream == nullptr);
  (void)mv::h2_idle_ms(h2);
  (void)mv::stream_probe(h2, 0);
  mv::header_list_free(&headers);
  mv::stream_close(h2);
  mv::stream_destroy(h2);
  mv::alloc_fail_after(-1);
  return 0;
}
