#include "http/cookie_jar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/buffer.h"
#include "http/header_list.h"
#include "http/public_suffix.h"
#include "net/url.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

using test::for_each_allocation_failure;
using test::LiveBlocks;

constexpr int64_t kNow = 1700000000;

struct Url {
  ParsedUrl url{};
  explicit Url(const std::string& text) {
    EXPECT_EQ(url_parse(&url, text.data(), text.data() + text.size()), mv_ok) << text;
  }
  ~Url() { url_free(&url); }
};

struct Jar {
  CookieJar jar{};
  Jar() { cookie_jar_init(&jar); }
  ~Jar() { cookie_jar_free(&jar); }

  CookieVerdict set(const std::string& from, const std::string& line, int64_t now = kNow) {
    Url u(from);
    CookieVerdict verdict = CookieVerdict::malformed;
    EXPECT_EQ(cookie_jar_set(&jar, &u.url, line.c_str(), now, &verdict), mv_ok);
    return verdict;
  }

  std::string header(const std::string& to, int64_t now = kNow) {
    Url u(to);
    ByteBuffer out;
    EXPECT_TRUE(buffer_init(&out, 64, 0));
    uint64_t count = 0;
    EXPECT_TRUE(cookie_jar_header(&jar, &u.url, now, &out, &count));
    std::string text(reinterpret_cast<const char*>(out.data), out.length);
    buffer_free(&out);
    return text;
  }
};

const char* verdict_name(CookieVerdict v) {
  switch (v) {
    case CookieVerdict::stored: return "stored";
    case CookieVerdict::deleted: return "deleted";
    case CookieVerdict::malformed: return "malformed";
    case CookieVerdict::too_large: return "too_large";
    case CookieVerdict::foreign_domain: return "foreign_domain";
    case CookieVerdict::public_suffix: return "public_suffix";
    case CookieVerdict::insecure: return "insecure";
    case CookieVerdict::bad_prefix: return "bad_prefix";
  }
  return "?";
}

// One Set-Cookie from one URL into an empty jar, then the Cookie value sent to another URL.
struct SetCase {
  const char* name;
  const char* from;
  std::string line;
  const char* verdict;
  const char* to;
  const char* sent;
};

