#include "net/socks5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/canned_stream.h"

namespace mv {
namespace {

using FakeStream = test::CannedStream;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The proxy record of a socks5h:// URL, with credentials when user is not null.
ProxyConfig socks_proxy(const char* user = nullptr, const char* password = nullptr) {
  ProxyConfig p{};
  p.in_use = 1;
  p.scheme = const_cast<char*>("socks5h");
  p.host = const_cast<char*>("127.0.0.1");
  p.port = 1080;
  p.user = const_cast<char*>(user);
  p.password = const_cast<char*>(password);
  return p;
}

const std::string kNoAuth = bytes({5, 0});
const std::string kPasswordChosen = bytes({5, 2});
const std::string kAuthOk = bytes({1, 0});
// Success, bound to 10.0.0.1:8080.
const std::string kConnected = bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});

TEST(Socks5Connect, Table) {
  struct Row {
    const char* name;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
    std::string reply;
    size_t piece;
    ErrorCode rc;
    std::string message;  // the whole message of a failure
    std::string written;  // what the client must have sent; empty: not checked
  };
  const std::string name_request = bytes({5, 1, 0, 3, 11}) + "example.org" + bytes({0x01, 0xbb});
  const Row rows[] = {
      {"a name goes to the proxy", "example.org", 443, nullptr, nullptr, kNoAuth + kConnected, 4096,
       mv_ok, "", bytes({5, 1, 0}) + name_request},
      {"one byte at a time", "example.org", 443, nullptr, nullptr, kNoAuth + kConnected, 1, mv_ok,
       "", ""},
      {"an IPv4 address goes as one", "127.0.0.1", 80, nullptr, nullptr, kNoAuth + kConnected, 4096,
       mv_ok, "", bytes({5, 1, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80})},
      {"an IPv6 address goes as one", "::1", 80, nullptr, nullptr,
       kNoAuth + bytes({5, 0, 0, 4}) + std::string(16, '\0') + bytes({0, 80}), 4096, mv_ok, "",
       bytes({5, 1, 0}) + bytes({5, 1, 0, 4}) + std::string(15, '\0') + bytes({1, 0, 80})},
      {"a bound name is read off", "example.org", 443, nullptr, nullptr,
       kNoAuth + bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 1}), 4096, mv_ok, "", ""},
      {"username and password", "example.org", 443, "ann", "s3cret",
       kPasswordChosen + kAuthOk + kConnected, 4096, mv_ok, "",
       bytes({5, 2, 0, 2}) + bytes({1, 3}) + "ann" + bytes({6}) + "s3cret" + name_request},
      {"a proxy without authentication takes none from a client with credentials", "example.org",
       443, "ann", "s3cret", kNoAuth + kConnected, 4096, mv_ok, "", ""},
      {"credentials refused", "example.org", 443, "ann", "s3cret", kPasswordChosen + bytes({1, 1}),
       4096, mv_proxy_auth_error, "the SOCKS5 proxy refused the username and password", ""},
      {"credentials required", "example.org", 443, nullptr, nullptr, bytes({5, 0xff}), 4096,
       mv_proxy_auth_error, "the SOCKS5 proxy requires a username and password", ""},
      {"no method in common", "example.org", 443, "ann", "s3cret", bytes({5, 0xff}), 4096,
       mv_proxy_error, "the SOCKS5 proxy accepts none of the offered authentication methods", ""},
      {"another version", "example.org", 443, nullptr, nullptr, bytes({4, 0}), 4096, mv_proxy_error,
       "the SOCKS5 proxy does not speak SOCKS version 5", ""},
      {"connection refused", "example.org", 443, nullptr, nullptr, kNoAuth + bytes({5, 5, 0, 1}),
       4096, mv_proxy_error,
       "the SOCKS5 proxy refused the connection to example.org:443: connection refused", ""},
      {"an unknown reply code", "::1", 8443, nullptr, nullptr, kNoAuth + bytes({5, 42, 0, 1}), 4096,
       mv_proxy_error, "the SOCKS5 proxy refused the connection to [::1]:8443: unknown reply code",
       ""},
      {"an unknown bound address type", "example.org", 443, nullptr, nullptr,
       kNoAuth + bytes({5, 0, 0, 9}), 4096, mv_proxy_error,
       "the SOCKS5 proxy answered with an unknown address type", ""},
      {"closed mid-reply", "example.org", 443, nullptr, nullptr, kNoAuth + bytes({5, 0, 0, 1, 10}),
       4096, mv_proxy_error, "the SOCKS5 proxy closed the connection during the handshake", ""},
      {"a name too long to send", nullptr, 443, nullptr, nullptr, "", 4096, mv_proxy_error,
       "the SOCKS5 proxy takes host names of 1 to 255 bytes only", ""},
  };
  const std::string long_name(256, 'a');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeStream fake;
    fake.reply = row.reply;
    fake.piece = row.piece;
    ProxyConfig proxy = socks_proxy(row.user, row.password);
    ErrorInfo err;
    error_clear(&err);
    const char* host = row.host != nullptr ? row.host : long_name.c_str();
    ErrorCode rc = socks5_connect(&fake.stream, &proxy, host, row.port, deadline_infinite(), &err);
    EXPECT_EQ(rc, row.rc);
    if (rc != mv_ok) {
      EXPECT_EQ(std::string(err.message), row.message);
      EXPECT_EQ(err.phase, Phase::connect);
      EXPECT_EQ(std::strstr(err.message, "s3cret"), nullptr);
    } else {
      EXPECT_EQ(fake.pos, fake.reply.size()) << "the whole reply is read, and no more";
    }
    if (!row.written.empty()) {
      EXPECT_EQ(fake.written, row.written);
    }
  }
}

TEST(Socks5Connect, OnlySocksRecordsAreSocks) {
  ProxyConfig p = socks_proxy();
  EXPECT_TRUE(proxy_is_socks(&p));
  p.scheme = const_cast<char*>("socks5");
  EXPECT_TRUE(proxy_is_socks(&p));
  p.scheme = const_cast<char*>("http");
  EXPECT_FALSE(proxy_is_socks(&p));
  p.in_use = 0;
  p.scheme = const_cast<char*>("socks5");
  EXPECT_FALSE(proxy_is_socks(&p));
  EXPECT_FALSE(proxy_is_socks(nullptr));
}

}  // namespace
}  // namespace mv
