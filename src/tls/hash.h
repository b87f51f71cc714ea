// Message digests and random bytes from the TLS backend's crypto library, for what HTTP itself
// hashes (Digest authentication): OpenSSL's EVP on OpenSSL builds, CryptoAPI on Windows.
#pragma once

#include <cstdint>

namespace mv {

enum class HashAlgorithm : int32_t { md5 = 0, sha256 = 1 };

// The longest digest of any algorithm above, in bytes.
constexpr uint64_t kHashMaxBytes = 32;

// The digest's length in bytes: 16 for MD5, 32 for SHA-256.
uint64_t hash_length(HashAlgorithm alg);

// Writes the digest of the len bytes at data into out (hash_length(alg) bytes). False when the
// backend cannot compute it (the algorithm is disabled, or memory runs out).
bool hash_bytes(HashAlgorithm alg, const uint8_t* data, uint64_t len, uint8_t* out);

// Fills out with len bytes from the backend's cryptographic generator. False when it fails.
bool hash_random_bytes(uint8_t* out, uint64_t len);

}  // namespace mv
