// cookie_jar_set, cookie_jar_header and the cookies.txt reader and writer: whatever the server
// sends, the jar keeps within its limits, stores only well-formed cookies scoped to the host or a
// parent of it, and writes a file that reads back to the same cookies.
//
// Input: a URL byte (one of a few hosts, http or https), the allocation countdown byte (0: none),
// a clock byte (seconds added to a fixed time between lines), then one Set-Cookie value a line.
// The whole payload is also read as a cookies.txt file.
#include <cstring>

#include "core/buffer.h"
#include "fuzz_support.h"
#include "http/cookie_jar.h"
#include "http/cookie_text.h"
#include "net/url.h"

namespace {

constexpr int64_t kStart = 1700000000;

const char* const kUrls[] = {
    "http://example.com/a/b", "https://www.example.com/", "http://127.0.0.1/x?y",
    "https://[::1]:8443/p/",  "http://shop.co.uk/",       "https://localhost/",
};

bool ends_with_label(const char* host, const char* domain) {
  size_t h = std::strlen(host), d = std::strlen(domain);
  return h == d ? std::strcmp(host, domain) == 0
                : h > d && std::strcmp(host + h - d, domain) == 0 && host[h - d - 1] == '.';
}

void check_jar(const mv::CookieJar& jar, const char* host) {
  MV_FUZZ_CHECK(jar.count <= jar.capacity);
  MV_FUZZ_CHECK(jar.count <= mv::kCookiesTotal);
  for (uint64_t i = 0; i < jar.count; ++i) {
    const mv::Cookie& c = jar.cookies[i];
    MV_FUZZ_CHECK(c.name[0] != '\0');
    MV_FUZZ_CHECK(std::strlen(c.name) + std::strlen(c.value) <= mv::kCookieMaxBytes);
    MV_FUZZ_CHECK(c.path[0] == '/');
    MV_FUZZ_CHECK(ends_with_label(host, c.domain));
    // Nothing that could split a header or a line of the saved file.
    const char* texts[4] = {c.name, c.value, c.path, c.domain};
    for (const char* t : texts) {
      for (; *t != '\0'; ++t) {
        MV_FUZZ_CHECK(static_cast<unsigned char>(*t) >= 0x20 && *t != 0x7f && *t != ';');
      }
    }
    uint64_t same_domain = 0;
    for (uint64_t j = 0; j < jar.count; ++j) {
      if (std::strcmp(jar.cookies[j].domain, c.domain) == 0) ++same_domain;
    }
    MV_FUZZ_CHECK(same_domain <= mv::kCookiesPerDomain);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  const char* url_text = kUrls[in.byte() % (sizeof kUrls / sizeof kUrls[0])];
  uint8_t countdown = in.byte();
  uint8_t step = in.byte();
  mv::ParsedUrl url;
  if (mv::url_parse(&url, url_text, url_text + std::strlen(url_text)) != mv::mv_ok) return 0;

  mv::CookieJar jar;
  mv::cookie_jar_init(&jar);
  mv::fuzz::maybe_inject_alloc_failure(countdown);
  int64_t now = kStart;
  const char* p = reinterpret_cast<const char*>(in.rest());
  const char* end = p + in.rest_size();
  char line[8192];
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* line_end = nl != nullptr ? nl : end;
    size_t n = static_cast<size_t>(line_end - p);
    if (n >= sizeof line) n = sizeof line - 1;
    std::memcpy(line, p, n);
    line[n] = '\0';
    uint64_t before = jar.count;
    mv::CookieVerdict verdict;
    mv::ErrorCode rc = mv::cookie_jar_set(&jar, &url, line, now, &verdict);
    if (rc != mv::mv_ok) MV_FUZZ_CHECK(jar.count == before);
    check_jar(jar, url.host);
    now += step;
    p = line_end + 1;
  }
  mv::ByteBuffer header;
  uint64_t sent = 0;
  if (mv::buffer_init(&header, 0, 0) && mv::cookie_jar_header(&jar, &url, now, &header, &sent)) {
    MV_FUZZ_CHECK(sent <= jar.count);
  }
  mv::buffer_free(&header);
  mv::alloc_fail_after(-1);

  // What is written reads back to the same cookies.
  mv::ByteBuffer file;
  if (mv::buffer_init(&file, 0, 0) && mv::cookie_text_write(&jar, now, &file)) {
    mv::CookieJar back;
    mv::cookie_jar_init(&back);
    uint64_t skipped = 0;
    MV_FUZZ_CHECK(mv::cookie_text_read(&back, reinterpret_cast<const char*>(file.data),
                                       file.length, now, &skipped) == mv::mv_ok);
    MV_FUZZ_CHECK(skipped == 0 && back.count == jar.count);
    mv::cookie_jar_free(&back);
  }
  mv::buffer_free(&file);
  mv::cookie_jar_free(&jar);

  // The payload as a file someone else wrote.
  mv::CookieJar read;
  mv::cookie_jar_init(&read);
  mv::fuzz::maybe_inject_alloc_failure(countdown);
  uint64_t skipped = 0;
  (void)mv::cookie_text_read(&read, reinterpret_cast<const char*>(in.rest()), in.rest_size(), kStart,
                             &skipped);
  mv::alloc_fail_after(-1);
  MV_FUZZ_CHECK(read.count <= mv::kCookiesTotal);
  mv::cookie_jar_free(&read);
  mv::url_free(&url);
  return 0;
}