TEST(CookieJar, StoresAndSendsByTheRules) {
  const std::string big(kCookieMaxBytes, 'v');
  const SetCase cases[] = {
      {"host-only to its host", "http://example.com/", "a=1", "stored", "http://example.com/x",
       "a=1"},
      {"host-only not to a subdomain", "http://example.com/", "a=1", "stored",
       "http://www.example.com/", ""},
      {"host-only not to the parent", "http://www.example.com/", "a=1", "stored",
       "http://example.com/", ""},
      {"value trimmed, = in the value kept", "http://h.test/", " a = x=y ; Path=/", "stored",
       "http://h.test/", "a=x=y"},
      {"empty value", "http://h.test/", "a=", "stored", "http://h.test/", "a="},
      {"Domain reaches subdomains", "http://www.example.com/", "a=1; Domain=example.com",
       "stored", "http://deep.sub.example.com/", "a=1"},
      {"Domain with a leading dot and upper case", "http://www.example.com/",
       "a=1; domain=.EXAMPLE.com", "stored", "http://x.example.com/", "a=1"},
      {"Domain not to a look-alike", "http://www.example.com/", "a=1; Domain=example.com",
       "stored", "http://badexample.com/", ""},
      {"Domain of another site", "http://example.com/", "a=1; Domain=other.com",
       "foreign_domain", "http://other.com/", ""},
      {"Domain of a subdomain", "http://example.com/", "a=1; Domain=www.example.com",
       "foreign_domain", "http://www.example.com/", ""},
      {"Domain a top-level domain", "http://www.example.com/", "a=1; Domain=com",
       "public_suffix", "http://other.com/", ""},
      {"Domain a second-level suffix", "http://shop.co.uk/", "a=1; Domain=co.uk",
       "public_suffix", "http://bank.co.uk/", ""},
      {"Domain a hosting platform", "http://me.github.io/", "a=1; Domain=github.io",
       "public_suffix", "http://you.github.io/", ""},
      {"Domain the host itself when it is a suffix", "http://localhost/",
       "a=1; Domain=localhost", "stored", "http://localhost/", "a=1"},
      {"an address as Domain stays host-only", "http://127.0.0.1/", "a=1; Domain=127.0.0.1",
       "stored", "http://127.0.0.1/", "a=1"},
      {"a partial address is foreign", "http://127.0.0.1/", "a=1; Domain=0.0.1",
       "foreign_domain", "http://127.0.0.1/", ""},
      {"empty Domain ignored", "http://example.com/", "a=1; Domain=", "stored",
       "http://www.example.com/", ""},
      {"default path is the directory", "http://h.test/a/b/page", "a=1", "stored",
       "http://h.test/a/b/other", "a=1"},
      {"default path not above it", "http://h.test/a/b/page", "a=1", "stored",
       "http://h.test/a/", ""},
      {"Path matches below a slash", "http://h.test/", "a=1; Path=/x", "stored",
       "http://h.test/x/y?q=1", "a=1"},
      {"Path matches itself", "http://h.test/", "a=1; Path=/x", "stored", "http://h.test/x",
       "a=1"},
      {"Path not a mere prefix", "http://h.test/", "a=1; Path=/x", "stored", "http://h.test/xy",
       ""},
      {"Path without a slash means the default", "http://h.test/d/page", "a=1; Path=x",
       "stored", "http://h.test/d/z", "a=1"},
      {"Secure to https", "https://h.test/", "a=1; Secure", "stored", "https://h.test/", "a=1"},
      {"Secure never over http", "https://h.test/", "a=1; Secure", "stored", "http://h.test/",
       ""},
      {"Secure not from http", "http://h.test/", "a=1; Secure", "insecure", "https://h.test/",
       ""},
      {"HttpOnly still sent", "http://h.test/", "a=1; HttpOnly", "stored", "http://h.test/",
       "a=1"},
      {"__Secure- needs Secure", "https://h.test/", "__Secure-a=1", "bad_prefix",
       "https://h.test/", ""},
      {"__SECURE- is the same prefix", "https://h.test/", "__SECURE-a=1", "bad_prefix",
       "https://h.test/", ""},
      {"__Secure- with Secure", "https://h.test/", "__Secure-a=1; Secure", "stored",
       "https://h.test/", "__Secure-a=1"},
      {"__Host- with Domain", "https://h.test/", "__Host-a=1; Secure; Path=/; Domain=h.test",
       "bad_prefix", "https://h.test/", ""},
      {"__Host- without Path=/", "https://h.test/", "__Host-a=1; Secure", "bad_prefix",
       "https://h.test/", ""},
      {"__Host- complete", "https://h.test/", "__Host-a=1; Secure; Path=/", "stored",
       "https://h.test/", "__Host-a=1"},
      {"__Host- not from http", "http://h.test/", "__Host-a=1; Secure; Path=/", "insecure",
       "https://h.test/", ""},
      {"Max-Age in the future", "http://h.test/", "a=1; Max-Age=60", "stored", "http://h.test/",
       "a=1"},
      {"Max-Age 0 deletes", "http://h.test/", "a=1; Max-Age=0", "deleted", "http://h.test/", ""},
      {"Max-Age negative deletes", "http://h.test/", "a=1; Max-Age=-5", "deleted",
       "http://h.test/", ""},
      {"Max-Age wins over a past Expires", "http://h.test/",
       "a=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=60", "stored", "http://h.test/",
       "a=1"},
      {"a past Expires deletes", "http://h.test/", "a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT",
       "deleted", "http://h.test/", ""},
      {"a malformed Max-Age is ignored", "http://h.test/", "a=1; Max-Age=1x", "stored",
       "http://h.test/", "a=1"},
      {"no equals sign", "http://h.test/", "justaname", "malformed", "http://h.test/", ""},
      {"empty name", "http://h.test/", "=v", "malformed", "http://h.test/", ""},
      {"control byte in the value", "http://h.test/", std::string("a=1\x01", 4), "malformed",
       "http://h.test/", ""},
      {"tab inside the value", "http://h.test/", "a=1\t2", "malformed", "http://h.test/", ""},
      {"tab inside the path", "http://h.test/", "a=1; Path=/x\ty", "malformed",
       "http://h.test/x", ""},
      {"tabs around the separators", "http://h.test/", "a=1\t;\tPath=/x\t;\tSecure\t",
       "insecure", "http://h.test/x", ""},
      {"control byte in an attribute", "http://h.test/", "a=1; Path=/\x7f", "malformed",
       "http://h.test/", ""},
      {"name and value at the limit", "http://h.test/", "a=" + big.substr(1), "stored",
       "http://h.test/", nullptr},
      {"name and value past the limit", "http://h.test/", "a=" + big, "too_large",
       "http://h.test/", ""},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    LiveBlocks live;
    {
      Jar jar;
      EXPECT_STREQ(verdict_name(jar.set(c.from, c.line)), c.verdict);
      std::string sent = jar.header(c.to);
      if (c.sent != nullptr) {
        EXPECT_EQ(sent, c.sent);
      } else {
        EXPECT_EQ(sent.size(), kCookieMaxBytes + 1);
      }
    }
    EXPECT_TRUE(live.leak_free());
  }
}

