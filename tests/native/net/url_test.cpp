#include "net/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/alloc.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

// Building a std::string from null is undefined, and the marker also keeps a missing field apart
// from an empty one in comparisons.
std::string or_null(const char* s) { return s == nullptr ? std::string("(null)") : std::string(s); }

ErrorCode parse(ParsedUrl* out, const std::string& text) {
  // Passes the end by size and not by terminator, so a 0 byte inside the text reaches the parser.
  return url_parse(out, text.data(), text.data() + text.size());
}

ErrorCode resolve(ParsedUrl* out, const ParsedUrl* base, const std::string& ref) {
  return url_resolve(out, base, ref.data(), ref.data() + ref.size());
}

::testing::AssertionResult is_zeroed(const ParsedUrl& u) {
  if (u.scheme == nullptr && u.host == nullptr && u.target == nullptr && u.userinfo == nullptr &&
      u.port == 0 && u.is_https == 0 && u.port_explicit == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "record not zeroed: scheme " << or_null(u.scheme)
                                       << ", host " << or_null(u.host) << ", port " << u.port;
}

// A record holding stale values, to show that a failing call zeroes what it was given.
ParsedUrl stale_record() {
  // Static text and not heap memory: the called function has to overwrite these pointers without
  // freeing them, because it is given them as leftovers and not as its own.
  static char text[] = "stale";
  ParsedUrl u{};
  u.scheme = text;
  u.host = text;
  u.target = text;
  u.port = 1;
  u.is_https = 1;
  u.port_explicit = 1;
  return u;
}

struct Expected {
  const char* scheme;
  const char* host;
  const char* target;
  const char* userinfo;  // null: the URL has none
  uint16_t port;
  int32_t port_explicit;
};

void expect_url(const ParsedUrl& u, const Expected& e) {
  EXPECT_EQ(or_null(u.scheme), e.scheme);
  EXPECT_EQ(or_null(u.host), e.host);
  EXPECT_EQ(or_null(u.target), e.target);
  EXPECT_EQ(or_null(u.userinfo), or_null(e.userinfo));
  EXPECT_EQ(u.port, e.port);
  EXPECT_EQ(u.port_explicit, e.port_explicit);
  // Derived from the expected scheme, so a row cannot state a flag that contradicts its scheme.
  EXPECT_EQ(u.is_https, std::strcmp(e.scheme, "https") == 0 ? 1 : 0);
}

struct ParseCase {
  const char* input;
  Expected want;
};

TEST(UrlParse, UsableUrls) {
  const ParseCase cases[] = {
      {"HTTP://MyHost/a", {"http", "myhost", "/a", nullptr, 80, 0}},
      {"https://h", {"https", "h", "/", nullptr, 443, 0}},
      {"https://h:443", {"https", "h", "/", nullptr, 443, 1}},
      {"HtTpS://H/", {"https", "h", "/", nullptr, 443, 0}},
      {"http://h:8080", {"http", "h", "/", nullptr, 8080, 1}},
      {"http://h:65535/", {"http", "h", "/", nullptr, 65535, 1}},
      {"http://h:0080/", {"http", "h", "/", nullptr, 80, 1}},
      {"http://h:/", {"http", "h", "/", nullptr, 80, 0}},
      {"https://h:", {"https", "h", "/", nullptr, 443, 0}},
      {"http://[::1]:8080/x?y#z", {"http", "::1", "/x?y", nullptr, 8080, 1}},
      {"http://[::FFFF:1.2.3.4]/", {"http", "::ffff:1.2.3.4", "/", nullptr, 80, 0}},
      {"http://a./", {"http", "a", "/", nullptr, 80, 0}},
      {"http://Www.Example.COM.:81/", {"http", "www.example.com", "/", nullptr, 81, 1}},
      {"http://1.2.3.4./", {"http", "1.2.3.4", "/", nullptr, 80, 0}},
      {"http://h/?", {"http", "h", "/?", nullptr, 80, 0}},
      {"http://h?", {"http", "h", "/?", nullptr, 80, 0}},
      {"http://h/?#f", {"http", "h", "/?", nullptr, 80, 0}},
      {"http://h/p?a=1&b=%20#frag", {"http", "h", "/p?a=1&b=%20", nullptr, 80, 0}},
      {"http://h/a%2Fb", {"http", "h", "/a%2Fb", nullptr, 80, 0}},
      {"http://h/A/B/", {"http", "h", "/A/B/", nullptr, 80, 0}},
      {"http://h//", {"http", "h", "//", nullptr, 80, 0}},
      {"http://h/a/./../b", {"http", "h", "/a/./../b", nullptr, 80, 0}},
      {"http://user:pw@h/", {"http", "h", "/", "user:pw", 80, 0}},
      {"http://User:P%40ss@H:8080/x", {"http", "h", "/x", "User:P%40ss", 8080, 1}},
      {"http://@h/", {"http", "h", "/", "", 80, 0}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    ParsedUrl u = stale_record();
    // ASSERT rather than EXPECT, since after a failure the fields would be null and the checks
    // that follow would only add noise.
    ASSERT_EQ(parse(&u, c.input), mv_ok);
    expect_url(u, c.want);
    url_free(&u);
    // url_free() also resets ports and flags, which makes a second call on the same record
    // harmless.
    EXPECT_TRUE(is_zeroed(u));
  }
}

TEST(UrlParse, TextNeedNotBeTerminated) {
  const char text[] = "http://h/abc";
  ParsedUrl u{};
  // Only "http://h/a" is given; the rest of the array must not be read as part of the URL.
  ASSERT_EQ(url_parse(&u, text, text + 10), mv_ok);
  EXPECT_STREQ(u.target, "/a");
  url_free(&u);
}

struct RefusedCase {
  const char* name;
  // A std::string and not a char pointer, because two rows contain a 0 byte and need an explicit
  // length.
  std::string input;
};

TEST(UrlParse, RefusedUrls) {
  const RefusedCase cases[] = {
      {"port 0", "http://h:0/"},
      {"port 00", "http://h:00/"},
      {"port 65536", "http://h:65536/"},
      {"port far past 16 bits", "http://h:99999999999999999999/"},
      {"port 8o", "http://h:8o/"},
      {"host a..b", "http://a..b/"},
      {"host .a", "http://.a/"},
      {"host .", "http://./"},
      {"host a.. (only one dot is dropped)", "http://a../"},
      {"empty host", "http:///x"},
      {"empty host with port", "http://:80/"},
      {"IPvFuture literal", "http://[v1.x]/"},
      {"scheme ftp", "ftp://h/"},
      {"scheme https-like", "httpss://h/"},
      {"scheme then path", "http:/x"},
      {"scheme then rootless path", "http:x"},
      {"relative reference", "/relative"},
      {"network-path reference", "//h/x"},
      {"opaque URI", "mailto:a@b"},
      {"leading blank", " http://h/"},
      {"trailing blank", "http://h/ "},
      {"blank inside", "http://h/a b"},
      {"empty text", ""},
      {"0 byte in path", std::string("http://h/a\0b", 12)},
      {"0 byte at end", std::string("http://h/\0", 10)},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedUrl u = stale_record();
    EXPECT_EQ(parse(&u, c.input), mv_url_error);
    EXPECT_TRUE(is_zeroed(u));
  }
}

// The explanation names what is wrong, in a clause that reads after "not a usable URL: ".
TEST(UrlParseExplained, RefusalsSayWhy) {
  const struct {
    std::string input;
    const char* reason;
  } cases[] = {
      {"/relative", "it is not absolute (it has no scheme)"},
      {"http:/x", "it has no host"},
      {"ftp://h/", "its scheme is not http or https"},
      {"http://[v1.x]/", "its host is an IP literal of a future version, not IPv6"},
      {"http://a..b/", "its host is empty or has an empty label"},
      {"http://h:65536/", "its port is not a number from 1 to 65535"},
      {"http://h/a b", "it has a space at byte 11"},
      {"http://h/\x01", "it has a control character (0x01) at byte 10"},
      {"http://h\xc3\xa9/", "it has a non-ASCII byte at byte 9 (percent-encode it)"},
      {"http://h/<", "it has '<' where a URI does not allow it, at byte 10"},
      {std::string("http://h/\0", 10), "it contains a NUL byte"},
      {"http://h/" + std::string(70000, 'a'), "its path and query are longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ParsedUrl u = stale_record();
    ErrorInfo err{};
    EXPECT_EQ(url_parse_explained(&u, c.input.data(), c.input.data() + c.input.size(), &err),
              mv_url_error);
    EXPECT_EQ(err.code, mv_url_error);
    EXPECT_STREQ(err.message, c.reason);
    EXPECT_TRUE(is_zeroed(u));
  }
  ParsedUrl u{};
  ErrorInfo err{};
  const std::string good = "http://h/";
  ASSERT_EQ(url_parse_explained(&u, good.data(), good.data() + good.size(), &err), mv_ok);
  EXPECT_EQ(err.code, 0);
  url_free(&u);
}

TEST(UrlParse, RefusesBadRanges) {
  const char text[] = "http://h/";
  ParsedUrl u = stale_record();
  // The record is cleared even when the range is refused, so url_parse() has to zero it before or
  // while turning down the arguments. Refilling it before each call keeps one result from hiding
  // the next.
  EXPECT_EQ(url_parse(&u, nullptr, text + 9), mv_url_error);
  EXPECT_TRUE(is_zeroed(u));
  u = stale_record();
  EXPECT_EQ(url_parse(&u, text, nullptr), mv_url_error);
  EXPECT_TRUE(is_zeroed(u));
  u = stale_record();
  // The end lies before the start. Taken as an unsigned length, the difference of -9 would become
  // a huge one.
  EXPECT_EQ(url_parse(&u, text + 9, text), mv_url_error);
  EXPECT_TRUE(is_zeroed(u));
  // With no record to clear, the error code is the whole answer.
  EXPECT_EQ(url_parse(nullptr, text, text + 9), mv_url_error);
}

// The target goes on a request line, which holds at most 65535 bytes of it.
TEST(UrlParse, TargetLengthLimit) {
  ParsedUrl u{};
  // The "/" after the host counts towards the target: 1 + 65534 = 65535 bytes, exactly the limit.
  std::string longest = "http://h/" + std::string(65534, 'a');
  ASSERT_EQ(parse(&u, longest), mv_ok);
  EXPECT_EQ(std::strlen(u.target), 65535u);
  url_free(&u);

  test::LiveBlocks live;
  u = stale_record();
  EXPECT_EQ(parse(&u, longest + "a"), mv_url_error);
  EXPECT_TRUE(is_zeroed(u));
  // The path is empty here, so a "/" is put in front of the query and counts as well: 2 + 65535 =
  // 65537 bytes.
  EXPECT_EQ(parse(&u, "http://h/?" + std::string(65535, 'q')), mv_url_error);
  EXPECT_TRUE(is_zeroed(u));
  EXPECT_TRUE(live.leak_free());
}

// Every allocation of a parse fails in turn: the result is then mv_memory_error, never a
// different failure and never a partly filled record.
TEST(UrlParse, AllocationFailures) {
  // The first input has every optional part: credentials, IPv6 literal, port, query and fragment.
  // The second needs lower-casing and the removal of a trailing dot.
  const char* inputs[] = {"http://user:pw@[::1]:8080/a/b/c?q=1#f", "HTTPS://Example.COM./x/y/z"};
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    test::for_each_allocation_failure([&] {
      ParsedUrl u = stale_record();
      ErrorCode rc = parse(&u, input);
      // Both outcomes are valid, as a run in which nothing fails has to succeed. Then the record
      // owns memory and must be freed within the lambda.
      if (rc == mv_ok) {
        EXPECT_NE(u.host, nullptr);
        url_free(&u);
      } else {
        EXPECT_EQ(rc, mv_memory_error);
        EXPECT_TRUE(is_zeroed(u));
      }
    });
  }
}

// uriparser's own allocations go through the counting allocator too.
TEST(UrlParse, ParserAllocationsAreCounted) {
  test::LiveBlocks live;
  ParsedUrl u = stale_record();
  alloc_fail_after(0);
  ErrorCode rc = parse(&u, "http://[::1]/a");
  // Switched off right after the parse, so that the forced failure cannot reach a later allocation
  // or another test.
  alloc_fail_after(-1);
  EXPECT_EQ(rc, mv_memory_error);
  EXPECT_TRUE(is_zeroed(u));
  EXPECT_TRUE(live.leak_free());
}

// Every string of a full record goes back, the userinfo too, and a second free is harmless.
TEST(UrlFree, ReleasesEveryStringOnce) {
  test::LiveBlocks live;
  ParsedUrl u{};
  ASSERT_EQ(parse(&u, "https://user:pw@[::1]:8443/a?q"), mv_ok);
  ASSERT_NE(u.userinfo, nullptr);
  url_free(&u);
  EXPECT_TRUE(is_zeroed(u));
  EXPECT_TRUE(live.leak_free());
  url_free(&u);
  url_free(nullptr);
  EXPECT_TRUE(live.leak_free());
}

TEST(UrlDefaultPort, Schemes) {
  EXPECT_EQ(url_default_port("http"), 80);
  EXPECT_EQ(url_default_port("HTTP"), 80);
  EXPECT_EQ(url_default_port("https"), 443);
  EXPECT_EQ(url_default_port("HttpS"), 443);
  // 0 means that no default is known. The whole name has to match, in either case: "http2" is not
  // taken for "http".
  EXPECT_EQ(url_default_port("ftp"), 0);
  EXPECT_EQ(url_default_port("http2"), 0);
  EXPECT_EQ(url_default_port(""), 0);
  EXPECT_EQ(url_default_port(nullptr), 0);
}

class UrlResolve : public ::testing::Test {
 protected:
  // The tests reuse this base for many calls, so url_resolve() must leave it as it is.
  void SetUp() override { ASSERT_EQ(parse(&base_, "http://a/b/c?q"), mv_ok); }
  void TearDown() override { url_free(&base_); }
  ParsedUrl base_{};
};

struct ResolveCase {
  const char* reference;
  Expected want;
};

TEST_F(UrlResolve, References) {
  // The last segment of the base path "/b/c" is dropped before a relative path is added: "../d"
  // becomes "/b/../d" and then "/d". Steps above the root stop there, so "../../../g" gives "/g".
  // "?z" keeps the path and replaces the query; "#f" and the empty reference keep both. A
  // reference starting with "//" takes only the scheme from the base. Unlike a plain parse,
  // resolving does remove dot segments.
  const ResolveCase cases[] = {
      {"../d", {"http", "a", "/d", nullptr, 80, 0}},
      {"d", {"http", "a", "/b/d", nullptr, 80, 0}},
      {"./d/", {"http", "a", "/b/d/", nullptr, 80, 0}},
      {"../../../g", {"http", "a", "/g", nullptr, 80, 0}},
      {"/x/./y/../z", {"http", "a", "/x/z", nullptr, 80, 0}},
      {"g;x=1/../y", {"http", "a", "/b/y", nullptr, 80, 0}},
      {"//other/x", {"http", "other", "/x", nullptr, 80, 0}},
      {"//Other:8080", {"http", "other", "/", nullptr, 8080, 1}},
      {"?z", {"http", "a", "/b/c?z", nullptr, 80, 0}},
      {"?", {"http", "a", "/b/c?", nullptr, 80, 0}},
      {"#f", {"http", "a", "/b/c?q", nullptr, 80, 0}},
      {"", {"http", "a", "/b/c?q", nullptr, 80, 0}},
      {"https://h:8443/p", {"https", "h", "/p", nullptr, 8443, 1}},
      {"HTTPS://H/", {"https", "h", "/", nullptr, 443, 0}},
      {"//u:p@other/", {"http", "other", "/", "u:p", 80, 0}},
      {"http://[::1]:8080/x?y", {"http", "::1", "/x?y", nullptr, 8080, 1}},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.reference);
    ParsedUrl u = stale_record();
    ASSERT_EQ(resolve(&u, &base_, c.reference), mv_ok);
    expect_url(u, c.want);
    url_free(&u);
  }
}

TEST_F(UrlResolve, RefusedReferences) {
  // The rules for hosts, ports, blanks and 0 bytes are the same as for a parse; a reference gets
  // no milder treatment because its base is good.
  const RefusedCase cases[] = {
      // Strict resolution: a reference with a scheme is absolute even when the scheme is the base's.
      {"same scheme without authority", "http:g"},
      {"other scheme", "ftp://h/x"},
      {"bad port", "//h:0/"},
      {"bad host", "//a..b/"},
      {"leading blank", " x"},
      {"blank inside", "a b"},
      {"0 byte", std::string("a\0b", 3)},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedUrl u = stale_record();
    EXPECT_EQ(resolve(&u, &base_, c.input), mv_url_error);
    EXPECT_TRUE(is_zeroed(u));
  }
}

TEST_F(UrlResolve, RefusesBadArguments) {
  const char ref[] = "x";
  ParsedUrl u = stale_record();
  EXPECT_EQ(url_resolve(&u, nullptr, ref, ref + 1), mv_url_error);
  EXPECT_TRUE(is_zeroed(u));
  EXPECT_EQ(url_resolve(&u, &base_, nullptr, ref + 1), mv_url_error);
  EXPECT_EQ(url_resolve(&u, &base_, ref + 1, ref), mv_url_error);
  EXPECT_TRUE(is_zeroed(u));
  // A shallow copy sharing its strings with base_. It must not be passed to url_free(), or
  // TearDown would free the same memory again.
  ParsedUrl no_target = base_;
  no_target.target = nullptr;
  EXPECT_EQ(url_resolve(&u, &no_target, ref, ref + 1), mv_url_error);
  ParsedUrl no_host = base_;
  no_host.host = nullptr;
  EXPECT_EQ(url_resolve(&u, &no_host, ref, ref + 1), mv_url_error);
  EXPECT_TRUE(is_zeroed(u));
}

// The base goes back to text with its port only when written and an IPv6 host in brackets; its
// credentials never pass to a resolved reference.
TEST(UrlResolveBase, WrittenBackFaithfully) {
  struct Case {
    const char* base;
    const char* reference;
    Expected want;
  };
  const Case cases[] = {
      {"http://[::1]:8080/a/b", "c", {"http", "::1", "/a/c", nullptr, 8080, 1}},
      {"https://[::1]/a", "?x", {"https", "::1", "/a?x", nullptr, 443, 0}},
      {"http://h:0080/a", "b", {"http", "h", "/b", nullptr, 80, 1}},
      {"http://user:pw@h/a", "b", {"http", "h", "/b", nullptr, 80, 0}},
      {"http://h/a%2Fb/c", "d", {"http", "h", "/a%2Fb/d", nullptr, 80, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
    ParsedUrl base{};
    ASSERT_EQ(parse(&base, c.base), mv_ok);
    ParsedUrl u{};
    ASSERT_EQ(resolve(&u, &base, c.reference), mv_ok);
    expect_url(u, c.want);
    // The result and the base are freed separately, so the result must hold its own copies even of
    // parts taken from the base.
    url_free(&u);
    url_free(&base);
  }
}

TEST(UrlResolveBase, AllocationFailures) {
  ParsedUrl base{};
  ASSERT_EQ(parse(&base, "http://[::1]:8080/b/c?q"), mv_ok);
  // Three ways through resolving: a relative path merged with the base, a new authority with
  // credentials under the old scheme, and an absolute URL that takes nothing from the base.
  const char* references[] = {"../d/e?f#g", "//u:p@[::2]:81/x", "https://h/"};
  for (const char* reference : references) {
    SCOPED_TRACE(reference);
    test::for_each_allocation_failure([&] {
      ParsedUrl u = stale_record();
      ErrorCode rc = resolve(&u, &base, reference);
      if (rc == mv_ok) {
        EXPECT_NE(u.target, nullptr);
        url_free(&u);
      } else {
        EXPECT_EQ(rc, mv_memory_error);
        EXPECT_TRUE(is_zeroed(u));
      }
    });
  }
  url_free(&base);
}

// A record set up by hand, for schemes and ports that parsing never produces.
ParsedUrl manual(const char* scheme, const char* host, uint16_t port) {
  ParsedUrl u{};
  // The casts only satisfy the field type. The strings are literals or belong to the caller, so
  // they have to outlive the record and must not reach url_free().
  u.scheme = const_cast<char*>(scheme);
  u.host = const_cast<char*>(host);
  u.port = port;
  return u;
}

TEST(UrlOrigin, Strings) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://h", "https://h"},
      {"https://h:443/x", "https://h"},
      {"http://h:80/", "http://h"},
      {"http://h:8080/", "http://h:8080"},
      {"https://h:80/", "https://h:80"},
      // Brackets keep host and port apart: these two name different destinations.
      {"http://[::1]:8080/x?y#z", "http://[::1]:8080"},
      {"http://[::1:8080]/x", "http://[::1:8080]"},
      {"https://[::FFFF:1.2.3.4]:443/", "https://[::ffff:1.2.3.4]"},
      {"HTTP://MyHost./a", "http://myhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ParsedUrl u{};
    ASSERT_EQ(parse(&u, c.url), mv_ok);
    char buf[64];
    EXPECT_TRUE(url_origin_string(&u, buf, sizeof buf));
    EXPECT_STREQ(buf, c.origin);
    url_free(&u);
  }

  struct ManualCase {
    ParsedUrl url;
    const char* origin;
  };
  const ManualCase manual_cases[] = {
      {manual("ws", "h", 81), "ws://h:81"},
      {manual("ws", "h", 80), "ws://h:80"},
      {manual("ws", "h", 0), "ws://h"},
      {manual("http", "h", 0), "http://h"},
      {manual("HTTPS", "h", 443), "HTTPS://h"},
  };
  for (const ManualCase& c : manual_cases) {
    SCOPED_TRACE(c.origin);
    char buf[64];
    EXPECT_TRUE(url_origin_string(&c.url, buf, sizeof buf));
    EXPECT_STREQ(buf, c.origin);
  }
}

TEST(UrlOrigin, BufferAndRecordLimits) {
  ParsedUrl u = manual("http", "h", 8080);  // "http://h:8080" is 13 bytes
  char buf[32];
  EXPECT_TRUE(url_origin_string(&u, buf, 14));
  EXPECT_STREQ(buf, "http://h:8080");
  std::memset(buf, 'x', sizeof buf);
  EXPECT_FALSE(url_origin_string(&u, buf, 13));
  EXPECT_EQ(buf[12], '\0');  // cut short, yet terminated

  std::memset(buf, 'x', sizeof buf);
  // With a size of 0 there is no room even for a terminator, so the buffer must stay untouched. A
  // null record leaves it untouched too.
  EXPECT_FALSE(url_origin_string(&u, buf, 0));
  EXPECT_EQ(buf[0], 'x');
  EXPECT_FALSE(url_origin_string(&u, nullptr, 32));
  EXPECT_FALSE(url_origin_string(nullptr, buf, sizeof buf));
  EXPECT_EQ(buf[0], 'x');

  // A record lacking host or scheme gives an empty string, unlike a null record, which leaves the
  // old bytes in place.
  ParsedUrl no_host = manual("http", nullptr, 80);
  EXPECT_FALSE(url_origin_string(&no_host, buf, sizeof buf));
  EXPECT_STREQ(buf, "");
  ParsedUrl no_scheme = manual(nullptr, "h", 80);
  std::memset(buf, 'x', sizeof buf);
  EXPECT_FALSE(url_origin_string(&no_scheme, buf, sizeof buf));
  EXPECT_STREQ(buf, "");
}

TEST(UrlSameOrigin, Pairs) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"http://HostA", "http://hosta:80/p", true},
      {"http://hosta/x", "https://hosta/x", false},
      {"https://h", "https://h:443/other?q", true},
      {"http://h:8080/", "http://h/", false},
      {"http://h:8080/", "http://h:08080/", true},
      {"http://h.", "http://h/", true},
      {"http://h/", "http://h2/", false},
      {"http://[::1]/", "http://[0:0::1]/", false},  // hosts compare as text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    ParsedUrl a{};
    ParsedUrl b{};
    ASSERT_EQ(parse(&a, c.a), mv_ok);
    ASSERT_EQ(parse(&b, c.b), mv_ok);
    EXPECT_EQ(url_same_origin(&a, &b), c.same);
    // Asked both ways round, because the answer must not depend on which record comes first.
    EXPECT_EQ(url_same_origin(&b, &a), c.same);
    url_free(&a);
    url_free(&b);
  }
}

