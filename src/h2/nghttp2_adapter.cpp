#include "h2/nghttp2_adapter.h"

#include <cstddef>

#include "core/alloc.h"

// nghttp2 1.60.0 introduced the *2 entry points and deprecated the ssize_t ones.
#if NGHTTP2_VERSION_NUM >= 0x013c00
#define MV_NGHTTP2_HAS_V2 1
#else
#define MV_NGHTTP2_HAS_V2 0
#endif

namespace mv {
namespace {

void* mem_malloc(size_t size, void*) { return counted_alloc(size); }
void mem_free(void* block, void*) { counted_free(block); }
void* mem_calloc(size_t count, size_t size, void*) { return counted_calloc(count, size); }
void* mem_realloc(void* block, size_t size, void*) { return counted_realloc(block, size); }

nghttp2_mem kCountedMem = {nullptr, mem_malloc, mem_free, mem_calloc, mem_realloc};

// The provider lives in the stream's record: once its owner cleared the stream user data the
// record may be gone, and the stream is reset instead of asked for more.
int64_t read_provider(nghttp2_session* ng, int32_t stream_id, uint8_t* buf, size_t length,
                      uint32_t* data_flags, nghttp2_data_source* source) {
  if (nghttp2_session_get_stream_user_data(ng, stream_id) == nullptr) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  auto* p = static_cast<H2BodyProvider*>(source->ptr);
  return p->read(p->user, buf, length, data_flags);
}

#if MV_NGHTTP2_HAS_V2
nghttp2_ssize provider_read(nghttp2_session* ng, int32_t stream_id, uint8_t* buf, size_t length,
                            uint32_t* data_flags, nghttp2_data_source* source, void*) {
  return static_cast<nghttp2_ssize>(read_provider(ng, stream_id, buf, length, data_flags, source));
}
#else
ssize_t provider_read(nghttp2_session* ng, int32_t stream_id, uint8_t* buf, size_t length,
                      uint32_t* data_flags, nghttp2_data_source* source, void*) {
  return static_cast<ssize_t>(read_provider(ng, stream_id, buf, length, data_flags, source));
}
#endif

}  // namespace

nghttp2_mem* h2_counted_mem() { return &kCountedMem; }

int64_t h2_ng_mem_send(nghttp2_session* ng, const uint8_t** out_data) {
#if MV_NGHTTP2_HAS_V2
  return nghttp2_session_mem_send2(ng, out_data);
#else
  return nghttp2_session_mem_send(ng, out_data);
#endif
}

int64_t h2_ng_mem_recv(nghttp2_session* ng, const uint8_t* bytes, uint64_t len) {
#if MV_NGHTTP2_HAS_V2
  return nghttp2_session_mem_recv2(ng, bytes, static_cast<size_t>(len));
#else
  return nghttp2_session_mem_recv(ng, bytes, static_cast<size_t>(len));
#endif
}

int32_t h2_ng_submit_request(nghttp2_session* ng, const nghttp2_nv* nva, uint64_t nvlen,
                             H2BodyProvider* provider, void* stream_user_data) {
  // nghttp2 takes a mutable list but copies it and changes nothing.
  nghttp2_nv* list = const_cast<nghttp2_nv*>(nva);
#if MV_NGHTTP2_HAS_V2
  nghttp2_data_provider2 data{};
  data.source.ptr = provider;
  data.read_callback = provider_read;
  return nghttp2_submit_request2(ng, nullptr, list, static_cast<size_t>(nvlen),
                                 provider != nullptr ? &data : nullptr, stream_user_data);
#else
  nghttp2_data_provider data{};
  data.source.ptr = provider;
  data.read_callback = provider_read;
  return nghttp2_submit_request(ng, nullptr, list, static_cast<size_t>(nvlen),
                                provider != nullptr ? &data : nullptr, stream_user_data);
#endif
}

}  // namespace mv
