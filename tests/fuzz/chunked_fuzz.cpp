// The chunked decoder with trailers (chunked_decode) and the chunk grammar under it
// (wire_decode_chunked). Any bytes decode or fail cleanly; decoding in fuzz-chosen pieces gives
// the same result, data and trailers as decoding everything in one call (which may only reject a
// bad line of an unfinished trailer section sooner); the data never grows
// past the bytes that carried it.
//
// Input: a flags byte (bit 0: inject an allocation failure after the countdown byte), the
// countdown byte, four piece-size bytes (cycled; 0 counts as 1), then the body bytes (chunked).
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http1/chunked.h"
#include "http1/wire_parser.h"

namespace {

struct Decoded {
  mv::ErrorCode rc = mv::mv_ok;
  std::vector<uint8_t> data;
  std::vector<std::string> trailers;
  bool inited = false;
};

Decoded decode(const uint8_t* bytes, uint64_t len, const uint8_t* sizes, uint64_t size_count) {
  Decoded out;
  mv::ChunkedDecoder d;
  std::memset(&d, 0, sizeof d);
  if (mv::chunked_init(&d) != mv::mv_ok) {
    mv::chunked_free(&d);
    return out;
  }
  out.inited = true;
  mv::ErrorInfo err;
  mv::error_clear(&err);
  uint64_t pos = 0, step = 0;
  out.rc = mv::mv_wouldblock;
  std::vector<uint8_t> piece;
  while (pos < len && out.rc == mv::mv_wouldblock) {
    uint64_t n = len - pos;
    if (size_count > 0) {
      uint64_t want = sizes[step++ % size_count];
      if (want == 0) want = 1;
      if (n > want) n = want;
    }
    piece.assign(bytes + pos, bytes + pos + n);
    uint64_t io = n;
    out.rc = mv::chunked_decode(&d, piece.data(), &io, &err);
    if (out.rc == mv::mv_ok || out.rc == mv::mv_wouldblock) {
      MV_FUZZ_CHECK(io <= n);
      out.data.insert(out.data.end(), piece.begin(), piece.begin() + static_cast<long>(io));
    }
    if (out.rc == mv::mv_ok) {
      MV_FUZZ_CHECK(d.surplus <= n);
      MV_FUZZ_CHECK(d.trailers.count <= mv::kTrailerMaxLines);
      for (uint64_t i = 0; i < d.trailers.count; i++) {
        out.trailers.emplace_back(std::string(d.trailers.fields[i].name) + ":" +
                                  d.trailers.fields[i].value);
      }
    } else if (out.rc != mv::mv_wouldblock) {
      MV_FUZZ_CHECK(out.rc == mv::mv_http_parse_error || out.rc == mv::mv_memory_error);
      MV_FUZZ_CHECK(out.rc == mv::mv_memory_error || err.code == out.rc);
    }
    pos += n;
  }
  MV_FUZZ_CHECK(out.data.size() <= len);
  mv::chunked_free(&d);
  mv::chunked_free(&d);
  return out;
}

void wire_decode(const uint8_t* bytes, uint64_t len) {
  std::vector<uint8_t> copy(bytes, bytes + len);
  mv::WireChunkedState state;
  std::memset(&state, 0, sizeof state);
  uint64_t io = len;
  int64_t r = mv::wire_decode_chunked(&state, copy.data(), &io);
  if (r >= 0) {
    MV_FUZZ_CHECK(io + static_cast<uint64_t>(r) <= len);
  } else {
    MV_FUZZ_CHECK(r == mv::kWireIncomplete || r == mv::kWireMalformed ||
                  r == mv::kWireFramingLimit);
    if (r == mv::kWireIncomplete) MV_FUZZ_CHECK(io <= len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  uint8_t flags = in.byte();
  uint8_t countdown = in.byte();
  uint8_t sizes[4] = {in.byte(), in.byte(), in.byte(), in.byte()};
  const uint8_t* bytes = in.rest();
  uint64_t len = in.rest_size();

  if (flags & 1) {
    mv::fuzz::maybe_inject_alloc_failure(countdown);
    (void)decode(bytes, len, sizes, 4);
    return 0;
  }
  Decoded whole = decode(bytes, len, nullptr, 0);
  Decoded pieces = decode(bytes, len, sizes, 4);
  MV_FUZZ_CHECK(whole.inited && pieces.inited);
  // The framing guard counts overhead per call, so call boundaries may only matter past its limit.
  if (len < mv::kChunkedOverheadLimitBytes) {
    // A trailer section is parsed afresh only while it has not grown since the last look, so
    // decoding at once may reject a bad trailer line before the section is complete.
    bool early_reject = whole.rc == mv::mv_http_parse_error && pieces.rc == mv::mv_wouldblock;
    MV_FUZZ_CHECK(whole.rc == pieces.rc || early_reject);
    if (whole.rc == mv::mv_ok || whole.rc == mv::mv_wouldblock) {
      MV_FUZZ_CHECK(whole.data == pieces.data);
    }
    if (whole.rc == mv::mv_ok) MV_FUZZ_CHECK(whole.trailers == pieces.trailers);
  }
  wire_decode(bytes, len);
  return 0;
}