TEST(UrlSameOrigin, ManualRecords) {
  ParsedUrl parsed{};
  ASSERT_EQ(parse(&parsed, "http://h/"), mv_ok);
  // Upper case as well, so the comparison itself has to ignore case; parsed records would already
  // be in lower case.
  ParsedUrl zero_port = manual("HTTP", "H", 0);  // port 0 means the scheme default
  EXPECT_TRUE(url_same_origin(&parsed, &zero_port));
  // The default is taken from each record's own scheme: 0 means 443 here, against 80 in the parsed
  // record.
  ParsedUrl zero_port_https = manual("https", "h", 0);
  EXPECT_FALSE(url_same_origin(&parsed, &zero_port_https));
  ParsedUrl no_host = manual("http", nullptr, 80);
  EXPECT_FALSE(url_same_origin(&parsed, &no_host));
  ParsedUrl no_scheme = manual(nullptr, "h", 80);
  EXPECT_FALSE(url_same_origin(&no_scheme, &parsed));
  EXPECT_FALSE(url_same_origin(&parsed, nullptr));
  EXPECT_FALSE(url_same_origin(nullptr, &parsed));
  url_free(&parsed);
}

TEST(UrlRequestKey, Keys) {
  struct Case {
    const char* method;
    const char* url;
    const char* key;
  };
  const Case cases[] = {
      {"GET", "http://h:8080/p?q", "GET http://h:8080/p?q"},
      {"POST", "https://H:443/", "POST https://h/"},
      {"GET", "http://[::1]/a#frag", "GET http://[::1]/a"},
      {"GET", "http://[::1]:8080/a", "GET http://[::1]:8080/a"},
      {"GET", "http://[::1:8080]/a", "GET http://[::1:8080]/a"},
      {"GET", "http://h/?", "GET http://h/?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ParsedUrl u{};
    ASSERT_EQ(parse(&u, c.url), mv_ok);
    char* key = url_request_key(c.method, &u);
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, c.key);
    counted_free(key);
    url_free(&u);
  }
}

