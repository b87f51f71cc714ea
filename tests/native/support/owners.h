// Owners for library records in tests: each frees its record when the test's scope ends, so a
// failed expectation cannot leak it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/buffer.h"
#include "net/proxy.h"
#include "net/url.h"

namespace mv::test {

struct UrlOwner {
  ParsedUrl url{};
  explicit UrlOwner(const std::string& text) {
    EXPECT_EQ(url_parse(&url, text.data(), text.data() + text.size()), mv_ok) << text;
  }
  ~UrlOwner() { url_free(&url); }
};

struct Buffer {
  ByteBuffer b{};
  Buffer(uint64_t initial = 64, uint64_t limit = 0) { EXPECT_TRUE(buffer_init(&b, initial, limit)); }
  ~Buffer() { buffer_free(&b); }
  std::string str() const { return std::string(reinterpret_cast<const char*>(b.data), b.length); }
};

struct Config {
  ProxyConfig c{};
  ~Config() { proxy_config_free(&c); }
};

inline std::string or_null(const char* s) { return s == nullptr ? "(null)" : s; }

}  // namespace mv::test
