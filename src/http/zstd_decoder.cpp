#include "http/zstd_decoder.h"

#ifdef MV_HAVE_ZSTD

// ZSTD_createDCtx_advanced, which takes the allocator, is in zstd's static-linking section; it has
// been there, unchanged, since zstd 1.0.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "core/alloc.h"

namespace mv {

namespace {

// RFC 9659 section 3: HTTP senders keep the window to 8 MiB, and a receiver may refuse more. Larger
// windows would let a tiny body make every connection's decoder hold up to 2 GiB.
constexpr int kMaxWindowLog = 23;

void* zstd_alloc(void*, size_t size) { return counted_alloc(size); }
void zstd_free(void*, void* block) { counted_free(block); }

// RFC 8878 section 3.1: a frame begins with the magic 0xFD2FB528 or, skippable, 0x184D2A5?
// (little-endian). libzstd may also be built to read the formats before 1.0, whose magics begin
// with 0x1E to 0x27; those are no content coding, and libzstd accepts them only when it sees the
// whole magic at once, so they are refused here from their first byte on.
bool frame_may_start_with(uint8_t byte) { return byte == 0x28 || (byte & 0xf0) == 0x50; }

ErrorCode zstd_failure(size_t ret, ErrorInfo* err) {
  ZSTD_ErrorCode code = ZSTD_getErrorCode(ret);
  if (code == ZSTD_error_memory_allocation) return mv_memory_error;
  if (code == ZSTD_error_frameParameter_windowTooLarge) {
    return decoder_fail(err, "zstd frame needs a window larger than 8 MiB");
  }
  return decoder_fail(err, "malformed compressed data");
}

}  // namespace

bool zstd_decoder_built() { return true; }

ErrorCode zstd_decoder_start(ContentDecoder* d) {
  ZSTD_customMem mem = {zstd_alloc, zstd_free, nullptr};
  ZSTD_DCtx* dctx = ZSTD_createDCtx_advanced(mem);
  if (dctx == nullptr) return mv_memory_error;
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxWindowLog))) {
    ZSTD_freeDCtx(dctx);
    return mv_body_decode_error;
  }
  d->zstd = dctx;
  return mv_ok;
}

ErrorCode zstd_decoder_feed(ContentDecoder* d, const uint8_t* bytes, uint64_t n, ByteBuffer* out, ErrorInfo* err) {
  if (d->zstd == nullptr) return mv_body_decode_error;
  if (n == 0) return d->stream_ended ? mv_ok : mv_wouldblock;
  ZSTD_inBuffer in = {bytes, static_cast<size_t>(n), 0};
  // zstd stops at the end of each frame, so one call may take nothing and give nothing; two such
  // calls in a row with input still there would be a decoder that no longer progresses.
  int idle_calls = 0;
  for (;;) {
    bool at_frame_start = d->bytes_in == 0 || d->stream_ended;
    if (at_frame_start && in.pos < in.size && !frame_may_start_with(bytes[in.pos])) {
      return decoder_fail(err, "malformed compressed data");
    }
    uint64_t room = decoder_output_room(d);
    if (!buffer_reserve(out, out->length + room)) return mv_memory_error;
    ZSTD_outBuffer o = {out->data + out->length, static_cast<size_t>(room), 0};
    size_t before = in.pos;
    size_t ret = ZSTD_decompressStream(d->zstd, &o, &in);
    d->bytes_in += in.pos - before;
    if (ZSTD_isError(ret)) return zstd_failure(ret, err);
    if (o.pos > 0) {
      ErrorCode rc = decoder_keep_output(d, o.pos, room, out, err);
      if (rc != mv_ok) return rc;
    }
    bool idle = in.pos == before && o.pos == 0;
    // 0: a frame is complete and all of it has been handed out. A call that did nothing (asked
    // only for room after a frame that ended as the output filled) answers for the next frame,
    // which has not begun.
    if (!idle) d->stream_ended = ret == 0 ? 1 : 0;
    if (in.pos == in.size && o.pos < o.size) return d->stream_ended ? mv_ok : mv_wouldblock;
    idle_calls = idle ? idle_calls + 1 : 0;
    if (idle_calls >= 2) return decoder_fail(err, "malformed compressed data");
  }
}

void zstd_decoder_end(ContentDecoder* d) {
  if (d->zstd == nullptr) return;
  ZSTD_freeDCtx(d->zstd);
  d->zstd = nullptr;
}

}  // namespace mv

#else

namespace mv {

bool zstd_decoder_built() { return false; }
ErrorCode zstd_decoder_start(ContentDecoder*) { return mv_body_decode_error; }
ErrorCode zstd_decoder_feed(ContentDecoder*, const uint8_t*, uint64_t, ByteBuffer*, ErrorInfo*) {
  return mv_body_decode_error;
}
void zstd_decoder_end(ContentDecoder*) {}

}  // namespace mv

#endif
