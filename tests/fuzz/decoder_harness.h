// The content decoder's fuzz harness, shared by the targets of each coding: decodes a body whole
// and in fuzz-chosen pieces under the limits the input picks, checks the decoder's promises (the
// decoded size never passes max_out, an error is recorded with its code, nothing leaks) and that
// both ways agree when only the size limit applies (the ratio limit is judged as input arrives,
// so call boundaries may move where it stops).
//
// Parameters taken from the front of the input: a flags byte (bit 2: a ratio limit from the limit
// byte; bit 3: a size limit of 64 times the limit byte; bit 4: inject an allocation failure after
// the countdown byte; bit 5: no end-of-body call; bits 0-1 are the caller's), the limit byte, the
// countdown byte and four piece-size bytes. The rest is the body.
#pragma once

#include <vector>

#include "core/buffer.h"
#include "fuzz_support.h"
#include "http/content_decoder.h"

namespace mv::fuzz {

struct Result {
  ErrorCode rc = mv_ok;
  std::vector<uint8_t> out;
};

inline Result decode(ContentEncoding kind, uint64_t max_out, uint32_t max_ratio, const uint8_t* bytes,
                     uint64_t len, const uint8_t* sizes, uint64_t size_count, bool finish) {
  Result r;
  ContentDecoder d;
  r.rc = decoder_init(&d, kind, max_out, max_ratio);
  if (r.rc != mv_ok) {
    decoder_free(&d);
    return r;
  }
  ByteBuffer out;
  if (!buffer_init(&out, 0, 0)) {
    decoder_free(&d);
    r.rc = mv_memory_error;
    return r;
  }
  ErrorInfo err;
  error_clear(&err);
  uint64_t pos = 0, step = 0;
  r.rc = mv_ok;
  while (pos < len && (r.rc == mv_ok || r.rc == mv_wouldblock)) {
    uint64_t n = len - pos;
    if (size_count > 0) {
      uint64_t want = sizes[step++ % size_count];
      if (want == 0) want = 1;
      if (n > want) n = want;
    }
    (void)decoder_allowance(&d);
    r.rc = decoder_feed(&d, bytes + pos, n, &out, &err);
    pos += n;
  }
  if (finish && (r.rc == mv_ok || r.rc == mv_wouldblock)) {
    r.rc = decoder_feed(&d, nullptr, 0, &out, &err);
  }
  if (r.rc == mv_body_decode_error || r.rc == mv_body_limit_error) {
    MV_FUZZ_CHECK(err.code == r.rc);
  }
  if (max_out != 0 && kind != ContentEncoding::identity) MV_FUZZ_CHECK(out.length <= max_out);
  if (max_out != 0 && r.rc == mv_ok) MV_FUZZ_CHECK(out.length <= max_out);
  MV_FUZZ_CHECK(d.bytes_out == out.length || r.rc != mv_ok);
  r.out.assign(out.data, out.data + out.length);
  buffer_free(&out);
  decoder_free(&d);
  decoder_free(&d);
  return r;
}

struct DecoderParams {
  uint8_t flags;
  uint8_t limit;
  uint8_t countdown;
  uint8_t sizes[4];
};

inline DecoderParams decoder_params(InputReader* in) {
  DecoderParams p;
  p.flags = in->byte();
  p.limit = in->byte();
  p.countdown = in->byte();
  for (uint8_t& size : p.sizes) size = in->byte();
  return p;
}

inline void fuzz_decoder(ContentEncoding kind, const DecoderParams& p, const uint8_t* bytes, uint64_t len) {
  uint32_t max_ratio = (p.flags & 4) ? p.limit : 0;
  uint64_t max_out = (p.flags & 8) ? static_cast<uint64_t>(p.limit) * 64 : 0;
  bool finish = (p.flags & 32) == 0;

  if (p.flags & 16) {
    maybe_inject_alloc_failure(p.countdown);
    (void)decode(kind, max_out, max_ratio, bytes, len, p.sizes, 4, finish);
    return;
  }
  Result whole = decode(kind, max_out, max_ratio, bytes, len, nullptr, 0, finish);
  Result pieces = decode(kind, max_out, max_ratio, bytes, len, p.sizes, 4, finish);
  bool comparable = max_ratio == 0 && (max_out == 0 || kind != ContentEncoding::identity);
  if (comparable) {
    // A body that is malformed past the size limit fails either way, but which failure comes
    // first depends on the cut: with more input at hand a decoder can find the bad data before
    // it has emitted the bytes that would pass the limit.
    bool both_fail = (whole.rc == mv_body_decode_error || whole.rc == mv_body_limit_error) &&
                     (pieces.rc == mv_body_decode_error || pieces.rc == mv_body_limit_error);
    MV_FUZZ_CHECK(whole.rc == pieces.rc || (max_out != 0 && both_fail));
    // Before a data error, how much a decoder emitted depends on where the input was cut.
    if (whole.rc != mv_body_decode_error) MV_FUZZ_CHECK(whole.out == pieces.out);
  }
}

}  // namespace mv::fuzz