TEST(UrlRequestKey, Failures) {
  // A record without a target counts as "/", so this is not one of the failures.
  ParsedUrl no_target = manual("http", "h", 80);
  char* key = url_request_key("GET", &no_target);
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(key, "GET http://h/");
  counted_free(key);

  // The Origin has 320 bytes of room.
  std::string long_host(400, 'a');
  ParsedUrl too_long = manual("http", long_host.c_str(), 80);
  EXPECT_EQ(url_request_key("GET", &too_long), nullptr);
  ParsedUrl no_host = manual("http", nullptr, 80);
  EXPECT_EQ(url_request_key("GET", &no_host), nullptr);
  EXPECT_EQ(url_request_key("GET", nullptr), nullptr);

  ParsedUrl u{};
  // The key is 13 + 500 = 513 bytes long, which shows that the limit on the origin does not apply
  // to the target.
  ASSERT_EQ(parse(&u, "http://h/" + std::string(500, 'p')), mv_ok);
  test::for_each_allocation_failure([&] {
    char* k = url_request_key("GET", &u);
    // Null is the only report of a failed allocation. When there is a key, its full length is
    // checked, so a truncated one would not pass.
    if (k != nullptr) {
      EXPECT_EQ(std::strlen(k), std::strlen("GET http://h/") + 500);
      counted_free(k);
    }
  });
  url_free(&u);
}

