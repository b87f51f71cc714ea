#include "tls/hash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace mv {

uint64_t hash_length(HashAlgorithm alg) { return alg == HashAlgorithm::md5 ? 16 : 32; }

bool hash_bytes(HashAlgorithm alg, const uint8_t* data, uint64_t len, uint8_t* out) {
  const EVP_MD* md = alg == HashAlgorithm::md5 ? EVP_md5() : EVP_sha256();
  if (md == nullptr) return false;
  unsigned int written = 0;
  // EVP_Digest takes a size_t; data may be null only for an empty input.
  static const uint8_t kNothing = 0;
  return EVP_Digest(data != nullptr ? data : &kNothing, static_cast<size_t>(len), out, &written, md,
                    nullptr) == 1 &&
         written == hash_length(alg);
}

bool hash_random_bytes(uint8_t* out, uint64_t len) {
  if (len > static_cast<uint64_t>(INT_MAX)) return false;
  return RAND_bytes(out, static_cast<int>(len)) == 1;
}

}  // namespace mv
