// The one place that knows which nghttp2 release the build uses. Releases from 1.60 on provide
// 64-bit-clean entry points (nghttp2_session_mem_send2, nghttp2_session_mem_recv2,
// nghttp2_submit_request2 with nghttp2_data_source_read_callback2); older ones only the ssize_t
// forms. Everything else in src/h2 calls these wrappers, so the rest of the HTTP/2 code reads the
// same on both. Also the nghttp2 memory record over the counting allocator.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>

namespace mv {

// The request body supplier the exchange installs on a stream. read fills at most capacity bytes
// of buf and returns their number, setting NGHTTP2_DATA_FLAG_EOF in *data_flags after the last
// byte; or returns NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE (nghttp2 then resets the stream) or
// NGHTTP2_ERR_CALLBACK_FAILURE (the session fails). The record must stay at one address while the
// stream may still ask for data.
struct H2BodyProvider {
  int64_t (*read)(void* user, uint8_t* buf, uint64_t capacity, uint32_t* data_flags);
  void* user;
};

// nghttp2's allocations routed to counted_alloc, counted_calloc, counted_realloc and
// counted_free, so that they are counted and fail under injection like the library's own. Not
// const only because nghttp2_session_client_new3 takes it so; nghttp2 copies the record.
nghttp2_mem* h2_counted_mem();

// The next bytes the session wants sent: their length (0 when none) with *out_data pointing at
// them until the next call, or a negative nghttp2 error code.
int64_t h2_ng_mem_send(nghttp2_session* ng, const uint8_t** out_data);

// Feeds len received bytes; the number processed or a negative nghttp2 error code.
int64_t h2_ng_mem_recv(nghttp2_session* ng, const uint8_t* bytes, uint64_t len);

// Opens a request stream with the header list nva (nghttp2 copies it), no priority and
// stream_user_data as the stream's user data. With a provider, DATA frames come from it; without
// one the HEADERS frame ends the stream. The provider is asked for data only while the stream's
// user data is set: clearing it (nghttp2_session_set_stream_user_data) retires the provider, and
// nghttp2 then resets the stream if it still wanted data. The new stream id, or a negative nghttp2
// error code.
int32_t h2_ng_submit_request(nghttp2_session* ng, const nghttp2_nv* nva, uint64_t nvlen,
                             H2BodyProvider* provider, void* stream_user_data);

}  // namespace mv
