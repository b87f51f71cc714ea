#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tls/hash.h"

namespace mv {
namespace {

std::string hex_of(const uint8_t* bytes, uint64_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint64_t k = 0; k < n; ++k) {
    out += kHex[bytes[k] >> 4];
    out += kHex[bytes[k] & 0x0F];
  }
  return out;
}

// The digests Digest authentication takes from CryptoAPI, against the published test vectors
// (RFC 1321 appendix A.5, FIPS 180-2 appendix B.1) and the empty input.
TEST(HashCryptoapi, KnownDigests) {
  struct Case {
    HashAlgorithm alg;
    const char* input;
    const char* hex;
  };
  const Case cases[] = {
      {HashAlgorithm::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {HashAlgorithm::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {HashAlgorithm::sha256, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {HashAlgorithm::sha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    uint8_t out[kHashMaxBytes];
    ASSERT_TRUE(
        hash_bytes(c.alg, reinterpret_cast<const uint8_t*>(c.input), std::strlen(c.input), out));
    EXPECT_EQ(hex_of(out, hash_length(c.alg)), c.hex);
  }
}

TEST(HashCryptoapi, RandomBytesDiffer) {
  uint8_t a[16];
  uint8_t b[16];
  ASSERT_TRUE(hash_random_bytes(a, sizeof a));
  ASSERT_TRUE(hash_random_bytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace mv
