// Test bodies that must not shrink under compression or hide an off-by-one behind a repeat.
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mv::test {

// A fixed xorshift sequence: every run sends the same bytes, and they do not compress.
inline std::string incompressible(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xff);
  }
  return s;
}

}  // namespace mv::test
