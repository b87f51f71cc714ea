// C_mv_sha256_hex: the SHA-256 of a raw vector for R code (a signing function's body hash),
// through the same crypto library the TLS layer uses.
#include "binding/routines.h"
#include "tls/hash.h"

extern "C" SEXP C_mv_sha256_hex(SEXP bytes) {
  if (TYPEOF(bytes) != RAWSXP) Rf_error("bytes must be a raw vector");
  uint8_t digest[mv::kHashMaxBytes];
  if (!mv::hash_bytes(mv::HashAlgorithm::sha256, RAW(bytes), static_cast<uint64_t>(XLENGTH(bytes)),
                      digest)) {
    Rf_error("the crypto library cannot compute SHA-256");
  }
  static const char kHex[] = "0123456789abcdef";
  char hex[2 * mv::kHashMaxBytes + 1];
  for (uint64_t k = 0; k < 32; ++k) {
    hex[2 * k] = kHex[digest[k] >> 4];
    hex[2 * k + 1] = kHex[digest[k] & 0x0F];
  }
  hex[64] = '\0';
  return Rf_mkString(hex);
}
