// The whole request path of the Windows build against the Linux loopback peers that tools/win.sh
// starts: nginx over Schannel (HTTP/2 by ALPN and HTTP/1.1), tinyproxy for plain requests and
// CONNECT tunnels, the connection pool over TLS, and a download committed with MoveFileExA.
// Each peer is found through its environment variable; without it the test skips and says which.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "core/buffer.h"
#include "engine/download.h"
#include "engine/perform.h"
#include "engine/records.h"
#include "http/body_sink.h"
#include "http/header_list.h"
#include "pool/pool.h"
#include "support/alloc_check.h"
#include "support/socket_shim.h"
#include "test_roots.h"

namespace mv {
namespace {

// The port in an environment variable, or 0 when it is not set.
int env_port(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

std::string text(const ByteBuffer& buf) {
  return buf.length == 0 ? std::string()
                         : std::string(reinterpret_cast<const char*>(buf.data), buf.length);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The peers' folder (tools/peers/nginx.sh's document root is its nginx-root).
std::string peers_dir() {
  const char* dir = std::getenv("MORVEL_PEERS_DIR");
  return dir != nullptr ? dir : "";
}

struct Peers {
  int h2 = env_port("MORVEL_NGINX_TLS_H2");      // TLS, ALPN h2 and http/1.1
  int good = env_port("MORVEL_NGINX_TLS_GOOD");  // TLS, http/1.1 only
  int plain = env_port("MORVEL_NGINX_PLAIN");
  int proxy = env_port("MORVEL_TINYPROXY");            // no credentials
  int proxy_auth = env_port("MORVEL_TINYPROXY_AUTH");  // Basic credentials
  bool ready(std::string* why) const {
    if (h2 == 0 || good == 0 || plain == 0 || proxy == 0 || proxy_auth == 0 ||
        peers_dir().empty()) {
      *why = "the nginx and tinyproxy peers are not set (tools/win.sh starts them)";
      return false;
    }
    return true;
  }
};

class EnginePeersWin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!peers_.ready(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(roots_.ready()) << "cannot trust the test CA from " << test::cert_dir();
  }
  Peers peers_;
  test::TestRoots roots_;
};

std::string https(int port, const char* path) {
  return "https://localhost:" + std::to_string(port) + path;
}

struct Expect {
  int32_t status;
  int32_t http_major;
  int32_t proxy_used;
  int32_t redirects;
};

// One request through perform_request; out gets the body.
ErrorCode run(const std::string& url, const std::function<void(RequestOptions*)>& tweak,
              Response* resp, ErrorInfo* err) {
  RequestOptions opts;
  request_options_init(&opts);
  opts.timeout_ms = 20000;
  if (tweak) tweak(&opts);
  response_init(resp);
  return perform_request(resp, url.c_str(), nullptr, &opts, err);
}

TEST_F(EnginePeersWin, RequestsOverSchannelAndThroughTheProxies) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(peers_.proxy);
  const std::string proxy_auth =
      "http://proxyuser:Proxy-Pass.word_9@127.0.0.1:" + std::to_string(peers_.proxy_auth);
  const std::string hello = "hello from nginx\n";
  struct Row {
    const char* name;
    std::string url;
    std::function<void(RequestOptions*)> tweak;
    Expect expect;
    std::string body;
  } rows[] = {
      {"HTTP/2 by ALPN over Schannel", https(peers_.h2, "/hello.txt"), {}, {200, 2, 0, 0}, hello},
      {"HTTP/1.1 where the server offers only it", https(peers_.good, "/hello.txt"), {},
       {200, 1, 0, 0}, hello},
      {"HTTP/1.1 when HTTP/2 is off", https(peers_.h2, "/hello.txt"),
       [](RequestOptions* o) { o->http_version = HttpVersion::off; }, {200, 1, 0, 0}, hello},
      {"relative redirects over HTTP/2", https(peers_.h2, "/r/1"), {}, {200, 2, 0, 2}, hello},
      {"a chunked body with a trailer", https(peers_.good, "/chunked"), {}, {200, 1, 0, 0},
       read_file(peers_dir() + "/nginx-root/chunked.txt")},
      {"a gzip body over HTTP/2", https(peers_.h2, "/gzip/text.txt"), {}, {200, 2, 0, 0},
       read_file(peers_dir() + "/nginx-root/gzip/text.txt")},
      {"plain HTTP through the proxy",
       "http://127.0.0.1:" + std::to_string(peers_.plain) + "/hello.txt",
       [&](RequestOptions* o) {
         o->proxy = proxy.c_str();
         o->proxy_set = 1;
       },
       {200, 1, 1, 0}, hello},
      {"HTTP/2 in a CONNECT tunnel with proxy credentials", https(peers_.h2, "/hello.txt"),
       [&](RequestOptions* o) {
         o->proxy = proxy_auth.c_str();
         o->proxy_set = 1;
       },
       {200, 2, 1, 0}, hello},
      {"HTTP/1.1 in a CONNECT tunnel", https(peers_.good, "/hello.txt"),
       [&](RequestOptions* o) {
         o->proxy = proxy.c_str();
         o->proxy_set = 1;
       },
       {200, 1, 1, 0}, hello},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.body.empty()) << "the peer's file is missing";
    Response resp;
    ErrorInfo err;
    ASSERT_EQ(run(row.url, row.tweak, &resp, &err), mv_ok) << err.message;
    EXPECT_EQ(resp.status, row.expect.status);
    EXPECT_EQ(resp.http_major, row.expect.http_major);
    EXPECT_EQ(resp.proxy_used, row.expect.proxy_used);
    EXPECT_EQ(resp.redirects, row.expect.redirects);
    EXPECT_TRUE(text(resp.body) == row.body) << resp.body.length << " body bytes";
    if (row.url.rfind("https:", 0) == 0) {
      EXPECT_STREQ(resp.trust_backend, "schannel");
    }
    response_free(&resp);
  }
}

