#include "http/content_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/buffer.h"
#include "support/alloc_check.h"
#include "support/coding_bytes.h"

namespace mv {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kGzipBits = 31;
constexpr int kZlibBits = 15;
constexpr int kRawBits = -15;

// Compresses data in one go; window_bits picks the wrapper as deflateInit2 does.
Bytes compress(const std::string& data, int window_bits, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Text that compresses only moderately, so the ratio limit stays out of the way.
std::string sample_text(size_t n, uint32_t state = 1) {
  std::string s;
  s.reserve(n);
  uint32_t x = state;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  return s;
}

struct Decoded {
  ErrorCode rc = mv_ok;
  std::string out;
  ErrorInfo err{};
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
};

// Feeds input in pieces ending at each of cuts (and at its end), then the end of the body. Stops
// at the first failure.
Decoded decode(ContentEncoding kind, const Bytes& input, const std::vector<size_t>& cuts,
               uint64_t max_out = 0, uint32_t max_ratio = kDefaultMaxDecodeRatio) {
  Decoded result;
  ContentDecoder d;
  ByteBuffer out;
  EXPECT_TRUE(buffer_init(&out, 0, 0));
  result.rc = decoder_init(&d, kind, max_out, max_ratio);
  size_t at = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    if (result.rc != mv_ok && result.rc != mv_wouldblock) break;
    result.rc = decoder_feed(&d, input.data() + at, end - at, &out, &result.err);
    at = end;
  }
  if (result.rc == mv_ok || result.rc == mv_wouldblock) result.rc = decoder_feed(&d, nullptr, 0, &out, &result.err);
  result.out.assign(reinterpret_cast<const char*>(out.data), static_cast<size_t>(out.length));
  result.bytes_in = d.bytes_in;
  result.bytes_out = d.bytes_out;
  decoder_free(&d);
  buffer_free(&out);
  return result;
}

// Either ratio message: "decompression ratio N:1 exceeds the limit of L:1", or the one without N.
// The message of a decoded body over max_out bytes.
std::string limit_message(uint64_t max_out) {
  return "decompressed body exceeds the configured limit of " + std::to_string(max_out) +
         " bytes (set another with mv_max_response_bytes())";
}

bool is_ratio_message(const std::string& m, uint32_t limit) {
  const std::string head = "decompression ratio ";
  const std::string tail = "exceeds the limit of " + std::to_string(limit) + ":1";
  if (m.compare(0, head.size(), head) != 0 || m.size() < head.size() + tail.size() ||
      m.compare(m.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string middle = m.substr(head.size(), m.size() - head.size() - tail.size());
  if (middle.empty()) return true;
  size_t digits = 0;
  while (digits < middle.size() && middle[digits] >= '0' && middle[digits] <= '9') ++digits;
  return digits > 0 && middle.substr(digits) == ":1 ";
}

std::vector<size_t> byte_by_byte(const Bytes& input) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < input.size(); ++i) cuts.push_back(i);
  return cuts;
}

// Calls check(cuts, label) for the input fed whole, byte by byte, and split in two at every offset.
template <typename Check>
void for_each_split(const Bytes& input, Check check) {
  check(std::vector<size_t>{}, std::string("whole"));
  check(byte_by_byte(input), std::string("byte by byte"));
  for (size_t k = 0; k <= input.size(); ++k) check(std::vector<size_t>{k}, "split at " + std::to_string(k));
}

TEST(ContentEncodingKind, NamesAndBlanks) {
  const struct {
    const char* value;
    ContentEncoding kind;
  } cases[] = {
      {nullptr, ContentEncoding::identity},      {"", ContentEncoding::identity},
      {" \t ", ContentEncoding::identity},       {"identity", ContentEncoding::identity},
      {"IDENTITY", ContentEncoding::identity},   {"gzip", ContentEncoding::gzip},
      {" GZIP\t", ContentEncoding::gzip},        {"x-gzip", ContentEncoding::gzip},
      {"X-Gzip", ContentEncoding::gzip},         {"deflate", ContentEncoding::deflate},
      {"Deflate", ContentEncoding::deflate},     {"gzip, deflate", ContentEncoding::unsupported},
      {"br, zstd", ContentEncoding::unsupported}, {"compress", ContentEncoding::unsupported},
      {"gzipx", ContentEncoding::unsupported},   {"g zip", ContentEncoding::unsupported},
      {"brotli", ContentEncoding::unsupported},  {"zstandard", ContentEncoding::unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_encoding_kind(c.value), c.kind) << (c.value ? c.value : "(null)");
  }
  // br and zstd are known only to a build that decodes them.
#ifdef MV_HAVE_BROTLI
  const ContentEncoding br = ContentEncoding::brotli;
#else
  const ContentEncoding br = ContentEncoding::unsupported;
#endif
#ifdef MV_HAVE_ZSTD
  const ContentEncoding zstd = ContentEncoding::zstd;
#else
  const ContentEncoding zstd = ContentEncoding::unsupported;
#endif
  for (const char* value : {"br", "BR", " br\t"}) EXPECT_EQ(content_encoding_kind(value), br) << value;
  for (const char* value : {"zstd", "ZStd", "\tzstd "}) EXPECT_EQ(content_encoding_kind(value), zstd) << value;
}

TEST(ContentDecoder, DecodesEveryWayItIsSplit) {
  const std::string text = sample_text(3000);
  const std::string more = sample_text(700, 7);
  const Bytes zlib_body = compress(text, kZlibBits);
  ASSERT_EQ(zlib_body[0], 0x78);
  ASSERT_EQ(zlib_body[1], 0x9C);
  const Bytes two_members = concat(compress(text, kGzipBits), compress(more, kGzipBits));
  const struct {
    const char* name;
    ContentEncoding kind;
    Bytes body;
    std::string expected;
  } cases[] = {
      {"gzip", ContentEncoding::gzip, compress(text, kGzipBits), text},
      {"gzip stored", ContentEncoding::gzip, compress(text, kGzipBits, 0), text},
      {"two gzip members", ContentEncoding::gzip, two_members, text + more},
      {"gzip of nothing", ContentEncoding::gzip, compress("", kGzipBits), ""},
      {"zlib-wrapped deflate", ContentEncoding::deflate, zlib_body, text},
      {"raw deflate", ContentEncoding::deflate, compress(text, kRawBits), text},
      {"raw deflate of nothing", ContentEncoding::deflate, compress("", kRawBits), ""},
      {"raw deflate of two bytes", ContentEncoding::deflate, compress("ab", kRawBits), "ab"},
      {"empty gzip body", ContentEncoding::gzip, Bytes{}, ""},
      {"empty deflate body", ContentEncoding::deflate, Bytes{}, ""},
      {"identity", ContentEncoding::identity, Bytes(text.begin(), text.end()), text},
  };
  for (const auto& c : cases) {
    for_each_split(c.body, [&](const std::vector<size_t>& cuts, const std::string& how) {
      SCOPED_TRACE(std::string(c.name) + ", " + how);
      Decoded r = decode(c.kind, c.body, cuts);
      ASSERT_EQ(r.rc, mv_ok) << r.err.message;
      EXPECT_EQ(r.out, c.expected);
      // Counted across members, not restarted by inflateReset.
      EXPECT_EQ(r.bytes_in, c.body.size());
      EXPECT_EQ(r.bytes_out, c.expected.size());
    });
  }
}

TEST(ContentDecoder, RefusesBadStreams) {
  const std::string text = sample_text(2000);
  const Bytes gzip_body = compress(text, kGzipBits);
  const Bytes raw_body = compress(text, kRawBits);
  Bytes corrupt = gzip_body;
  corrupt[0] = 0x1e;
  Bytes corrupt_middle = compress(text, kZlibBits);
  for (size_t i = 10; i < 30; ++i) corrupt_middle[i] ^= 0x55;
  const char* kTruncated = "compressed body ended before the end of its stream";
  const char* kAfterEnd = "data after the end of the compressed stream";
  const char* kMalformed = "malformed compressed data";
  const struct {
    const char* name;
    ContentEncoding kind;
    Bytes body;
    const char* message;
  } cases[] = {
      {"gzip then zeros", ContentEncoding::gzip, concat(gzip_body, Bytes(4, 0)), kMalformed},
      {"gzip then text", ContentEncoding::gzip, concat(gzip_body, Bytes{'x', 'y', 'z'}), kMalformed},
      {"gzip then one byte", ContentEncoding::gzip, concat(gzip_body, Bytes{0x1f}), kTruncated},
      {"gzip cut short", ContentEncoding::gzip, Bytes(gzip_body.begin(), gzip_body.end() - 5), kTruncated},
      {"gzip header only", ContentEncoding::gzip, Bytes(gzip_body.begin(), gzip_body.begin() + 10), kTruncated},
      {"bad gzip magic", ContentEncoding::gzip, corrupt, kMalformed},
      {"corrupt zlib data", ContentEncoding::deflate, corrupt_middle, kMalformed},
      {"deflate then a byte", ContentEncoding::deflate, concat(compress(text, kZlibBits), Bytes{0}), kAfterEnd},
      {"raw deflate then a byte", ContentEncoding::deflate, concat(raw_body, Bytes{0}), kAfterEnd},
      {"raw deflate cut short", ContentEncoding::deflate, Bytes(raw_body.begin(), raw_body.end() - 1), kTruncated},
      {"deflate of one byte", ContentEncoding::deflate, Bytes{0x78}, kTruncated},
      // An empty final fixed block (0x03 0x00) ends inside the two sniffed bytes.
      {"deflate ending in its head", ContentEncoding::deflate, Bytes{0x03, 0x00, 0x00}, kAfterEnd},
  };
  for (const auto& c : cases) {
    for_each_split(c.body, [&](const std::vector<size_t>& cuts, const std::string& how) {
      SCOPED_TRACE(std::string(c.name) + ", " + how);
      Decoded r = decode(c.kind, c.body, cuts);
      EXPECT_EQ(r.rc, mv_body_decode_error);
      EXPECT_STREQ(r.err.message, c.message);
      EXPECT_EQ(r.err.phase, Phase::decode);
    });
  }
}

TEST(ContentDecoder, SizeLimitKeepsExactlyTheAllowedBytes) {
  const struct {
    const char* name;
    size_t decoded;
    ErrorCode rc;
  } cases[] = {{"exactly the limit", 1000, mv_ok}, {"one byte over", 1001, mv_body_limit_error}};
  for (const auto& c : cases) {
    const std::string text = sample_text(c.decoded, 3);
    const Bytes body = compress(text, kGzipBits);
    for_each_split(body, [&](const std::vector<size_t>& cuts, const std::string& how) {
      SCOPED_TRACE(std::string(c.name) + ", " + how);
      Decoded r = decode(ContentEncoding::gzip, body, cuts, 1000);
      ASSERT_EQ(r.rc, c.rc) << r.err.message;
      EXPECT_EQ(r.out, text.substr(0, 1000));
      if (c.rc != mv_ok) {
        EXPECT_STREQ(r.err.message, limit_message(1000).c_str());
        EXPECT_EQ(r.err.phase, Phase::decode);
      }
    });
  }
}

TEST(ContentDecoder, BombStopsAtItsAllowance) {
  const std::string zeros(10 * 1024 * 1024, '\0');
  const Bytes bomb = compress(zeros, kGzipBits, 9);
  const Bytes raw_bomb = compress(zeros, kRawBits, 9);
  const uint64_t kMiB = 1024 * 1024;
  const struct {
    const char* name;
    const Bytes* body;
    ContentEncoding kind;
    uint64_t max_out;
    uint32_t max_ratio;
    bool ratio_message;
  } cases[] = {
      {"ratio", &bomb, ContentEncoding::gzip, 0, 1000, true},
      {"ratio, raw deflate", &raw_bomb, ContentEncoding::deflate, 0, 1000, true},
      {"ratio with the largest size limit", &bomb, ContentEncoding::gzip, UINT64_MAX, 1000, true},
      {"size", &bomb, ContentEncoding::gzip, kMiB, 0, false},
      {"size before ratio", &bomb, ContentEncoding::gzip, 100000, 1000, false},
  };
  for (const auto& c : cases) {
    const std::vector<std::vector<size_t>> splits = {{}, byte_by_byte(*c.body)};
    for (const auto& cuts : splits) {
      SCOPED_TRACE(std::string(c.name) + (cuts.empty() ? ", whole" : ", byte by byte"));
      Decoded r = decode(c.kind, *c.body, cuts, c.max_out, c.max_ratio);
      ASSERT_EQ(r.rc, mv_body_limit_error);
      EXPECT_EQ(r.err.phase, Phase::decode);
      EXPECT_EQ(r.out.size(), r.bytes_out);
      if (c.ratio_message) {
        EXPECT_TRUE(is_ratio_message(r.err.message, 1000)) << r.err.message;
        EXPECT_LE(r.bytes_out, 1000 * r.bytes_in);
        EXPECT_LT(r.bytes_in, c.body->size());  // stopped early, not after inflating everything
      } else {
        EXPECT_STREQ(r.err.message, limit_message(c.max_out).c_str());
        EXPECT_EQ(r.bytes_out, c.max_out);
      }
    }
  }
}

TEST(ContentDecoder, LargeBodiesWithoutLimitsDecodeCompletely) {
  const std::string zeros(3 * 1024 * 1024 + 17, '\0');
  const Bytes body = compress(zeros, kGzipBits, 9);
  // 2^64 - 1 as the size limit leaves an allowance whose "one more" wraps around.
  const uint64_t limits[] = {0, UINT64_MAX, UINT64_MAX - 1};
  for (uint64_t max_out : limits) {
    SCOPED_TRACE(max_out);
    Decoded r = decode(ContentEncoding::gzip, body, {}, max_out, 0);
    ASSERT_EQ(r.rc, mv_ok) << r.err.message;
    EXPECT_EQ(r.out.size(), zeros.size());
    EXPECT_EQ(r.bytes_in, body.size());
  }
  const std::string text = sample_text(50000);
  Decoded r = decode(ContentEncoding::deflate, compress(text, kZlibBits), {}, UINT64_MAX, 1000);
  ASSERT_EQ(r.rc, mv_ok) << r.err.message;
  EXPECT_EQ(r.out, text);
}

// Inflate writes into the output buffer's spare room one step at a time: a small body reserves
// no more than the first step, and a large one gets steps that doubled while they filled.
TEST(ContentDecoder, OutputStepsGrowOnlyWhileTheyFill) {
  const struct {
    const char* name;
    std::string text;
    uint64_t step_after;
    uint64_t most_capacity;
  } cases[] = {
      {"small body", sample_text(300), 16384, 32768},
      {"large body", std::string(3 * 1024 * 1024, 'z'), 1048576, 8u * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = compress(c.text, kGzipBits, 9);
    ContentDecoder d;
    ASSERT_EQ(decoder_init(&d, ContentEncoding::gzip, 0, 0), mv_ok);
    ByteBuffer out;
    ASSERT_TRUE(buffer_init(&out, 0, 0));
    ErrorInfo err{};
    EXPECT_EQ(decoder_feed(&d, body.data(), body.size(), &out, &err), mv_ok) << err.message;
    EXPECT_EQ(out.length, c.text.size());
    EXPECT_EQ(d.output_step, c.step_after);
    EXPECT_LE(out.capacity, c.most_capacity);
    decoder_free(&d);
    buffer_free(&out);
  }
}

TEST(ContentDecoder, FeedReportsWouldblockUntilTheStreamEnds) {
  const std::string text = sample_text(500);
  const Bytes body = compress(text, kGzipBits);
  ContentDecoder d;
  ByteBuffer out;
  ErrorInfo err{};
  ASSERT_TRUE(buffer_init(&out, 0, 0));
  ASSERT_EQ(decoder_init(&d, ContentEncoding::gzip, 0, 1000), mv_ok);
  EXPECT_EQ(decoder_feed(&d, body.data(), body.size() - 1, &out, &err), mv_wouldblock);
  EXPECT_EQ(decoder_feed(&d, body.data() + body.size() - 1, 1, &out, &err), mv_ok);
  EXPECT_EQ(d.stream_ended, 1);
  EXPECT_EQ(decoder_feed(&d, body.data(), 0, &out, &err), mv_ok);
  EXPECT_EQ(decoder_feed(&d, nullptr, 0, &out, &err), mv_ok);
  EXPECT_EQ(out.length, text.size());
  decoder_free(&d);
  decoder_free(&d);
  buffer_free(&out);
}

TEST(ContentDecoder, AllowanceTakesTheTighterLimit) {
  const struct {
    uint64_t max_out, bytes_out, bytes_in;
    uint32_t max_ratio;
    uint64_t allowance;
  } cases[] = {
      {0, 0, 0, 0, UINT64_MAX},
      {1000, 400, 10, 0, 600},
      {1000, 1000, 10, 0, 0},
      {1000, 1500, 10, 0, 0},
      {0, 1000000, 31, 1000, UINT64_MAX},  // ratio counts only from 32 compressed bytes on
      {0, 1000, 32, 1000, 31000},
      {0, 40000, 32, 1000, 0},
      {10000, 1000, 32, 1000, 9000},
      {0, 5, UINT64_MAX / 2, 1000, UINT64_MAX},  // cap does not fit in 64 bits: no ratio cap
  };
  for (const auto& c : cases) {
    ContentDecoder d{};
    d.max_out = c.max_out;
    d.bytes_out = c.bytes_out;
    d.bytes_in = c.bytes_in;
    d.max_ratio = c.max_ratio;
    EXPECT_EQ(decoder_allowance(&d), c.allowance)
        << c.max_out << " " << c.bytes_out << " " << c.bytes_in << " " << c.max_ratio;
  }
  EXPECT_EQ(decoder_allowance(nullptr), 0u);
}

TEST(ContentDecoder, IdentityAndUnsupportedKinds) {
  ContentDecoder d;
  ByteBuffer out;
  ErrorInfo err{};
  ASSERT_TRUE(buffer_init(&out, 0, 0));
  EXPECT_EQ(decoder_init(&d, ContentEncoding::unsupported, 0, 0), mv_body_decode_error);
  EXPECT_EQ(d.zstream, nullptr);
  decoder_free(&d);

  ASSERT_EQ(decoder_init(&d, ContentEncoding::identity, 5, 0), mv_ok);
  EXPECT_EQ(decoder_feed(&d, reinterpret_cast<const uint8_t*>("abcde"), 5, &out, &err), mv_ok);
  EXPECT_EQ(decoder_feed(&d, reinterpret_cast<const uint8_t*>("f"), 1, &out, &err), mv_body_limit_error);
  EXPECT_STREQ(err.message, limit_message(5).c_str());
  decoder_free(&d);
  buffer_free(&out);

  decoder_free(nullptr);
  EXPECT_EQ(decoder_init(nullptr, ContentEncoding::gzip, 0, 0), mv_body_decode_error);
}

TEST(ContentDecoder, MemoryFailuresLeakNothing) {
  const std::string text = sample_text(40000);
  const struct {
    const char* name;
    ContentEncoding kind;
    Bytes body;
  } cases[] = {
      {"gzip", ContentEncoding::gzip, concat(compress(text, kGzipBits), compress(text, kGzipBits))},
      {"deflate (zlib)", ContentEncoding::deflate, compress(text, kZlibBits)},
      {"deflate (raw)", ContentEncoding::deflate, compress(text, kRawBits)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::for_each_allocation_failure([&] {
      Decoded r = decode(c.kind, c.body, {100});
      // zlib's own allocation failures (its state at init, its window at the first inflate) are
      // memory failures too, never a body that "could not be decoded".
      ASSERT_TRUE(r.rc == mv_ok || r.rc == mv_memory_error)
          << error_code_name(static_cast<uint32_t>(r.rc)) << " " << r.err.message;
      if (r.rc == mv_ok) {
        EXPECT_EQ(r.out, text + (c.kind == ContentEncoding::gzip ? text : ""));
      }
    });
  }
}

// ---------------------------------------------------------------------------------------------
// br and zstd: each test runs over the codings this build decodes.

#ifdef MV_HAVE_BROTLI
Bytes brotli_compress(const std::string& data, int quality) {
  const std::string out = test::brotli_bytes(data, quality);
  return Bytes(out.begin(), out.end());
}
#endif

#ifdef MV_HAVE_ZSTD
Bytes zstd_compress(const std::string& data, int level) {
  const std::string out = test::zstd_bytes(data, level);
  return Bytes(out.begin(), out.end());
}
#endif

struct Coding {
  const char* name;
  ContentEncoding kind;
  Bytes (*compress)(const std::string& data, int level);
  int best_level;
};

std::vector<Coding> built_codings() {
  std::vector<Coding> codings;
#ifdef MV_HAVE_BROTLI
  codings.push_back({"br", ContentEncoding::brotli, brotli_compress, 11});
#endif
#ifdef MV_HAVE_ZSTD
  codings.push_back({"zstd", ContentEncoding::zstd, zstd_compress, 19});
#endif
  return codings;
}

Bytes cut(const Bytes& body, size_t from, size_t to) { return Bytes(body.begin() + from, body.begin() + to); }

// A zstd frame that declares its window and holds one empty last raw block: magic, a descriptor
// without content size, the window byte (exponent << 3 | mantissa, window log = 10 + exponent).
Bytes zstd_empty_frame(uint8_t window_byte) { return Bytes{0x28, 0xb5, 0x2f, 0xfd, 0x00, window_byte, 0x01, 0x00, 0x00}; }

TEST(ContentDecoderBrZstd, DecodesEveryWayItIsSplit) {
  const std::string text = sample_text(3000);
  const std::string more = sample_text(700, 7);
  for (const Coding& coding : built_codings()) {
    struct Case {
      std::string name;
      Bytes body;
      std::string expected;
    };
    std::vector<Case> cases = {
        {"text", coding.compress(text, 5), text},
        {"text, best level", coding.compress(text, coding.best_level), text},
        {"nothing", coding.compress("", 5), ""},
        {"empty body", Bytes{}, ""},
    };
    if (coding.kind == ContentEncoding::zstd) {
      // RFC 8878 section 3.1: frames follow one another; skippable frames decode to nothing.
      const Bytes skippable = {0x50, 0x2a, 0x4d, 0x18, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
      cases.push_back({"two frames", concat(coding.compress(text, 5), coding.compress(more, 5)), text + more});
      cases.push_back({"a skippable frame first", concat(skippable, coding.compress(more, 5)), more});
      cases.push_back({"an 8 MiB window", zstd_empty_frame(0x68), ""});
    }
    for (const Case& c : cases) {
      for_each_split(c.body, [&](const std::vector<size_t>& cuts, const std::string& how) {
        SCOPED_TRACE(std::string(coding.name) + ", " + c.name + ", " + how);
        Decoded r = decode(coding.kind, c.body, cuts);
        ASSERT_EQ(r.rc, mv_ok) << r.err.message;
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.bytes_in, c.body.size());
        EXPECT_EQ(r.bytes_out, c.expected.size());
      });
    }
  }
}

TEST(ContentDecoderBrZstd, RefusesBadStreams) {
  const std::string text = sample_text(2000);
  const char* kTruncated = "compressed body ended before the end of its stream";
  const char* kAfterEnd = "data after the end of the compressed stream";
  const char* kMalformed = "malformed compressed data";
  for (const Coding& coding : built_codings()) {
    const Bytes body = coding.compress(text, 5);
    Bytes damaged = body;
    for (size_t i = 10; i < 30; ++i) damaged[i] ^= 0x55;
    struct Case {
      std::string name;
      Bytes body;
      const char* message;
    };
    std::vector<Case> cases = {
        {"cut short", cut(body, 0, body.size() - 1), kTruncated},
        {"only its first bytes", cut(body, 0, 4), kTruncated},
        {"damaged in the middle", damaged, kMalformed},
        {"bytes that are not a stream", Bytes(20, 0xff), kMalformed},
    };
    if (coding.kind == ContentEncoding::brotli) {
      // A brotli stream has one end and nothing may follow it.
      cases.push_back({"then a byte", concat(body, Bytes{0}), kAfterEnd});
      cases.push_back({"then itself again", concat(body, body), kAfterEnd});
    } else {
      // After a zstd frame comes another frame: the start of one is a truncated body, and bytes
      // that cannot begin one are malformed as soon as they arrive.
      cases.push_back({"then the start of a frame", concat(body, Bytes{0x28, 0xb5}), kTruncated});
      cases.push_back({"then a byte", concat(body, Bytes{0}), kMalformed});
      cases.push_back({"then junk", concat(body, Bytes{'j', 'u', 'n', 'k', '!'}), kMalformed});
      cases.push_back({"a 16 MiB window", zstd_empty_frame(0x70), "zstd frame needs a window larger than 8 MiB"});
      // The format before zstd 1.0 (magic 0xFD2FB527) is not the content coding, alone or after a
      // frame; found by the fuzzer, which saw libzstd take it whole but refuse it byte by byte.
      const Bytes legacy = {0x27, 0xb5, 0x2f, 0xfd, 0x64, 0xb7, 0x02, 0x04, 0x00};
      cases.push_back({"a frame of the old format", legacy, kMalformed});
      cases.push_back({"then a frame of the old format", concat(body, legacy), kMalformed});
    }
    for (const Case& c : cases) {
      for_each_split(c.body, [&](const std::vector<size_t>& cuts, const std::string& how) {
        SCOPED_TRACE(std::string(coding.name) + ", " + c.name + ", " + how);
        Decoded r = decode(coding.kind, c.body, cuts);
        EXPECT_EQ(r.rc, mv_body_decode_error);
        EXPECT_STREQ(r.err.message, c.message);
        EXPECT_EQ(r.err.phase, Phase::decode);
      });
    }
  }
}

// A body cut short fails at its end, and what it decoded until then does not depend on how it
// was cut: brotli may ask for input while still holding decoded bytes that did not fit the room.
TEST(ContentDecoderBrZstd, CutBodiesHandOutTheSameBytesHoweverTheyArrive) {
  const std::string text = sample_text(200000) + std::string(200000, 'x');
  for (const Coding& coding : built_codings()) {
    const Bytes whole = coding.compress(text, 5);
    std::vector<std::pair<std::string, Bytes>> bodies = {{"nine tenths of a body", cut(whole, 0, whole.size() * 9 / 10)}};
    if (coding.kind == ContentEncoding::brotli) {
      // Found by the fuzzer: 14 bytes whose first 16 KiB room fills just as the input runs out.
      bodies.push_back({"pending output", {0x5b, 0xff, 0xfb, 0x8f, 0x1c, 0x22, 0x20, 0x1e, 0x0b, 0x04, 0x72, 0x21, 0x02, 0x97}});
    }
    for (const auto& [name, body] : bodies) {
      SCOPED_TRACE(std::string(coding.name) + ", " + name);
      const Decoded at_once = decode(coding.kind, body, {}, 0, 0);
      EXPECT_EQ(at_once.rc, mv_body_decode_error);
      EXPECT_GT(at_once.out.size(), 16384u);  // more than one step of room
      for (const std::vector<size_t>& cuts : {byte_by_byte(body), std::vector<size_t>{1, body.size() - 1}}) {
        const Decoded r = decode(coding.kind, body, cuts, 0, 0);
        EXPECT_EQ(r.rc, mv_body_decode_error);
        EXPECT_TRUE(r.out == at_once.out) << r.out.size() << " bytes, not " << at_once.out.size();
      }
    }
  }
}

TEST(ContentDecoderBrZstd, SizeLimitKeepsExactlyTheAllowedBytes) {
  for (const Coding& coding : built_codings()) {
    for (size_t decoded : {size_t{1000}, size_t{1001}}) {
      const std::string text = sample_text(decoded, 3);
      const Bytes body = coding.compress(text, 5);
      for_each_split(body, [&](const std::vector<size_t>& cuts, const std::string& how) {
        SCOPED_TRACE(std::string(coding.name) + ", " + std::to_string(decoded) + " bytes, " + how);
        Decoded r = decode(coding.kind, body, cuts, 1000);
        ASSERT_EQ(r.rc, decoded == 1000 ? mv_ok : mv_body_limit_error) << r.err.message;
        EXPECT_EQ(r.out, text.substr(0, 1000));
        if (r.rc != mv_ok) {
          EXPECT_STREQ(r.err.message, limit_message(1000).c_str());
        }
      });
    }
  }
}

TEST(ContentDecoderBrZstd, BombStopsAtItsAllowance) {
  const std::string zeros(10 * 1024 * 1024, '\0');
  const uint64_t kMiB = 1024 * 1024;
  for (const Coding& coding : built_codings()) {
    const Bytes bomb = coding.compress(zeros, coding.best_level);
    // br packs 10 MiB of zeros into fewer bytes than the ratio's 32-byte floor: the ratio must
    // hold from the first byte for it.
    const struct {
      const char* name;
      uint64_t max_out;
      uint32_t max_ratio;
      bool ratio_message;
    } cases[] = {
        {"ratio", 0, 1000, true},
        {"size", kMiB, 0, false},
        {"size exactly at the decoded length", zeros.size() - 1, 0, false},
    };
    for (const auto& c : cases) {
      for (bool bytewise : {false, true}) {
        SCOPED_TRACE(std::string(coding.name) + ", " + c.name + (bytewise ? ", byte by byte" : ", whole"));
        Decoded r = decode(coding.kind, bomb, bytewise ? byte_by_byte(bomb) : std::vector<size_t>{}, c.max_out,
                           c.max_ratio);
        ASSERT_EQ(r.rc, mv_body_limit_error);
        EXPECT_EQ(r.err.phase, Phase::decode);
        EXPECT_EQ(r.out.size(), r.bytes_out);
        if (c.ratio_message) {
          EXPECT_TRUE(is_ratio_message(r.err.message, 1000)) << r.err.message;
          EXPECT_LE(r.bytes_out, 1000 * std::max<uint64_t>(r.bytes_in, 32));
        } else {
          EXPECT_STREQ(r.err.message, limit_message(c.max_out).c_str());
          EXPECT_EQ(r.bytes_out, c.max_out);
        }
      }
    }
    // One byte more of room and the same bomb decodes whole.
    Decoded r = decode(coding.kind, bomb, {}, zeros.size(), 0);
    ASSERT_EQ(r.rc, mv_ok) << r.err.message;
    EXPECT_TRUE(r.out == zeros);
  }
}

// Large bodies in large pieces: complete, with output steps grown to their largest; with the
// ratio limit on, text that compresses moderately passes.
TEST(ContentDecoderBrZstd, LargeBodiesDecodeCompletely) {
  const std::string zeros(3 * 1024 * 1024 + 17, 'z');
  const std::string text = sample_text(300000);
  for (const Coding& coding : built_codings()) {
    SCOPED_TRACE(coding.name);
    const Bytes body = coding.compress(zeros, coding.best_level);
    for (uint64_t max_out : {uint64_t{0}, UINT64_MAX}) {
      ContentDecoder d;
      ASSERT_EQ(decoder_init(&d, coding.kind, max_out, 0), mv_ok);
      ByteBuffer out;
      ASSERT_TRUE(buffer_init(&out, 0, 0));
      ErrorInfo err{};
      EXPECT_EQ(decoder_feed(&d, body.data(), body.size(), &out, &err), mv_ok) << err.message;
      EXPECT_EQ(decoder_feed(&d, nullptr, 0, &out, &err), mv_ok) << err.message;
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(out.data), out.length) == zeros);
      EXPECT_EQ(d.output_step, 1048576u);
      decoder_free(&d);
      buffer_free(&out);
    }
    const Bytes text_body = coding.compress(text, 5);
    Decoded r = decode(coding.kind, text_body, {text_body.size() / 3}, UINT64_MAX, 1000);
    ASSERT_EQ(r.rc, mv_ok) << r.err.message;
    EXPECT_TRUE(r.out == text);
  }
}

TEST(ContentDecoderBrZstd, MemoryFailuresLeakNothing) {
  const std::string text = sample_text(40000);
  for (const Coding& coding : built_codings()) {
    SCOPED_TRACE(coding.name);
    const Bytes body = coding.compress(text, 5);
    test::for_each_allocation_failure([&] {
      Decoded r = decode(coding.kind, body, {100});
      // The libraries' own allocation failures are memory failures, never undecodable bodies.
      ASSERT_TRUE(r.rc == mv_ok || r.rc == mv_memory_error)
          << error_code_name(static_cast<uint32_t>(r.rc)) << " " << r.err.message;
      if (r.rc == mv_ok) {
        EXPECT_EQ(r.out, text);
      }
    });
  }
}

}  // namespace
}  // namespace mv
