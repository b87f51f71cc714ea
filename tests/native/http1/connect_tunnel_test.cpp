#include "http1/connect_tunnel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "net/tcp.h"
#include "support/alloc_check.h"
#include "support/canned_stream.h"
#include "support/owners.h"
#include "support/script_server.h"

namespace mv {
namespace {

using test::Buffer;
using test::Config;
using test::Script;
using test::ScriptServer;
using test::UrlOwner;

TEST(ProxyConnectRequest, ExactBytes) {
  struct Row {
    const char* target;
    const char* proxy;
    const char* bytes;
  };
  const Row rows[] = {
      {"https://Example.com/x?y", "p:3128",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
       "Proxy-Connection: keep-alive\r\n\r\n"},
      {"https://[::1]/", "p",
       "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Connection: keep-alive\r\n\r\n"},
      {"https://h:8443/", "http://Aladdin:open%20sesame@p",
       "CONNECT h:8443 HTTP/1.1\r\nHost: h:8443\r\n"
       "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
       "Proxy-Connection: keep-alive\r\n\r\n"},
      {"https://h/", "http://user@p",
       "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nProxy-Authorization: Basic dXNlcjo=\r\n"
       "Proxy-Connection: keep-alive\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    UrlOwner url(row.target);
    Config cfg;
    ASSERT_EQ(proxy_parse_url(&cfg.c, row.proxy, nullptr), mv_ok);
    Buffer out;
    ErrorInfo err;
    error_clear(&err);
    ASSERT_EQ(proxy_connect_request(&cfg.c, &url.url, &out.b, &err), mv_ok) << err.message;
    EXPECT_EQ(out.str(), row.bytes);
  }
}

TEST(ProxyConnectRequest, AuthorityOf300CharactersIsTooLong) {
  // "host:443" of 299 characters fits; 300 does not.
  for (size_t host_len : {295u, 296u}) {
    std::string host(host_len, 'a');
    std::string scheme = "https";
    std::string path = "/";
    ParsedUrl url{};
    url.scheme = scheme.data();
    url.host = host.data();
    url.target = path.data();
    url.port = 443;
    url.is_https = 1;
    Buffer out;
    ErrorInfo err;
    error_clear(&err);
    ErrorCode rc = proxy_connect_request(nullptr, &url, &out.b, &err);
    if (host_len == 295) {
      EXPECT_EQ(rc, mv_ok);
    } else {
      EXPECT_EQ(rc, mv_proxy_error);
      EXPECT_STREQ(err.message, "proxy target is too long");
      EXPECT_EQ(err.phase, Phase::connect);
      EXPECT_EQ(out.b.length, 0u);
    }
  }
}

struct ReplyRow {
  const char* name;
  std::string bytes;
  ErrorCode rc;
  int32_t status;
  uint64_t head_len;
  const char* message;  // null: not checked
};

std::vector<ReplyRow> reply_rows() {
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  return {
      {"200 with reason", ok, mv_ok, 200, ok.size(), nullptr},
      {"200 without reason", "HTTP/1.1 200\r\n\r\n", mv_ok, 200, 16, nullptr},
      {"1.0 with fields", "HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n", mv_ok, 200, 35, nullptr},
      {"other 2xx", "HTTP/1.1 204 No Content\r\n\r\n", mv_ok, 204, 27, nullptr},
      {"bytes after the head are not the head's", ok + "xyz", mv_ok, 200, ok.size(), nullptr},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       mv_proxy_auth_error, 407, 73, "proxy requires authentication (407)"},
      {"403", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", mv_proxy_error, 403, 45,
       "proxy refused CONNECT with status 403"},
      {"interim is not an answer", "HTTP/1.1 100 Continue\r\n\r\n", mv_proxy_error, 100, 25,
       "proxy refused CONNECT with status 100"},
      {"302", "HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", mv_proxy_error, 302, 35,
       "proxy refused CONNECT with status 302"},
      {"garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", mv_http_parse_error, 0, 0,
       "malformed response head"},
      {"incomplete", "HTTP/1.1 200 OK\r\n", mv_wouldblock, 0, 0, nullptr},
      {"nothing yet", "", mv_wouldblock, 0, 0, nullptr},
  };
}

TEST(ProxyConnectResponse, Table) {
  for (const ReplyRow& row : reply_rows()) {
    SCOPED_TRACE(row.name);
    test::LiveBlocks live;
    uint64_t head_len = 99;
    int32_t status = 99;
    ErrorInfo err;
    error_clear(&err);
    EXPECT_EQ(proxy_connect_response(reinterpret_cast<const uint8_t*>(row.bytes.data()),
                                     row.bytes.size(), &head_len, &status, &err),
              row.rc);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(head_len, row.head_len);
    if (row.message != nullptr) {
      EXPECT_STREQ(err.message, row.message);
    }
    if (row.rc == mv_proxy_error || row.rc == mv_proxy_auth_error) {
      EXPECT_EQ(err.phase, Phase::connect);
    }
    EXPECT_TRUE(live.leak_free());
  }
}

TEST(ProxyConnectResponse, EveryPrefixOfACompleteReplyIsIncomplete) {
  for (const ReplyRow& row : reply_rows()) {
    if (row.head_len == 0) continue;
    SCOPED_TRACE(row.name);
    for (uint64_t cut = 0; cut < row.head_len; ++cut) {
      uint64_t head_len = 0;
      int32_t status = 0;
      ErrorInfo err;
      error_clear(&err);
      ASSERT_EQ(proxy_connect_response(reinterpret_cast<const uint8_t*>(row.bytes.data()), cut,
                                       &head_len, &status, &err),
                mv_wouldblock)
          << "cut at " << cut;
    }
  }
}

using FakeStream = test::CannedStream;

TEST(ProxyTunnelExchange, OverAFakeStream) {
  struct Row {
    const char* name;
    std::string reply;
    size_t piece;
    ErrorCode rc;
    const char* message;  // null: success
  };
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string long_head = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(270000, 'a');
  // A proxy's reply has the limits of any response head: fields of tens of KiB are fine.
  const std::string large_fields =
      "HTTP/1.1 200 Connection established\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n";
  const Row rows[] = {
      {"200 in one piece", ok, 16384, mv_ok, nullptr},
      {"200 byte by byte", ok, 1, mv_ok, nullptr},
      {"200 and five more bytes", ok + "hello", 16384, mv_proxy_error,
       "proxy sent 5 unexpected bytes after CONNECT"},
      {"407 byte by byte", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 1,
       mv_proxy_auth_error, "proxy requires authentication (407)"},
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", 7, mv_proxy_error,
       "proxy refused CONNECT with status 403"},
      {"garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 16384, mv_http_parse_error,
       "malformed response head"},
      {"closed before an answer", "", 16384, mv_proxy_error,
       "proxy closed the connection during CONNECT"},
      {"closed inside the head", "HTTP/1.1 200 OK\r\n", 16384, mv_proxy_error,
       "proxy closed the connection during CONNECT"},
      {"a head of 70 KB", large_fields, 16384, mv_ok, nullptr},
      {"endless head", long_head, 16384, mv_proxy_error,
       "the proxy's CONNECT response head exceeds the 256 KiB limit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::LiveBlocks live;
    {
      FakeStream fake;
      fake.reply = row.reply;
      fake.piece = row.piece;
      UrlOwner url("https://origin.test:8443/");
      Config cfg;
      ASSERT_EQ(proxy_parse_url(&cfg.c, "http://p:3128", nullptr), mv_ok);
      ErrorInfo err;
      error_clear(&err);
      EXPECT_EQ(proxy_tunnel_exchange(&fake.stream, &cfg.c, &url.url, deadline_after_ms(5000), &err),
                row.rc);
      if (row.message != nullptr) {
        EXPECT_STREQ(err.message, row.message);
      } else {
        EXPECT_EQ(err.code, 0) << err.message;
      }
      EXPECT_EQ(fake.written,
                "CONNECT origin.test:8443 HTTP/1.1\r\nHost: origin.test:8443\r\n"
                "Proxy-Connection: keep-alive\r\n\r\n");
    }
    EXPECT_TRUE(live.leak_free());
  }
}

TEST(ProxyTunnelExchange, StreamFailureKeepsItsCode) {
  FakeStream fake;
  fake.fail_read = true;
  UrlOwner url("https://o/");
  ErrorInfo err;
  error_clear(&err);
  EXPECT_EQ(proxy_tunnel_exchange(&fake.stream, nullptr, &url.url, deadline_after_ms(5000), &err),
            mv_io_error);
  EXPECT_STREQ(err.message, "connection reset by peer");
}

TEST(ProxyTunnelExchange, ReadsInPiecesOfAtMost16KiB) {
  // 40000 bytes of head arrive; each read may take at most 16384 of them.
  FakeStream fake;
  fake.reply = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 8; ++i) fake.reply += "X-Filler: " + std::string(5000, 'a') + "\r\n";
  fake.reply += "\r\n";
  fake.piece = SIZE_MAX;
  UrlOwner url("https://o/");
  ErrorInfo err;
  error_clear(&err);
  EXPECT_EQ(proxy_tunnel_exchange(&fake.stream, nullptr, &url.url, deadline_after_ms(5000), &err),
            mv_ok)
      << err.message;
  EXPECT_EQ(fake.reads, 3u);
}

TEST(ProxyAllocationFailure, TunnelExchange) {
  UrlOwner url("https://o/");
  test::for_each_allocation_failure([&] {
    FakeStream fake;
    fake.reply = "HTTP/1.1 200 OK\r\nVia: 1.1 p\r\n\r\n";
    fake.piece = 5;
    ProxyConfig cfg{};
    if (proxy_parse_url(&cfg, "http://u:pw@p", nullptr) != mv_ok) return;
    ErrorInfo err;
    error_clear(&err);
    ErrorCode rc =
        proxy_tunnel_exchange(&fake.stream, &cfg, &url.url, deadline_after_ms(5000), &err);
    EXPECT_TRUE(rc == mv_ok || rc == mv_memory_error) << err.message;
    proxy_config_free(&cfg);
  });
}

// The exchange against a scripted proxy on the loopback interface.
struct LoopbackRow {
  const char* name;
  Script script;
  ErrorCode rc;
  const char* message;  // null: success
};

TEST(ProxyTunnelExchange, Loopback) {
  const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  const LoopbackRow rows[] = {
      {"200", Script().read_request().send(established).read_until_close(), mv_ok, nullptr},
      {"200 then two bytes", Script().read_request().send(established + "xy").read_until_close(),
       mv_proxy_error, "proxy sent 2 unexpected bytes after CONNECT"},
      {"407",
       Script().read_request().send(
           "HTTP/1.1 407 Proxy Authentication Required\r\n"
           "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n"),
       mv_proxy_auth_error, "proxy requires authentication (407)"},
      {"close without a reply", Script().read_request().close(), mv_proxy_error,
       "proxy closed the connection during CONNECT"},
  };
  for (const LoopbackRow& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptServer server(row.script);
    ASSERT_TRUE(server.ok());
    UrlOwner url("https://origin.test/");
    Config cfg;
    ASSERT_EQ(proxy_parse_url(&cfg.c, "http://Aladdin:open%20sesame@127.0.0.1", nullptr), mv_ok);
    cfg.c.port = server.port();
    ErrorInfo err;
    error_clear(&err);
    ByteStream* stream = nullptr;
    Deadline deadline = deadline_after_ms(5000);
    ASSERT_EQ(tcp_connect(&stream, cfg.c.host, cfg.c.port, deadline, nullptr, &err), mv_ok)
        << err.message;
    ErrorCode rc = proxy_tunnel_exchange(stream, &cfg.c, &url.url, deadline, &err);
    EXPECT_EQ(rc, row.rc);
    if (row.message != nullptr) {
      EXPECT_STREQ(err.message, row.message);
      EXPECT_EQ(err.phase, Phase::connect);
    } else {
      EXPECT_EQ(err.code, 0) << err.message;
    }
    stream_close(stream);
    stream_destroy(stream);
    EXPECT_EQ(server.received(0),
              "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
              "Proxy-Connection: keep-alive\r\n\r\n");
  }
}

}  // namespace
}  // namespace mv