TEST_F(EnginePeersWin, ThePoolKeepsTheTlsConnectionForTheNextRequest) {
  test::LiveBlocks live;
  ConnectionPool* pool = pool_create(nullptr);
  ASSERT_NE(pool, nullptr);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Response resp;
    ErrorInfo err;
    ASSERT_EQ(run(https(peers_.h2, "/hello.txt"), [&](RequestOptions* o) { o->pool = pool; },
                  &resp, &err),
              mv_ok)
        << err.message;
    EXPECT_EQ(resp.http_major, 2);
    EXPECT_EQ(resp.reused_connection, i == 0 ? 0 : 1);
    response_free(&resp);
  }
  pool_destroy(pool);
  EXPECT_TRUE(live.leak_free());
}

TEST_F(EnginePeersWin, ADownloadOverHttp2ReplacesTheTargetWhenComplete) {
  const std::string dir = test::make_temp_dir("mv-engine-dl-");
  ASSERT_FALSE(dir.empty());
  const std::string target = dir + "\\big.bin";
  { std::ofstream(target, std::ios::binary) << "the old contents"; }
  ErrorInfo err;
  BodySink* sink = download_sink_open(target.c_str(), &err);
  ASSERT_NE(sink, nullptr) << err.message;
  Response resp;
  ErrorCode rc = run(https(peers_.h2, "/big.bin"), [&](RequestOptions* o) { o->sink = sink; },
                     &resp, &err);
  EXPECT_EQ(rc, mv_ok) << err.message;
  // Until it is finished the old file stays as it was.
  EXPECT_EQ(read_file(target), "the old contents");
  if (rc == mv_ok) {
    EXPECT_EQ(sink_finish(sink, &err), mv_ok) << err.message;
  } else {
    sink_abort(sink);
  }
  sink_release(sink);
  EXPECT_EQ(resp.http_major, 2);
  EXPECT_EQ(resp.body.length, 0u);
  response_free(&resp);
  const std::string got = read_file(target);
  EXPECT_EQ(got.size(), 8u * 1048576u);
  EXPECT_TRUE(got == read_file(peers_dir() + "/nginx-root/big.bin"));
  std::remove(target.c_str());
  RemoveDirectoryA(dir.c_str());
}

}  // namespace
}  // namespace mv
