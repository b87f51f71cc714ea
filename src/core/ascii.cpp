#include "core/ascii.h"

#include <cstring>

namespace mv {
namespace {

inline uint8_t fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

}  // namespace

int ascii_casecmp_n(const char* a, uint64_t a_len, const char* b, uint64_t b_len) {
  if (a_len != b_len) return a_len < b_len ? -1 : 1;
  const uint8_t* ua = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* ub = reinterpret_cast<const uint8_t*>(b);
  for (uint64_t i = 0; i < a_len; ++i) {
    uint8_t ca = fold(ua[i]);
    uint8_t cb = fold(ub[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

int ascii_casecmp(const char* a, const char* b) {
  // A null text sorts before every text so the result stays defined; equal only to null.
  if (a == nullptr || b == nullptr) return (a == b) ? 0 : (a == nullptr ? -1 : 1);
  return ascii_casecmp_n(a, std::strlen(a), b, std::strlen(b));
}

}  // namespace mv