TEST(CookieJar, SendOrderAndReplacement) {
  Jar jar;
  const char* from = "http://h.test/";
  EXPECT_STREQ(verdict_name(jar.set(from, "a=1; Path=/")), "stored");
  EXPECT_STREQ(verdict_name(jar.set(from, "b=2; Path=/x")), "stored");
  EXPECT_STREQ(verdict_name(jar.set(from, "c=3; Path=/")), "stored");
  EXPECT_STREQ(verdict_name(jar.set(from, "b=other-path; Path=/x/y")), "stored");
  // Longer paths first; equal paths by creation, which a replacement keeps.
  EXPECT_STREQ(verdict_name(jar.set(from, "a=9; Path=/")), "stored");
  EXPECT_EQ(jar.header("http://h.test/x/y/z"), "b=other-path; b=2; a=9; c=3");
  EXPECT_EQ(jar.jar.count, 4u);
  // Section 5.3 step 11 keys a cookie by name, domain and path: a Domain cookie naming the host
  // replaces the host-only one, and reaches subdomains from then on.
  EXPECT_STREQ(verdict_name(jar.set(from, "a=d; Domain=h.test; Path=/")), "stored");
  EXPECT_EQ(jar.jar.count, 4u);
  EXPECT_EQ(jar.header("http://www.h.test/"), "a=d");
  EXPECT_STREQ(verdict_name(jar.set(from, "a=gone; Path=/; Max-Age=0")), "deleted");
  EXPECT_EQ(jar.header("http://h.test/"), "c=3");
}

TEST(CookieJar, ExpiryFollowsTheClock) {
  Jar jar;
  EXPECT_STREQ(verdict_name(jar.set("http://h.test/", "a=1; Max-Age=10", kNow)), "stored");
  EXPECT_STREQ(verdict_name(jar.set("http://h.test/", "s=session", kNow)), "stored");
  EXPECT_EQ(jar.header("http://h.test/", kNow + 9), "a=1; s=session");
  uint64_t changes = jar.jar.changes;
  EXPECT_EQ(jar.header("http://h.test/", kNow + 10), "s=session");
  EXPECT_EQ(jar.jar.count, 1u);
  EXPECT_GT(jar.jar.changes, changes);
  // Sending alone changes nothing that a saved file would hold.
  changes = jar.jar.changes;
  jar.header("http://h.test/", kNow + 11);
  EXPECT_EQ(jar.jar.changes, changes);
}

TEST(CookieJar, InsecureCookieCannotShadowASecureOne) {
  Jar jar;
  EXPECT_STREQ(verdict_name(jar.set("https://h.test/", "s=1; Secure; Path=/")), "stored");
  EXPECT_STREQ(verdict_name(jar.set("http://h.test/", "s=2; Path=/")), "insecure");
  EXPECT_STREQ(verdict_name(jar.set("http://www.h.test/", "s=2; Domain=h.test")), "insecure");
  EXPECT_STREQ(verdict_name(jar.set("http://h.test/", "t=2")), "stored");
  EXPECT_EQ(jar.header("https://h.test/"), "s=1; t=2");
}

TEST(CookieJar, LimitsEvictTheLeastRecentlyUsed) {
  Jar jar;
  for (uint64_t i = 0; i < kCookiesPerDomain; ++i) {
    std::string line = "c" + std::to_string(i) + "=v";
    ASSERT_STREQ(verdict_name(jar.set("http://h.test/", line)), "stored");
  }
  // Setting c0 again makes c1 the least recently used when the next one passes the limit.
  ASSERT_STREQ(verdict_name(jar.set("http://h.test/", "c0=v")), "stored");
  ASSERT_STREQ(verdict_name(jar.set("http://h.test/", "c50=v")), "stored");
  // Another domain has a limit of its own.
  ASSERT_STREQ(verdict_name(jar.set("http://other.test/", "o=v")), "stored");
  EXPECT_EQ(jar.jar.count, kCookiesPerDomain + 1);
  std::string sent = jar.header("http://h.test/");
  EXPECT_NE(sent.find("c0=v"), std::string::npos);
  EXPECT_EQ(sent.find("c1=v"), std::string::npos);
  EXPECT_NE(sent.find("c50=v"), std::string::npos);
}

