// The content decoder (gzip, deflate, identity) with its size and ratio limits. Any bytes decode
// or fail cleanly; the decoded size never passes max_out; decoding in fuzz-chosen pieces gives
// the same bytes and result as one piece when only the size limit applies (the ratio limit is
// judged as input arrives, so call boundaries may move where it stops).
//
// Input: a flags byte (bits 0-1: 0 gzip, 1 deflate, 2 identity, 3 the kind that the
// Content-Encoding value in the first line names; bit 2: a ratio limit from the limit byte;
// bit 3: a size limit of 64 times the limit byte; bit 4: inject an allocation failure after the
// countdown byte; bit 5: no end-of-body call), the limit byte, the countdown byte, four
// piece-size bytes, then the body.
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "fuzz_support.h"
#include "http/content_decoder.h"

namespace {

struct Result {
  mv::ErrorCode rc = mv::mv_ok;
  std::vector<uint8_t> out;
};

Result decode(mv::ContentEncoding kind, uint64_t max_out, uint32_t max_ratio, const uint8_t* bytes,
              uint64_t len, const uint8_t* sizes, uint64_t size_count, bool finish) {
  Result r;
  mv::ContentDecoder d;
  r.rc = mv::decoder_init(&d, kind, max_out, max_ratio);
  if (r.rc != mv::mv_ok) {
    mv::decoder_free(&d);
    return r;
  }
  mv::ByteBuffer out;
  if (!mv::buffer_init(&out, 0, 0)) {
    mv::decoder_free(&d);
    r.rc = mv::mv_memory_error;
    return r;
  }
  mv::ErrorInfo err;
  mv::error_clear(&err);
  uint64_t pos = 0, step = 0;
  r.rc = mv::mv_ok;
  while (pos < len && (r.rc == mv::mv_ok || r.rc == mv::mv_wouldblock)) {
    uint64_t n = len - pos;
    if (size_count > 0) {
      uint64_t want = sizes[step++ % size_count];
      if (want == 0) want = 1;
      if (n > want) n = want;
    }
    (void)mv::decoder_allowance(&d);
    r.rc = mv::decoder_feed(&d, bytes + pos, n, &out, &err);
    pos += n;
  }
  if (finish && (r.rc == mv::mv_ok || r.rc == mv::mv_wouldblock)) {
    r.rc = mv::decoder_feed(&d, nullptr, 0, &out, &err);
  }
  if (r.rc == mv::mv_body_decode_error || r.rc == mv::mv_body_limit_error) {
    MV_FUZZ_CHECK(err.code == r.rc);
  }
  if (max_out != 0 && kind != mv::ContentEncoding::identity) MV_FUZZ_CHECK(out.length <= max_out);
  if (max_out != 0 && r.rc == mv::mv_ok) MV_FUZZ_CHECK(out.length <= max_out);
  MV_FUZZ_CHECK(d.bytes_out == out.length || r.rc != mv::mv_ok);
  r.out.assign(out.data, out.data + out.length);
  mv::buffer_free(&out);
  mv::decoder_free(&d);
  mv::decoder_free(&d);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  uint8_t flags = in.byte();
  uint8_t limit = in.byte();
  uint8_t countdown = in.byte();
  uint8_t sizes[4] = {in.byte(), in.byte(), in.byte(), in.byte()};
  const uint8_t* bytes = in.rest();
  uint64_t len = in.rest_size();

  mv::ContentEncoding kind;
  switch (flags & 3) {
    case 0: kind = mv::ContentEncoding::gzip; break;
    case 1: kind = mv::ContentEncoding::deflate; break;
    case 2: kind = mv::ContentEncoding::identity; break;
    default: {
      const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(bytes, '\n', len));
      uint64_t line = nl ? static_cast<uint64_t>(nl - bytes) : len;
      std::string value(reinterpret_cast<const char*>(bytes), line);
      kind = mv::content_encoding_kind(value.c_str());
      uint64_t used = nl ? line + 1 : len;
      bytes += used;
      len -= used;
      break;
    }
  }
  uint32_t max_ratio = (flags & 4) ? limit : 0;
  uint64_t max_out = (flags & 8) ? static_cast<uint64_t>(limit) * 64 : 0;
  bool finish = (flags & 32) == 0;

  if (flags & 16) {
    mv::fuzz::maybe_inject_alloc_failure(countdown);
    (void)decode(kind, max_out, max_ratio, bytes, len, sizes, 4, finish);
    return 0;
  }
  Result whole = decode(kind, max_out, max_ratio, bytes, len, nullptr, 0, finish);
  Result pieces = decode(kind, max_out, max_ratio, bytes, len, sizes, 4, finish);
  bool comparable = max_ratio == 0 && (max_out == 0 || kind != mv::ContentEncoding::identity);
  if (comparable) {
    // A body that is malformed past the size limit fails either way, but which failure comes
    // first depends on the cut: with more input at hand inflate can find the bad data before it
    // has emitted the bytes that would pass the limit.
    bool both_fail = (whole.rc == mv::mv_body_decode_error || whole.rc == mv::mv_body_limit_error) &&
                     (pieces.rc == mv::mv_body_decode_error || pieces.rc == mv::mv_body_limit_error);
    MV_FUZZ_CHECK(whole.rc == pieces.rc || (max_out != 0 && both_fail));
    // Before a data error, how much inflate emitted depends on where the input was cut.
    if (whole.rc != mv::mv_body_decode_error) MV_FUZZ_CHECK(whole.out == pieces.out);
  }
  return 0;
}
