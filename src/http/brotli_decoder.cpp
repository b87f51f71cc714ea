#include "http/brotli_decoder.h"

#ifdef MV_HAVE_BROTLI

#include <brotli/decode.h>

#include "core/alloc.h"

namespace mv {

namespace {

void* brotli_alloc(void*, size_t size) { return counted_alloc(size); }
void brotli_free(void*, void* block) { counted_free(block); }

// Brotli reports its allocation failures as error codes of their own, -21 to -30.
bool is_allocation_failure(BrotliDecoderErrorCode code) {
  return code <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES && code >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES;
}

}  // namespace

bool brotli_decoder_built() { return true; }

ErrorCode brotli_decoder_start(ContentDecoder* d) {
  d->brotli = BrotliDecoderCreateInstance(brotli_alloc, brotli_free, nullptr);
  return d->brotli != nullptr ? mv_ok : mv_memory_error;
}

ErrorCode brotli_decoder_feed(ContentDecoder* d, const uint8_t* bytes, uint64_t n, ByteBuffer* out, ErrorInfo* err) {
  if (d->brotli == nullptr) return mv_body_decode_error;
  if (d->stream_ended) {
    return n == 0 ? mv_ok : decoder_fail(err, "data after the end of the compressed stream");
  }
  const uint8_t* next_in = bytes;
  size_t avail_in = static_cast<size_t>(n);
  for (;;) {
    uint64_t room = decoder_output_room(d);
    if (!buffer_reserve(out, out->length + room)) return mv_memory_error;
    uint8_t* next_out = out->data + out->length;
    size_t avail_out = static_cast<size_t>(room);
    size_t before = avail_in;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(d->brotli, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    d->bytes_in += before - avail_in;
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      if (is_allocation_failure(BrotliDecoderGetErrorCode(d->brotli))) return mv_memory_error;
      return decoder_fail(err, "malformed compressed data");
    }
    uint64_t produced = room - avail_out;
    if (produced > 0) {
      ErrorCode rc = decoder_keep_output(d, produced, room, out, err);
      if (rc != mv_ok) return rc;
    }
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      d->stream_ended = 1;
      return avail_in == 0 ? mv_ok : decoder_fail(err, "data after the end of the compressed stream");
    }
    // Brotli asks for input once it has taken all it was given, but it may still hold decoded
    // bytes that did not fit the room; those are handed out first, so that what a piece decodes
    // to never depends on how the body was cut.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && !BrotliDecoderHasMoreOutput(d->brotli)) {
      return mv_wouldblock;
    }
  }
}

void brotli_decoder_end(ContentDecoder* d) {
  if (d->brotli == nullptr) return;
  BrotliDecoderDestroyInstance(d->brotli);
  d->brotli = nullptr;
}

}  // namespace mv

#else

namespace mv {

bool brotli_decoder_built() { return false; }
ErrorCode brotli_decoder_start(ContentDecoder*) { return mv_body_decode_error; }
ErrorCode brotli_decoder_feed(ContentDecoder*, const uint8_t*, uint64_t, ByteBuffer*, ErrorInfo*) {
  return mv_body_decode_error;
}
void brotli_decoder_end(ContentDecoder*) {}

}  // namespace mv

#endif
