// br and zstd bodies for the decoder and hostile-peer tests, made with the libraries' encoders
// (which the test build links when it decodes the coding). Header-only on purpose: the test build
// compiles every *_test.cpp and nothing else.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef MV_HAVE_BROTLI
#include <brotli/encode.h>
#endif
#ifdef MV_HAVE_ZSTD
#include <zstd.h>
#endif

namespace mv::test {

#ifdef MV_HAVE_BROTLI
// quality 0 to 11, as the brotli tool takes it.
inline std::string brotli_bytes(const std::string& input, int quality) {
  size_t n = BrotliEncoderMaxCompressedSize(input.size());
  std::string out(n < 16 ? 16 : n, '\0');
  n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                                    reinterpret_cast<const uint8_t*>(input.data()), &n,
                                    reinterpret_cast<uint8_t*>(&out[0])));
  out.resize(n);
  return out;
}
#endif

#ifdef MV_HAVE_ZSTD
// One frame at level (1 to 19), with a checksum so that damage anywhere in it is detected.
inline std::string zstd_bytes(const std::string& input, int level) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)));
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)));
  std::string out(ZSTD_compressBound(input.size()), '\0');
  size_t n = ZSTD_compress2(cctx, &out[0], out.size(), input.data(), input.size());
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  ZSTD_freeCCtx(cctx);
  return out;
}
#endif

}  // namespace mv::test
