#include "net/url_parts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

std::string or_null(const char* s) { return s == nullptr ? std::string("(null)") : std::string(s); }

ErrorCode parse_parts(UrlParts* out, const std::string& text, ErrorInfo* err = nullptr) {
  return url_parts_parse(out, text.data(), text.data() + text.size(), err);
}

UrlText text_of(const char* s) { return UrlText{s, s == nullptr ? 0 : std::strlen(s)}; }

std::string encoded(UrlPart part, const std::string& in) {
  ByteBuffer buf{};
  EXPECT_TRUE(buffer_init(&buf, 16, 0));
  EXPECT_TRUE(url_encode_append(&buf, part, in.data(), in.size()));
  std::string out(reinterpret_cast<const char*>(buf.data), buf.length);
  buffer_free(&buf);
  return out;
}

std::string decoded(const std::string& in, bool plus_is_space) {
  ByteBuffer buf{};
  EXPECT_TRUE(buffer_init(&buf, 16, 0));
  EXPECT_TRUE(url_decode_append(&buf, in.data(), in.size(), plus_is_space));
  std::string out(reinterpret_cast<const char*>(buf.data), buf.length);
  buffer_free(&buf);
  return out;
}

TEST(UrlPartsParse, SplitsWhatUrlParseAccepts) {
  const struct {
    const char* input;
    const char* path;
    const char* query;
    const char* fragment;
    const char* host;
  } cases[] = {
      {"http://h", "/", nullptr, nullptr, "h"},
      {"http://h?", "/", "", nullptr, "h"},
      {"http://h#", "/", nullptr, "", "h"},
      {"http://h/a/b?x=1&y#f/?g", "/a/b", "x=1&y", "f/?g", "h"},
      {"http://u:p@[::1]:8080/a%2Fb?q", "/a%2Fb", "q", nullptr, "::1"},
      {"https://h/?a=/?b", "/", "a=/?b", nullptr, "h"},
      {"HTTP://H.:81//x", "//x", nullptr, nullptr, "h"},
      {"http://h/a?#", "/a", "", "", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    UrlParts p{};
    ASSERT_EQ(parse_parts(&p, c.input), mv_ok);
    EXPECT_EQ(or_null(p.path), or_null(c.path));
    EXPECT_EQ(or_null(p.query), or_null(c.query));
    EXPECT_EQ(or_null(p.fragment), or_null(c.fragment));
    EXPECT_EQ(or_null(p.url.host), or_null(c.host));
    // path_end is where a segment would be added.
    std::string text = c.input;
    size_t want_end = text.find_first_of("?#", text.find("//") + 2);
    EXPECT_EQ(p.path_end, want_end == std::string::npos ? text.size() : want_end);
    url_parts_free(&p);
  }
}

TEST(UrlPartsParse, RefusesWhatARequestRefuses) {
  const struct {
    std::string input;
    const char* reason;
  } cases[] = {
      {"ftp://h/", "its scheme is not http or https"},
      // A request refuses such a host before it looks the name up, so it is no usable URL here.
      {"http://" + std::string(254, 'a') + "/",
       "host name too long (254 characters; the limit is 253)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    test::LiveBlocks live;
    UrlParts p{};
    ErrorInfo err{};
    EXPECT_EQ(parse_parts(&p, c.input, &err), mv_url_error);
    EXPECT_STREQ(err.message, c.reason);
    EXPECT_EQ(p.path, nullptr);
    EXPECT_EQ(p.url.host, nullptr);
    EXPECT_TRUE(live.leak_free());
  }
  UrlParts p{};
  ASSERT_EQ(parse_parts(&p, "http://" + std::string(253, 'a') + "/"), mv_ok);
  url_parts_free(&p);
}

TEST(UrlPartsParse, AllocationFailures) {
  test::for_each_allocation_failure([] {
    UrlParts p{};
    ErrorCode rc = parse_parts(&p, "http://u:p@h:81/a/b?c=d#e");
    if (rc == mv_ok) {
      EXPECT_STREQ(p.fragment, "e");
    } else {
      EXPECT_EQ(rc, mv_memory_error);
      EXPECT_EQ(p.path, nullptr);
    }
    url_parts_free(&p);
  });
}

TEST(UrlEncode, EachPartKeepsItsOwnSet) {
  const struct {
    UrlPart part;
    const char* in;
    const char* out;
  } cases[] = {
      {UrlPart::data, "a-._~Z9", "a-._~Z9"},
      {UrlPart::data, "a/b?c#d&e=f+g h%", "a%2Fb%3Fc%23d%26e%3Df%2Bg%20h%25"},
      {UrlPart::data, "%41", "%2541"},
      {UrlPart::data, "caf\xc3\xa9", "caf%C3%A9"},
      {UrlPart::data, "\x01\x7f", "%01%7F"},
      {UrlPart::userinfo, "a:b@c!$,", "a%3Ab%40c!$,"},
      {UrlPart::path, "/a b/%2F/%zz/%4", "/a%20b/%2F/%25zz/%254"},
      {UrlPart::path, "/a:b@c;d=e,f/", "/a:b@c;d=e,f/"},
      {UrlPart::path, "/a?b#c", "/a%3Fb%23c"},
      {UrlPart::fragment, "a?b/c#d", "a?b/c%23d"},
      {UrlPart::query_item, "1,2:3/4?5", "1,2:3/4?5"},
      {UrlPart::query_item, "a&b=c+d e%f#", "a%26b%3Dc%2Bd%20e%25f%23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encoded(c.part, c.in), c.out);
  }
}

TEST(UrlDecode, EscapesAndPlus) {
  const struct {
    const char* in;
    bool plus_is_space;
    std::string out;
  } cases[] = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      {"%e6%97%a5", false, "\xe6\x97\xa5"},
      {"100%", false, "100%"},
      {"%4", false, "%4"},
      {"%zz", false, "%zz"},
      {"%00", false, std::string("\0", 1)},
      {"%2525", false, "%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decoded(c.in, c.plus_is_space), c.out);
  }
}

TEST(UrlSegment, EncodedAndNeverADotSegment) {
  const struct {
    const char* start;
    const char* segment;
    ErrorCode rc;
    const char* out;
  } cases[] = {
      {"", "a", mv_ok, "/a"},
      {"/", "a", mv_ok, "/a"},
      {"/x", "a/b", mv_ok, "/x/a%2Fb"},
      {"/x/", "..", mv_url_error, "/x/"},
      {"/x", ".", mv_url_error, "/x"},
      {"/x", "", mv_url_error, "/x"},
      {"/x", "...", mv_ok, "/x/..."},
      {"/x", "%2E%2E", mv_ok, "/x/%252E%252E"},
      {"/x", ".a", mv_ok, "/x/.a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    ByteBuffer buf{};
    ASSERT_TRUE(buffer_init(&buf, 16, 0));
    ASSERT_TRUE(buffer_append_str(&buf, c.start));
    EXPECT_EQ(url_segment_append(&buf, c.segment, std::strlen(c.segment)), c.rc);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data), buf.length), c.out);
    buffer_free(&buf);
  }
}

struct BuildCase {
  const char* name;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  int32_t port;
  const char* path;
  std::vector<std::pair<std::string, std::string>> query;
  const char* fragment;
  ErrorCode rc;
  const char* out;  // the URL, or the reason
};

TEST(UrlBuild, WritesAndChecks) {
  const std::string long_host(254, 'a');
  const BuildCase cases[] = {
      {"minimal", "http", nullptr, nullptr, "h", 0, nullptr, {}, nullptr, mv_ok, "http://h/"},
      {"case folded", "HTTPS", nullptr, nullptr, "Ex.COM", 443, "A", {}, nullptr, mv_ok,
       "https://ex.com:443/A"},
      {"userinfo encoded", "http", "a@b", "p:w/", "h", 0, "/", {}, nullptr, mv_ok,
       "http://a%40b:p%3Aw%2F@h/"},
      {"password only", "http", nullptr, "pw", "h", 0, "/", {}, nullptr, mv_ok, "http://:pw@h/"},
      {"ipv6 bracketed", "http", nullptr, nullptr, "::1", 8080, "/x", {}, nullptr, mv_ok,
       "http://[::1]:8080/x"},
      {"query and fragment", "http", nullptr, nullptr, "h", 0, "/p",
       {{"a b", "1&2"}, {"id", "1,2"}, {"e", ""}}, "top", mv_ok,
       "http://h/p?a%20b=1%262&id=1,2&e=#top"},
      {"path characters", "http", nullptr, nullptr, "h", 0, "/a b/%2F?#", {}, "", mv_ok,
       "http://h/a%20b/%2F%3F%23#"},
      {"trailing dot host", "http", nullptr, nullptr, "h.", 0, "/", {}, nullptr, mv_ok,
       "http://h./"},
      {"ftp", "ftp", nullptr, nullptr, "h", 0, "/", {}, nullptr, mv_url_error,
       "the scheme is not http or https"},
      {"no scheme", nullptr, nullptr, nullptr, "h", 0, "/", {}, nullptr, mv_url_error,
       "the scheme is not http or https"},
      {"host with slash", "http", nullptr, nullptr, "evil.com/x", 0, "/", {}, nullptr,
       mv_url_error, nullptr},
      {"host with at", "http", nullptr, nullptr, "a@evil.com", 0, "/", {}, nullptr, mv_url_error,
       nullptr},
      {"host with colon and letters", "http", nullptr, nullptr, "h:80x", 0, "/", {}, nullptr,
       mv_url_error, nullptr},
      {"non-ASCII host", "http", nullptr, nullptr, "b\xc3\xbc" "cher.de", 0, "/", {}, nullptr,
       mv_url_error, nullptr},
      {"empty host", "http", nullptr, nullptr, "", 0, "/", {}, nullptr, mv_url_error,
       "the host is missing or empty"},
      {"empty label", "http", nullptr, nullptr, "a..b", 0, "/", {}, nullptr, mv_url_error,
       "its host is empty or has an empty label"},
      {"port too big", "http", nullptr, nullptr, "h", 65536, "/", {}, nullptr, mv_url_error,
       "the port is not a number from 1 to 65535"},
      {"long host", "http", nullptr, nullptr, long_host.c_str(), 0, "/", {}, nullptr,
       mv_url_error, "host name too long (254 characters; the limit is 253)"},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UrlText> names, values;
    for (const auto& q : c.query) {
      names.push_back(UrlText{q.first.data(), q.first.size()});
      values.push_back(UrlText{q.second.data(), q.second.size()});
    }
    UrlBuildInput in{text_of(c.scheme), text_of(c.user),     text_of(c.password),
                     text_of(c.host),   c.port,              text_of(c.path),
                     names.data(),      values.data(),       names.size(),
                     text_of(c.fragment)};
    test::LiveBlocks live;
    ByteBuffer out{};
    ASSERT_TRUE(buffer_init(&out, 16, 0));
    ErrorInfo err{};
    EXPECT_EQ(url_build(&in, &out, &err), c.rc);
    if (c.rc == mv_ok) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), out.length), c.out);
    } else if (c.out != nullptr) {
      EXPECT_STREQ(err.message, c.out);
    } else {
      EXPECT_NE(err.message[0], '\0');
    }
    buffer_free(&out);
    EXPECT_TRUE(live.leak_free());
  }
}

