#include "http/cookie_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/buffer.h"
#include "net/url.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

using test::for_each_allocation_failure;

constexpr int64_t kNow = 1700000000;

std::string written(const CookieJar& jar, int64_t now = kNow) {
  ByteBuffer out;
  EXPECT_TRUE(buffer_init(&out, 64, 0));
  EXPECT_TRUE(cookie_text_write(&jar, now, &out));
  std::string text(reinterpret_cast<const char*>(out.data), out.length);
  buffer_free(&out);
  return text;
}

// The cookie lines only, without the header comment.
std::string lines_of(const std::string& file) {
  std::string out;
  size_t at = 0;
  while (at < file.size()) {
    size_t nl = file.find('\n', at);
    std::string line = file.substr(at, nl - at);
    if (!line.empty() && (line[0] != '#' || line.rfind("#HttpOnly_", 0) == 0)) out += line + "\n";
    at = nl == std::string::npos ? file.size() : nl + 1;
  }
  return out;
}

void set(CookieJar* jar, const char* url, const char* line) {
  ParsedUrl u{};
  ASSERT_EQ(url_parse(&u, url, url + std::strlen(url)), mv_ok);
  CookieVerdict v;
  EXPECT_EQ(cookie_jar_set(jar, &u, line, kNow, &v), mv_ok);
  EXPECT_EQ(v, CookieVerdict::stored) << line;
  url_free(&u);
}

TEST(CookieText, WritesWhatCurlWritesAndReadsItBack) {
  CookieJar jar;
  cookie_jar_init(&jar);
  set(&jar, "https://www.example.com/a/b", "host=1");
  set(&jar, "https://www.example.com/", "dom=2; Domain=example.com; Path=/; Max-Age=100");
  set(&jar, "https://www.example.com/", "sec=3; Secure; HttpOnly; Path=/x");
  set(&jar, "https://www.example.com/", "empty=; Path=/");
  set(&jar, "https://www.example.com/", "gone=1; Max-Age=5");
  const std::string expected =
      "www.example.com\tFALSE\t/a\tFALSE\t0\thost\t1\n"
      ".example.com\tTRUE\t/\tFALSE\t1700000100\tdom\t2\n"
      "#HttpOnly_www.example.com\tFALSE\t/x\tTRUE\t0\tsec\t3\n"
      "www.example.com\tFALSE\t/\tFALSE\t0\tempty\t\n";
  // A cookie expired by the time of writing is left out.
  std::string file = written(jar, kNow + 10);
  EXPECT_EQ(file.rfind("# Netscape HTTP Cookie File\n", 0), 0u);
  EXPECT_EQ(lines_of(file), expected);

  CookieJar back;
  cookie_jar_init(&back);
  uint64_t skipped = 99;
  ASSERT_EQ(cookie_text_read(&back, file.data(), file.size(), kNow + 10, &skipped), mv_ok);
  EXPECT_EQ(skipped, 0u);
  EXPECT_EQ(lines_of(written(back, kNow + 10)), expected);
  cookie_jar_free(&back);
  cookie_jar_free(&jar);
}

TEST(CookieText, ReadsOtherWritersAndSkipsWhatIsNotACookie) {
  const std::string file =
      "# Netscape HTTP Cookie File\r\n"
      "# https://curl.se/docs/http-cookies.html\r\n"
      "\r\n"
      ".example.org\tTRUE\t/\tTRUE\t2000000000\tdotted\tv1\r\n"
      "example.org\tTRUE\t/p\tFALSE\t0\tsub\tv2\n"
      "#HttpOnly_h.test\tFALSE\t/\tFALSE\t0\tho\tv3\n"
      "h.test\tFALSE\t/\tFALSE\t0\tnovalue\n"
      "h.test\tFALSE\t/\tFALSE\t0\ttabbed\tvalue with\ttab\n"
      "h.test\tFALSE\t/\tFALSE\t1000\texpired\tv\n"
      "h.test\tMAYBE\t/\tFALSE\t0\tbadflag\tv\n"
      "h.test\tFALSE\t/\tFALSE\tsoon\tbadtime\tv\n"
      "h.test\tFALSE\tnoslash\tFALSE\t0\tbadpath\tv\n"
      "h.test\tFALSE\t/\n"
      "\tFALSE\t/\tFALSE\t0\tnodomain\tv\n"
      "h.test\tFALSE\t/\tFALSE\t0\t\tnoname\n"
      "h.test\tFALSE\t/\tFALSE\t0\tlast\tno newline";
  CookieJar jar;
  cookie_jar_init(&jar);
  uint64_t skipped = 0;
  ASSERT_EQ(cookie_text_read(&jar, file.data(), file.size(), kNow, &skipped), mv_ok);
  EXPECT_EQ(skipped, 7u);
  EXPECT_EQ(lines_of(written(jar)),
            ".example.org\tTRUE\t/\tTRUE\t2000000000\tdotted\tv1\n"
            ".example.org\tTRUE\t/p\tFALSE\t0\tsub\tv2\n"
            "#HttpOnly_h.test\tFALSE\t/\tFALSE\t0\tho\tv3\n"
            "h.test\tFALSE\t/\tFALSE\t0\tnovalue\t\n"
            "h.test\tFALSE\t/\tFALSE\t0\tlast\tno newline\n");
  cookie_jar_free(&jar);
}

TEST(CookieText, ReadUnderAllocationFailures) {
  const std::string file =
      "a.test\tFALSE\t/\tFALSE\t0\tone\t1\n.a.test\tTRUE\t/\tFALSE\t0\ttwo\t2\n";
  for_each_allocation_failure([&file] {
    CookieJar jar;
    cookie_jar_init(&jar);
    uint64_t skipped = 0;
    ErrorCode rc = cookie_text_read(&jar, file.data(), file.size(), kNow, &skipped);
    EXPECT_TRUE(rc == mv_ok || rc == mv_memory_error);
    if (rc == mv_ok) {
      EXPECT_EQ(jar.count, 2u);
    }
    cookie_jar_free(&jar);
  });
}

}  // namespace
}  // namespace mv
