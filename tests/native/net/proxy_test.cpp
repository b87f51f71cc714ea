#include "net/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "http1/connect_tunnel.h"
#include "support/alloc_check.h"
#include "support/owners.h"
#include "support/socket_shim.h"

namespace mv {
namespace {

using test::Buffer;
using test::Config;
using test::or_null;
using test::UrlOwner;

// An environment held in a map; with shared_buffer every answer is copied into one string, as a
// lookup that reuses its buffer would do.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  bool shared_buffer = false;
  std::string last;
  std::vector<std::string> asked;

  static const char* get(void* data, const char* name) {
    auto* env = static_cast<FakeEnv*>(data);
    env->asked.push_back(name);
    auto it = env->vars.find(name);
    if (it == env->vars.end()) return nullptr;
    if (!env->shared_buffer) return it->second.c_str();
    env->last = it->second;
    return env->last.c_str();
  }
  EnvLookup lookup() { return EnvLookup{&FakeEnv::get, this}; }
};

TEST(ProxySelect, EnvironmentAndExplicitChoice) {
  using Vars = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    const char* url;
    Vars vars;
    int32_t proxy_set;
    const char* text;
    const char* host;  // null: no proxy
    uint16_t port;
    const char* source;
  };
  const Row rows[] = {
      {"http ignores upper-case HTTP_PROXY", "http://o/", {{"HTTP_PROXY", "p:1"}}, 0, nullptr,
       nullptr, 0, nullptr},
      {"http reads http_proxy", "http://o/", {{"http_proxy", "p:1"}, {"all_proxy", "q:2"}}, 0,
       nullptr, "p", 1, "http_proxy"},
      {"empty http_proxy falls to all_proxy", "http://o/",
       {{"http_proxy", ""}, {"all_proxy", "q:2"}}, 0, nullptr, "q", 2, "all_proxy"},
      {"http never reads https_proxy", "http://o/", {{"https_proxy", "p:1"}}, 0, nullptr,
       nullptr, 0, nullptr},
      {"https reads HTTPS_PROXY", "https://o/", {{"HTTPS_PROXY", "P:3"}}, 0, nullptr, "p", 3,
       "HTTPS_PROXY"},
      {"https_proxy before HTTPS_PROXY", "https://o/",
       {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, 0, nullptr, "a", 1, "https_proxy"},
      {"https never reads http_proxy", "https://o/", {{"http_proxy", "p:1"}}, 0, nullptr,
       nullptr, 0, nullptr},
      {"all_proxy before ALL_PROXY", "https://o/", {{"all_proxy", "a:1"}, {"ALL_PROXY", "b:2"}},
       0, nullptr, "a", 1, "all_proxy"},
      {"ALL_PROXY last", "http://o/", {{"ALL_PROXY", "b:2"}}, 0, nullptr, "b", 2, "ALL_PROXY"},
      {"no_proxy exempts", "https://www.example.com/",
       {{"https_proxy", "p:1"}, {"no_proxy", "example.com"}}, 0, nullptr, nullptr, 0, nullptr},
      {"empty no_proxy falls to NO_PROXY", "http://o/",
       {{"http_proxy", "p:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, 0, nullptr, nullptr, 0,
       nullptr},
      {"no_proxy hides NO_PROXY", "http://o/",
       {{"http_proxy", "p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "*"}}, 0, nullptr, "p", 1,
       "http_proxy"},
      {"no_proxy with the target's port", "http://o:8080/",
       {{"http_proxy", "p:1"}, {"no_proxy", "o:8080"}}, 0, nullptr, nullptr, 0, nullptr},
      {"no_proxy for another port", "http://o:8081/",
       {{"http_proxy", "p:1"}, {"no_proxy", "o:8080"}}, 0, nullptr, "p", 1, "http_proxy"},
      {"explicit empty text means none", "http://o/", {{"http_proxy", "p:1"}}, 1, "", nullptr, 0,
       nullptr},
      {"explicit null text means none", "https://o/", {{"https_proxy", "p:1"}}, 1, nullptr,
       nullptr, 0, nullptr},
      {"explicit beats environment and no_proxy", "http://o/",
       {{"http_proxy", "p:1"}, {"no_proxy", "*"}}, 1, "http://x:8080", "x", 8080, "explicit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool shared : {false, true}) {
      test::LiveBlocks live;
      {
        FakeEnv env;
        env.vars = row.vars;
        env.shared_buffer = shared;
        EnvLookup lookup = env.lookup();
        UrlOwner url(row.url);
        Config cfg;
        ErrorInfo err;
        error_clear(&err);
        ASSERT_EQ(proxy_select(&cfg.c, &url.url, &lookup, row.text, row.proxy_set, &err), mv_ok)
            << err.message;
        if (row.host == nullptr) {
          EXPECT_EQ(cfg.c.in_use, 0);
          EXPECT_EQ(cfg.c.host, nullptr);
          EXPECT_EQ(cfg.c.source, nullptr);
        } else {
          EXPECT_EQ(cfg.c.in_use, 1);
          EXPECT_EQ(or_null(cfg.c.scheme), "http");
          EXPECT_EQ(or_null(cfg.c.host), row.host);
          EXPECT_EQ(cfg.c.port, row.port);
          EXPECT_EQ(or_null(cfg.c.source), row.source);
        }
        if (row.proxy_set != 0) {
          EXPECT_TRUE(env.asked.empty());
        }
      }
      EXPECT_TRUE(live.leak_free());
    }
  }
}

TEST(ProxySelect, NoLookupAndUnusableTargets) {
  UrlOwner url("http://o/");
  Config cfg;
  ErrorInfo err;
  error_clear(&err);
  EXPECT_EQ(proxy_select(&cfg.c, &url.url, nullptr, nullptr, 0, &err), mv_ok);
  EXPECT_EQ(cfg.c.in_use, 0);
  EnvLookup no_get{nullptr, nullptr};
  EXPECT_EQ(proxy_select(&cfg.c, &url.url, &no_get, nullptr, 0, &err), mv_ok);
  EXPECT_EQ(cfg.c.in_use, 0);

  ParsedUrl no_host = url.url;
  no_host.host = nullptr;
  EXPECT_EQ(proxy_select(&cfg.c, &no_host, nullptr, "p:1", 1, &err), mv_proxy_error);
  EXPECT_EQ(proxy_select(&cfg.c, nullptr, nullptr, "p:1", 1, &err), mv_proxy_error);
  EXPECT_EQ(err.code, 0) << "no message for an unusable target";
  EXPECT_EQ(cfg.c.in_use, 0);
}

TEST(ProxySelect, BadEnvironmentProxyFailsAndHoldsNothing) {
  test::LiveBlocks live;
  {
    FakeEnv env;
    env.vars = {{"https_proxy", "socks4://u:hunter2@p:1080"}};
    EnvLookup lookup = env.lookup();
    UrlOwner url("https://o/");
    Config cfg;
    ErrorInfo err;
    error_clear(&err);
    EXPECT_EQ(proxy_select(&cfg.c, &url.url, &lookup, nullptr, 0, &err), mv_proxy_error);
    EXPECT_STREQ(err.message,
                 "only http://, https://, socks5:// and socks5h:// proxies are supported, "
                 "not socks4://");
    EXPECT_EQ(cfg.c.in_use, 0);
    EXPECT_EQ(cfg.c.host, nullptr);
  }
  EXPECT_TRUE(live.leak_free());
}

TEST(ProxySelect, DefaultLookupReadsTheProcessEnvironment) {
  const EnvLookup* env = env_lookup_default();
  ASSERT_NE(env, nullptr);
  ASSERT_NE(env->get, nullptr);
  test::set_env("MORVEL_PROXY_TEST_VARIABLE", "proxy.test:9");
  EXPECT_EQ(or_null(env->get(env->user_data, "MORVEL_PROXY_TEST_VARIABLE")), "proxy.test:9");
  test::set_env("MORVEL_PROXY_TEST_VARIABLE", nullptr);
  EXPECT_EQ(env->get(env->user_data, "MORVEL_PROXY_TEST_VARIABLE"), nullptr);
}

TEST(ProxyParseUrl, Table) {
  struct Row {
    const char* text;
    ErrorCode rc;
    const char* message;  // for failures
    const char* host = nullptr;
    uint16_t port = 0;
    const char* user = nullptr;
    const char* password = nullptr;
  };
  const Row rows[] = {
      {"host:3128", mv_ok, nullptr, "host", 3128, nullptr, nullptr},
      {"http://Proxy.Example:8080/path?q=1", mv_ok, nullptr, "proxy.example", 8080, nullptr,
       nullptr},
      {"HTTP://h", mv_ok, nullptr, "h", 80, nullptr, nullptr},
      {"http://[::1]:3128", mv_ok, nullptr, "::1", 3128, nullptr, nullptr},
      {"http://user%3Aname:p%40ss@h", mv_ok, nullptr, "h", 80, "user:name", "p@ss"},
      {"http://user@h:1", mv_ok, nullptr, "h", 1, "user", ""},
      {"u:pa:ss@h", mv_ok, nullptr, "h", 80, "u", "pa:ss"},
      {"http://u:p@ss@h", mv_ok, nullptr, "h", 80, "u", "p@ss"},
      {"http://u:@h", mv_ok, nullptr, "h", 80, "u", ""},
      {"http://@h", mv_ok, nullptr, "h", 80, nullptr, nullptr},
      {"https://h", mv_ok, nullptr, "h", 443, nullptr, nullptr},
      {"ftp://h", mv_proxy_error,
       "only http://, https://, socks5:// and socks5h:// proxies are supported, not ftp://"},
      {"socks4a://h:1080", mv_proxy_error,
       "only http://, https://, socks5:// and socks5h:// proxies are supported, not socks4a://"},
      {"socks5://h", mv_ok, nullptr, "h", 1080, nullptr, nullptr},
      {"SOCKS5h://u:secret@h:9050", mv_ok, nullptr, "h", 9050, "u", "secret"},
      {"http://u:secret%@h", mv_proxy_error,
       "proxy credentials contain a malformed percent-escape"},
      {"http://u:sec%zzret@h", mv_proxy_error,
       "proxy credentials contain a malformed percent-escape"},
      {"http://us%4@h", mv_proxy_error, "proxy credentials contain a malformed percent-escape"},
      {"http://", mv_proxy_error, "proxy URL is not usable"},
      {"http://u:secret@", mv_proxy_error, "proxy URL is not usable"},
      {"http://h:99999", mv_proxy_error, "proxy URL is not usable"},
      {"http://h:port", mv_proxy_error, "proxy URL is not usable"},
      {"http://h h", mv_proxy_error, "proxy URL is not usable"},
      {"://h", mv_proxy_error, "proxy URL is not usable"},
      {"u:secret/x@h://y", mv_proxy_error, "proxy URL is not usable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    test::LiveBlocks live;
    {
      Config cfg;
      ErrorInfo err;
      error_clear(&err);
      ASSERT_EQ(proxy_parse_url(&cfg.c, row.text, &err), row.rc) << err.message;
      if (row.rc != mv_ok) {
        EXPECT_STREQ(err.message, row.message);
        EXPECT_EQ(err.phase, Phase::connect);
        EXPECT_EQ(std::strstr(err.message, "secret"), nullptr);
        EXPECT_EQ(cfg.c.in_use, 0);
        EXPECT_EQ(cfg.c.host, nullptr);
        EXPECT_EQ(cfg.c.user, nullptr);
        continue;
      }
      EXPECT_EQ(cfg.c.in_use, 1);
      EXPECT_EQ(or_null(cfg.c.scheme),
                std::strncmp(row.text, "SOCKS5h", 7) == 0 ? "socks5h"
                : std::strncmp(row.text, "socks5", 6) == 0 ? "socks5"
                : std::strncmp(row.text, "https", 5) == 0  ? "https"
                                                           : "http");
      EXPECT_EQ(or_null(cfg.c.host), row.host);
      EXPECT_EQ(cfg.c.port, row.port);
      EXPECT_EQ(or_null(cfg.c.user), or_null(row.user));
      EXPECT_EQ(or_null(cfg.c.password), or_null(row.password));
      EXPECT_EQ(cfg.c.source, nullptr) << "source is set by proxy_select";
    }
    EXPECT_TRUE(live.leak_free());
  }
}

TEST(ProxyParseUrl, EmptyTextMeansNoProxy) {
  Config cfg;
  EXPECT_EQ(proxy_parse_url(&cfg.c, "", nullptr), mv_ok);
  EXPECT_EQ(cfg.c.in_use, 0);
  EXPECT_EQ(proxy_parse_url(&cfg.c, nullptr, nullptr), mv_ok);
  EXPECT_EQ(cfg.c.in_use, 0);
}

TEST(PercentDecode, Table) {
  struct Row {
    const char* in;
    int64_t len;  // -1: malformed
    const char* out;
  };
  const Row rows[] = {
      {"", 0, ""},
      {"plain", 5, "plain"},
      {"a%3Ab%3ac", 5, "a:b:c"},
      {"%40", 1, "@"},
      {"%2525", 3, "%25"},
      {"a%00b", 1, "a"},
      {"%", -1, nullptr},
      {"ab%4", -1, nullptr},
      {"%zz", -1, nullptr},
      {"%4g", -1, nullptr},
      {"%g4", -1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    std::vector<char> text(row.in, row.in + std::strlen(row.in) + 1);
    EXPECT_EQ(percent_decode(text.data()), row.len);
    if (row.out != nullptr) {
      EXPECT_STREQ(text.data(), row.out);
    }
  }
  EXPECT_EQ(percent_decode(nullptr), -1);
}

TEST(NoProxyMatch, Table) {
  struct Row {
    const char* list;
    const char* host;
    uint16_t port;
    bool match;
  };
  const Row rows[] = {
      {"*", "anything.example", 80, true},
      {"foo, *", "anything", 1, true},
      {"corp", "corp", 80, true},
      {"corp", "a.corp", 80, true},
      {"corp", "b.a.corp", 80, true},
      {"corp", "acorp", 80, false},
      {".corp", "a.corp", 80, true},
      {".corp", "corp", 80, true},
      {"corp.", "a.corp", 80, true},
      {"a.corp", "corp", 80, false},
      {"CORP", "a.corp", 80, true},
      {"corp:8080", "corp", 8080, true},
      {"corp:8080", "corp", 8081, false},
      {"corp:8080", "a.corp", 8080, true},
      {"corp:", "corp", 80, false},
      {"corp:abc", "corp", 80, false},
      {"corp:99999", "corp", 34463, false},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 8081, false},
      {"[::1]", "::1", 443, true},
      {"::1", "::1", 443, true},
      {"[::1", "::1", 443, false},
      {"::2", "::1", 443, false},
      {"1.2.3.4", "1.2.3.4", 80, true},
      {"1.2.3.4:80", "1.2.3.4", 80, true},
      {"2.3.4", "1.2.3.4", 80, false},
      {"3.4", "1.2.3.4", 80, false},
      // Ranges hold addresses only, on every port; a malformed one holds nothing.
      {"10.0.0.0/8", "10.1.2.3", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.0.0.0/8", "ten.corp", 80, false},
      {"192.168.1.0/24", "192.168.1.255", 8080, true},
      {"192.168.1.0/24", "192.168.2.1", 80, false},
      {"192.168.1.128/25", "192.168.1.127", 80, false},
      {"192.168.1.128/25", "192.168.1.129", 80, true},
      {"0.0.0.0/0", "203.0.113.9", 80, true},
      {"1.2.3.4/32", "1.2.3.4", 80, true},
      {"1.2.3.4/32", "1.2.3.5", 80, false},
      {"1.2.3.4/33", "1.2.3.4", 80, false},
      {"1.2.3.4/", "1.2.3.4", 80, false},
      {"/8", "10.0.0.1", 80, false},
      {"10.0.0.0/x", "10.0.0.1", 80, false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", 80, false},
      {"::1/128", "::1", 443, true},
      {"::1/128", "::2", 443, false},
      {"[fd00::]/8", "fd12:3456::1", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"2001:db8::/33", "2001:db8:7fff::1", 443, true},
      {"2001:db8::/33", "2001:db8:8000::1", 443, false},
      {"corp.example/8", "corp.example", 80, false},
      {"foo, 127.0.0.0/8", "127.0.0.1", 18080, true},
      {"*.corp", "a.corp", 80, false},
      {" foo , corp ", "corp", 80, true},
      {"\tfoo,\tcorp\t", "a.corp", 80, true},
      {",,, ,corp,", "corp", 80, true},
      {"foo bar", "bar", 80, false},
      {".", "corp", 80, false},
      {"..", "corp", 80, false},
      {"", "corp", 80, false},
      {" , ,", "corp", 80, false},
      {"corp", "", 80, false},
      {"example.com", "www.example.com", 443, true},
      {"xample.com", "example.com", 443, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("list \"") + row.list + "\" host \"" + row.host + "\" port " +
                 std::to_string(row.port));
    EXPECT_EQ(no_proxy_match(row.list, row.host, row.port), row.match);
  }
  EXPECT_FALSE(no_proxy_match(nullptr, "corp", 80));
  EXPECT_FALSE(no_proxy_match("*", nullptr, 80));
}

TEST(Base64Encode, Rfc4648Vectors) {
  struct Row {
    std::string in;
    const char* out;
  };
  const Row rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0", 1), "AA=="},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out);
    Buffer out;
    ASSERT_TRUE(buffer_append_str(&out.b, "x="));
    ASSERT_TRUE(base64_encode(reinterpret_cast<const uint8_t*>(row.in.data()), row.in.size(),
                              &out.b));
    EXPECT_EQ(out.str(), std::string("x=") + row.out);
  }
}

TEST(Base64Encode, RefusedAppendLeavesTheBufferAlone) {
  Buffer out(8, 8);
  ASSERT_TRUE(buffer_append_str(&out.b, "ab"));
  const uint8_t bytes[] = {'f', 'o', 'o', 'b', 'a'};
  EXPECT_FALSE(base64_encode(bytes, sizeof bytes, &out.b));  // 8 more bytes do not fit
  EXPECT_EQ(out.str(), "ab");
  EXPECT_FALSE(base64_encode(bytes, sizeof bytes, nullptr));
}

TEST(ProxyBasicCredentials, Table) {
  struct Row {
    const char* proxy;
    bool ok;
    const char* value;
  };
  const Row rows[] = {
      // RFC 7617 section 2.
      {"http://Aladdin:open%20sesame@p", true, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"http://user@p", true, "Basic dXNlcjo="},                   // "user:"
      {"http://us%3Aer:p%40ss@p", true, "Basic dXM6ZXI6cEBzcw=="},  // "us:er:p@ss"
      {"http://p", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.proxy);
    Config cfg;
    ASSERT_EQ(proxy_parse_url(&cfg.c, row.proxy, nullptr), mv_ok);
    Buffer out;
    EXPECT_EQ(proxy_basic_credentials(&cfg.c, &out.b), row.ok);
    EXPECT_EQ(out.str(), row.value);
  }
}

TEST(ProxyBasicCredentials, CredentialsLimit) {
  std::string user(4095, 'u');
  std::string password;
  ProxyConfig cfg{};
  cfg.user = user.data();
  cfg.password = password.data();
  Buffer out;
  EXPECT_TRUE(proxy_basic_credentials(&cfg, &out.b)) << "4096 bytes with the colon";
  user.push_back('u');
  cfg.user = user.data();
  Buffer refused;
  ASSERT_TRUE(buffer_append_str(&refused.b, "keep"));
  EXPECT_FALSE(proxy_basic_credentials(&cfg, &refused.b));
  EXPECT_EQ(refused.str(), "keep");
  cfg.user = nullptr;
  EXPECT_FALSE(proxy_basic_credentials(&cfg, &refused.b)) << "no user";
}

TEST(ProxyAbsoluteTarget, Table) {
  struct Row {
    const char* url;
    const char* target;
  };
  const Row rows[] = {
      {"http://h/p?q=1", "http://h/p?q=1"},
      {"http://H", "http://h/"},
      {"http://h:8080/", "http://h:8080/"},
      {"http://h:80/x", "http://h:80/x"},
      {"http://[::1]:8080/a", "http://[::1]:8080/a"},
      {"http://[::1]/", "http://[::1]/"},
      {"http://user:pw@h/", "http://h/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    UrlOwner url(row.url);
    Buffer out;
    ASSERT_TRUE(proxy_absolute_target(&url.url, &out.b));
    EXPECT_EQ(out.str(), row.target);
  }
}

TEST(ProxyAllocationFailure, SelectParseAndBuild) {
  FakeEnv env;
  env.vars = {{"https_proxy", "http://us%3Aer:p%40ss@Proxy.Test:3128/"}, {"no_proxy", "other"}};
  EnvLookup lookup = env.lookup();
  UrlOwner url("https://[::1]:8443/x");
  test::for_each_allocation_failure([&] {
    ProxyConfig cfg{};
    ErrorInfo err;
    error_clear(&err);
    ErrorCode rc = proxy_select(&cfg, &url.url, &lookup, nullptr, 0, &err);
    if (rc != mv_ok) {
      EXPECT_EQ(rc, mv_memory_error);
      EXPECT_STREQ(err.message, "out of memory");
      EXPECT_EQ(cfg.in_use, 0);
      EXPECT_EQ(cfg.host, nullptr);
      return;
    }
    EXPECT_EQ(or_null(cfg.source), "https_proxy");
    ByteBuffer out{};
    if (buffer_init(&out, 16, 0)) {
      rc = proxy_connect_request(&cfg, &url.url, &out, &err);
      if (rc == mv_ok) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.length),
                  "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
                  "Proxy-Authorization: Basic dXM6ZXI6cEBzcw==\r\n"
                  "Proxy-Connection: keep-alive\r\n\r\n");
      } else {
        EXPECT_EQ(rc, mv_memory_error);
        EXPECT_EQ(out.length, 0u);
      }
      buffer_clear(&out);
      if (proxy_absolute_target(&url.url, &out)) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), out.length),
                  "https://[::1]:8443/x");
      }
    }
    buffer_free(&out);
    proxy_config_free(&cfg);
  });
}

}  // namespace
}  // namespace mv