const char kCredentialsFormat[] =
    "the URL for %s carries credentials (user:password@), which are never sent; give them to "
    "mv_auth_basic() instead";

std::string credentials_message(const char* who) {
  char buf[512];
  std::snprintf(buf, sizeof buf, kCredentialsFormat, who);
  // Cut to what the fixed message field can hold along with its terminator. The longest host used
  // here, 300 bytes, gives roughly 440 bytes of text, so the 512-byte buffer does not shorten it
  // first.
  return std::string(buf).substr(0, kMessageBytes - 1);
}

TEST(UrlCheckAuthority, Cases) {
  // Named strings rather than temporaries, since the table keeps only their c_str() pointers. 253
  // and 254 sit on either side of the limit.
  const std::string host253(253, 'h');
  const std::string host254(254, 'h');
  const std::string host300(300, 'h');
  struct Case {
    const char* name;
    const char* host;
    const char* userinfo;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"nothing", nullptr, nullptr, mv_ok, ""},
      {"plain host", "h", nullptr, mv_ok, ""},
      {"empty host", "", nullptr, mv_ok, ""},
      {"253-byte host", host253.c_str(), nullptr, mv_ok, ""},
      {"254-byte host", host254.c_str(), nullptr, mv_url_error,
       "host name too long (254 characters; the limit is 253)"},
      {"300-byte host", host300.c_str(), nullptr, mv_url_error,
       "host name too long (300 characters; the limit is 253)"},
      {"credentials", "h", "user:pw", mv_url_error, credentials_message("h")},
      {"empty userinfo", "h", "", mv_url_error, credentials_message("h")},
      {"credentials without host", nullptr, "user:pw", mv_url_error,
       credentials_message("this request")},
      // The credentials are reported first; the host length is not looked at.
      {"credentials and long host", host300.c_str(), "u", mv_url_error,
       credentials_message(host300.c_str())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorInfo err{};
    EXPECT_EQ(url_check_authority(c.host, c.userinfo, &err), c.code);
    // The error record must agree with the return value, and on success it keeps its zeroed state.
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.phase, Phase::none);
    EXPECT_EQ(std::string(err.message), c.message);
  }
  // The error record is optional; the code is returned without it.
  EXPECT_EQ(url_check_authority(host254.c_str(), nullptr, nullptr), mv_url_error);
}