TEST(CookieJar, StoresEverySetCookieOfAResponse) {
  Jar jar;
  Url u("http://h.test/");
  HeaderList headers;
  header_list_init_bounded(&headers);
  ASSERT_EQ(header_list_add_cstr(&headers, "Set-Cookie", "a=1"), mv_ok);
  ASSERT_EQ(header_list_add_cstr(&headers, "Content-Type", "text/plain"), mv_ok);
  ASSERT_EQ(header_list_add_cstr(&headers, "set-cookie", "b=2; Domain=elsewhere.test"), mv_ok);
  ASSERT_EQ(header_list_add_cstr(&headers, "Set-Cookie", "c=3"), mv_ok);
  EXPECT_EQ(cookie_jar_store_response(&jar.jar, &u.url, &headers, kNow), mv_ok);
  header_list_free(&headers);
  EXPECT_EQ(jar.header("http://h.test/"), "a=1; c=3");
}

TEST(CookieJar, AllocationFailuresLeaveTheJarWhole) {
  Url u("http://h.test/");
  for_each_allocation_failure([&u] {
    CookieJar jar;
    cookie_jar_init(&jar);
    CookieVerdict v;
    for (int i = 0; i < 20; ++i) {
      std::string line = "n" + std::to_string(i) + "=v";
      if (cookie_jar_set(&jar, &u.url, line.c_str(), kNow, &v) != mv_ok) break;
    }
    ByteBuffer out;
    uint64_t count = 0;
    if (buffer_init(&out, 0, 0)) {
      if (cookie_jar_header(&jar, &u.url, kNow, &out, &count)) {
        EXPECT_EQ(count, jar.count);
      }
    }
    buffer_free(&out);
    cookie_jar_free(&jar);
  });
}

struct DateCase {
  const char* text;
  bool ok;
  int64_t seconds;
};

TEST(CookieDate, ParsesTheFormatsServersSend) {
  const DateCase cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", true, 1445412480},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
      {"Sun Nov  6 08:49:37 1994", true, 784111777},
      {"sun, 06 NOVEMBER 1994 8:49:37 gmt", true, 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Tue, 19 Jan 2038 03:14:08 GMT", true, INT64_C(2147483648)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", true, INT64_C(253402300799)},
      {"Wed, 32 Oct 2015 07:28:00 GMT", false, 0},
      {"Wed, 21 Oct 2015 24:00:00 GMT", false, 0},
      {"Wed, 21 Oct 1600 07:28:00 GMT", false, 0},
      {"Wed, 21 Oct 2015", false, 0},
      {"21 2015 07:28:00", false, 0},
      {"", false, 0},
      {"garbage", false, 0},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t t = -1;
    EXPECT_EQ(cookie_date_parse(c.text, std::strlen(c.text), &t), c.ok);
    if (c.ok) {
      EXPECT_EQ(t, c.seconds);
    }
  }
}

TEST(PublicSuffix, OneLabelAndTheListedOnes) {
  const struct {
    const char* domain;
    bool is_suffix;
  } cases[] = {
      {"com", true},          {"localhost", true},     {"co.uk", true},
      {"github.io", true},    {"example.com", false},  {"shop.co.uk", false},
      {"me.github.io", false}, {"uk.co", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(public_suffix_is(c.domain, std::strlen(c.domain)), c.is_suffix) << c.domain;
  }
  EXPECT_FALSE(public_suffix_is("", 0));
}

#if defined(MV_HAVE_PSL)
// Registries the embedded list leaves out are known once libpsl gives the whole list.
TEST(PublicSuffix, TheWholeListWhenLibpslIsThere) {
  for (const char* suffix : {"co.ke", "or.ke", "gov.bd", "blogspot.co.uk"}) {
    EXPECT_TRUE(public_suffix_is(suffix, std::strlen(suffix))) << suffix;
  }
  for (const char* name : {"bank.co.ke", "example.gov.bd", "me.blogspot.co.uk"}) {
    EXPECT_FALSE(public_suffix_is(name, std::strlen(name))) << name;
  }
}
#endif

}  // namespace
}  // namespace mv