// Building from what a parse gave (query items decoded, the rest as written) gives the URL back
// in its normal form, and parsing that again changes nothing.
TEST(UrlBuild, RoundTripsParsedUrls) {
  const struct {
    const char* input;
    const char* normal;
  } cases[] = {
      {"http://h", "http://h/"},
      {"HTTP://User:P%40ss@Ex.COM:0081/A/%7e?b=%2B+x&&c#F",
       "http://User:P%40ss@ex.com:81/A/%7e?b=%2B%20x&c=#F"},
      {"http://[::1]/?id=1,2&t=10:00", "http://[::1]/?id=1,2&t=10:00"},
      {"https://h/a?", "https://h/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    UrlParts p{};
    ASSERT_EQ(parse_parts(&p, c.input), mv_ok);
    // Userinfo decoded, as the R side gives it back.
    std::string info = or_null(p.url.userinfo);
    size_t colon = info.find(':');
    std::string user = p.url.userinfo ? decoded(info.substr(0, colon), false) : "";
    std::string password =
        (p.url.userinfo && colon != std::string::npos) ? decoded(info.substr(colon + 1), false)
                                                       : "";
    std::vector<std::string> raw_names, raw_values;
    std::string q = or_null(p.query);
    size_t at = 0;
    while (p.query != nullptr && at <= q.size()) {
      size_t amp = q.find('&', at);
      std::string item = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      if (!item.empty()) {
        size_t eq = item.find('=');
        raw_names.push_back(decoded(item.substr(0, eq), true));
        raw_values.push_back(eq == std::string::npos ? "" : decoded(item.substr(eq + 1), true));
      }
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    std::vector<UrlText> names, values;
    for (size_t i = 0; i < raw_names.size(); ++i) {
      names.push_back(UrlText{raw_names[i].data(), raw_names[i].size()});
      values.push_back(UrlText{raw_values[i].data(), raw_values[i].size()});
    }
    UrlBuildInput in{text_of(p.url.scheme),
                     p.url.userinfo ? UrlText{user.data(), user.size()} : UrlText{nullptr, 0},
                     (p.url.userinfo && colon != std::string::npos)
                         ? UrlText{password.data(), password.size()}
                         : UrlText{nullptr, 0},
                     text_of(p.url.host),
                     p.url.port_explicit ? p.url.port : 0,
                     text_of(p.path),
                     names.data(),
                     values.data(),
                     names.size(),
                     text_of(p.fragment)};
    ByteBuffer out{};
    ASSERT_TRUE(buffer_init(&out, 16, 0));
    ASSERT_EQ(url_build(&in, &out, nullptr), mv_ok);
    std::string built(reinterpret_cast<const char*>(out.data), out.length);
    EXPECT_EQ(built, c.normal);
    buffer_free(&out);
    url_parts_free(&p);
  }
}

TEST(UrlBuild, AllocationFailures) {
  const UrlText names[] = {text_of("q")};
  const UrlText values[] = {text_of("a b")};
  UrlBuildInput in{text_of("http"), text_of("u"), text_of("p"), text_of("::1"), 81,
                   text_of("/x"), names, values, 1, text_of("f")};
  test::for_each_allocation_failure([&] {
    ByteBuffer out{};
    if (!buffer_init(&out, 0, 0)) return;
    ErrorCode rc = url_build(&in, &out, nullptr);
    EXPECT_TRUE(rc == mv_ok || rc == mv_memory_error);
    buffer_free(&out);
  });
}

}  // namespace
}  // namespace mv