// What the perform loop does with a request URL: parse, then check the authority.
TEST(UrlCheckAuthority, AfterParse) {
  ParsedUrl u{};
  ASSERT_EQ(parse(&u, "http://user:secret@h/"), mv_ok);
  ErrorInfo err{};
  // The parse accepts credentials and keeps them in userinfo; refusing them is left to this second
  // step, so a caller must not skip it.
  EXPECT_EQ(url_check_authority(u.host, u.userinfo, &err), mv_url_error);
  EXPECT_EQ(std::string(err.message), credentials_message("h"));
  url_free(&u);

  // The dot is dropped by the parse, so the length is 254 and not 255 when it is checked. The
  // parse itself sets no limit at 253, which leaves the refusal to the authority check.
  ASSERT_EQ(parse(&u, "http://" + std::string(254, 'a') + "./"), mv_ok);
  EXPECT_EQ(std::strlen(u.host), 254u);
  EXPECT_EQ(url_check_authority(u.host, u.userinfo, &err), mv_url_error);
  EXPECT_STREQ(err.message, "host name too long (254 characters; the limit is 253)");
  url_free(&u);

  ASSERT_EQ(parse(&u, "http://" + std::string(253, 'a') + "/"), mv_ok);
  EXPECT_EQ(url_check_authority(u.host, u.userinfo, &err), mv_ok);
  url_free(&u);
}

}  // namespace
}  // namespace mv
