// The content decoder (gzip, deflate, identity) with its size and ratio limits. Any bytes decode
// or fail cleanly; decoder_harness.h says what is checked.
//
// Input: the harness's parameter bytes (bits 0-1 of its flags byte: 0 gzip, 1 deflate,
// 2 identity, 3 the kind that the Content-Encoding value in the first line names), then the body.
#include <cstring>
#include <string>

#include "decoder_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  mv::fuzz::DecoderParams params = mv::fuzz::decoder_params(&in);
  const uint8_t* bytes = in.rest();
  uint64_t len = in.rest_size();

  mv::ContentEncoding kind;
  switch (params.flags & 3) {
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
  mv::fuzz::fuzz_decoder(kind, params, bytes, len);
  return 0;
}
