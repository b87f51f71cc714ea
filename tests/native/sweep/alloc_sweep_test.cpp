// Whole requests under allocation failure: each scenario runs once for every failure point (see
// sweep_support.h) and must end in success with the whole response or in mv_memory_error, leave
// no library block live once its records are freed, and leave no file behind.
//
// What the counting allocator sees, and so what is swept: the library's own records and buffers,
// uriparser (its memory manager), zlib (zalloc/zfree) and nghttp2 (nghttp2_mem). OpenSSL's own
// allocations are not covered: the library shares OpenSSL with the rest of the process and must
// not change its global state, so CRYPTO_set_mem_functions is never called; an OpenSSL allocation
// failure is reported by OpenSSL as a TLS error, which this sweep cannot provoke.
//
// Every failure point runs in the test command; tools/sweep.sh runs these tests alone under the
// plain and the sanitizer build and tabulates how the points ended.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/buffer.h"
#include "core/error.h"
#include "engine/download.h"
#include "engine/multi.h"
#include "engine/perform.h"
#include "engine/records.h"
#include "engine/response_stream.h"
#include "h2/h2_test_server.h"
#include "http/body_sink.h"
#include "http/header_list.h"
#include "pool/pool.h"
#include "support/coding_bytes.h"
#include "support/script_server.h"
#include "support/test_certs.h"
#include "support/upload_source.h"
#include "sweep/sweep_servers.h"
#include "sweep/sweep_support.h"
#include "tls/context_openssl.h"

namespace mv {
namespace {

namespace fs = std::filesystem;

using test::Countdown;
using test::H2Script;
using test::H2TestServer;
using test::RunResult;
using test::Script;
using test::ScriptServer;
using test::sweep;
using test::TlsFront;
using test::Upload;

constexpr int32_t kTimeoutMs = 5000;

std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back("0123456789abcdef"[(i * 7 + i / 16) % 16]);
  return s;
}

// data compressed in one go; window_bits picks the wrapper as deflateInit2 does: 31 gzip
// (RFC 1952), 15 zlib (RFC 1950), -15 raw deflate (RFC 1951).
std::string compress_of(const std::string& data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::string();
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
  deflateEnd(&zs);
  return out;
}

// data in the chunked coding (RFC 9112 section 7.1) in pieces of piece bytes, then trailers.
std::string chunked_of(const std::string& data, size_t piece, const std::string& trailers) {
  std::string out;
  for (size_t at = 0; at < data.size(); at += piece) {
    std::string part = data.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n" + trailers + "\r\n";
}

std::string response_with_length(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string text(const ByteBuffer& buf) {
  return buf.length == 0 ? std::string()
                         : std::string(reinterpret_cast<const char*>(buf.data), buf.length);
}

std::string or_empty(const char* s) { return s != nullptr ? s : ""; }

std::string origin_of(const ScriptServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

// One perform_request: its options, the response and the error record, freed at the end.
struct Exchange {
  Request req{};
  RequestOptions opts{};
  Response resp{};
  ErrorInfo err{};

  Exchange() {
    request_options_init(&opts);
    opts.timeout_ms = kTimeoutMs;
  }
  ~Exchange() { response_free(&resp); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  ErrorCode run(const std::string& url) {
    return perform_request(&resp, url.c_str(), &req, &opts, &err);
  }

  // Records the outcome; a failed request must leave nothing in the response to free.
  void record(RunResult& result, ErrorCode rc, const char* what) const {
    result.request(rc, err, what);
    if (rc == mv_ok) return;
    result.check(resp.body.data == nullptr && resp.url == nullptr && resp.method == nullptr &&
                     resp.stream == nullptr && resp.tls_version == nullptr &&
                     resp.remote_ip == nullptr && header_list_size(&resp.headers) == 0,
                 std::string(what) + ": a failed request left data in the response");
  }
};

struct PoolOwner {
  ConnectionPool* pool = pool_create(nullptr);
  ~PoolOwner() { pool_destroy(pool); }
};

// Checks the response of a plain 200 whose body is expected.
void check_body(RunResult& result, const Exchange& x, const std::string& expected,
                const char* what) {
  result.check(x.resp.status == 200,
               std::string(what) + ": status " + std::to_string(x.resp.status));
  std::string got = text(x.resp.body);
  result.check(got == expected, std::string(what) + ": body of " + std::to_string(got.size()) +
                                    " bytes, not the " + std::to_string(expected.size()) +
                                    " expected");
}

class AllocSweep : public ::testing::Test {
 protected:
  void TearDown() override { alloc_fail_after(-1); }
};

// ---------------------------------------------------------------------------------------------
// HTTP/1.1 over plain TCP

// Two requests on one pool: the first leaves its connection idle, the second takes it.
TEST_F(AllocSweep, KeepAliveTwoRequestsOnOnePool) {
  const std::string first = pattern(300);
  const std::string second = pattern(5000);
  ScriptServer server(Script()
                          .read_request()
                          .send(response_with_length(first))
                          .read_request()
                          .send(response_with_length(second, "X-Second: 1\r\n")));
  ASSERT_TRUE(server.ok());
  sweep("keep-alive GET x2", [&](Countdown& countdown, RunResult& result) {
    PoolOwner owner;
    if (owner.pool == nullptr) return result.fault("pool_create failed");
    countdown.start();
    Exchange a;
    a.opts.pool = owner.pool;
    ErrorCode rc = a.run(origin_of(server) + "/one");
    a.record(result, rc, "first");
    if (rc == mv_ok) check_body(result, a, first, "first");
    Exchange b;
    b.opts.pool = owner.pool;
    rc = b.run(origin_of(server) + "/two");
    b.record(result, rc, "second");
    if (rc == mv_ok) check_body(result, b, second, "second");
    countdown.stop();
    // Untouched, the second request rides the first one's connection.
    if (!countdown.reached() && rc == mv_ok) {
      result.check(b.resp.reused_connection == 1, "second: not served by the idle connection");
    }
  });
}

// Sweeps a request on a pool that an unswept first request ("/warm") has left a connection in;
// reused: the swept request must be served by that connection when it succeeds.
void sweep_after_a_warm_request(const char* name, const char* what, const ScriptServer& server,
                                const std::string& body, bool reused) {
  sweep(name, [&](Countdown& countdown, RunResult& result) {
    PoolOwner owner;
    if (owner.pool == nullptr) return result.fault("pool_create failed");
    {
      Exchange warm;
      warm.opts.pool = owner.pool;
      if (warm.run(origin_of(server) + "/warm") != mv_ok) return result.fault(warm.err.message);
    }
    countdown.start();
    Exchange x;
    x.opts.pool = owner.pool;
    ErrorCode rc = x.run(origin_of(server) + "/again");
    countdown.stop();
    x.record(result, rc, what);
    if (rc != mv_ok) return;
    check_body(result, x, body, what);
    if (reused) {
      result.check(x.resp.reused_connection == 1,
                   std::string(what) + ": a new connection was opened");
    }
  });
}

// The second request alone is swept: it is served by the connection the first left idle.
TEST_F(AllocSweep, PooledReuseOfTheIdleConnection) {
  const std::string body = pattern(2000);
  ScriptServer server(Script()
                          .read_request()
                          .send(response_with_length("warm"))
                          .read_request()
                          .send(response_with_length(body)));
  ASSERT_TRUE(server.ok());
  sweep_after_a_warm_request("pooled reuse", "reuse", server, body, true);
}

// The idle connection was closed by the server while the request was on its way: nothing of a
// response arrives, and the request is sent again on a new connection.
TEST_F(AllocSweep, StalePooledConnectionIsRetried) {
  const std::string body = pattern(3000);
  // Every connection answers its first request and drops its second unanswered.
  ScriptServer server(
      Script().read_request().send(response_with_length(body)).read_request().close());
  ASSERT_TRUE(server.ok());
  sweep_after_a_warm_request("stale pooled retry", "retry", server, body, false);
}

TEST_F(AllocSweep, ChunkedBodyWithTrailers) {
  const std::string body = pattern(20000);
  // Enough fields that the header list grows more than once.
  std::string fields;
  for (int i = 0; i < 40; ++i)
    fields += "X-Field-" + std::to_string(i) + ": " + pattern(20) + "\r\n";
  ScriptServer server(
      Script().read_request().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + fields +
                                   "\r\n" + chunked_of(body, 3000, "X-T: done\r\nX-U: 2\r\n")));
  ASSERT_TRUE(server.ok());
  sweep("chunked + trailers", [&](Countdown& countdown, RunResult& result) {
    countdown.start();
    Exchange x;
    ErrorCode rc = x.run(origin_of(server) + "/chunked");
    countdown.stop();
    x.record(result, rc, "chunked");
    if (rc != mv_ok) return;
    check_body(result, x, body, "chunked");
    result.check(header_list_size(&x.resp.headers) == 41, "chunked: fields missing");
    result.check(or_empty(header_list_get(&x.resp.trailers, "X-T")) == "done" &&
                     or_empty(header_list_get(&x.resp.trailers, "X-U")) == "2",
                 "chunked: trailers missing");
  });
}

// Each coding allocates its state and window at a different moment: gzip when the body starts,
// deflate once its first two bytes tell the wrapper, br and zstd as their streams ask.
TEST_F(AllocSweep, CompressedBody) {
  const std::string body = pattern(60000);
  struct Coding {
    const char* name;
    const char* field;
    std::string packed;
  };
  std::vector<Coding> codings = {
      {"gzip body", "gzip", compress_of(body, 31)},
      {"deflate (zlib) body", "deflate", compress_of(body, 15)},
      {"deflate (raw) body", "deflate", compress_of(body, -15)},
  };
#ifdef MV_HAVE_BROTLI
  codings.push_back({"br body", "br", test::brotli_bytes(body, 5)});
#endif
#ifdef MV_HAVE_ZSTD
  codings.push_back({"zstd body", "zstd", test::zstd_bytes(body, 3)});
#endif
  for (const Coding& coding : codings) {
    SCOPED_TRACE(coding.name);
    const std::string& packed = coding.packed;
    ASSERT_FALSE(packed.empty());
    ScriptServer server(Script().read_request().send(
        response_with_length(packed, std::string("Content-Encoding: ") + coding.field + "\r\n")));
    ASSERT_TRUE(server.ok());
    sweep(coding.name, [&](Countdown& countdown, RunResult& result) {
      countdown.start();
      Exchange x;
      ErrorCode rc = x.run(origin_of(server) + "/packed");
      countdown.stop();
      x.record(result, rc, coding.field);
      if (rc != mv_ok) return;
      check_body(result, x, body, coding.field);
      result.check(header_list_get(&x.resp.headers, "Content-Encoding") == nullptr,
                   "Content-Encoding kept on a decoded body");
    });
  }
}

// Two hops: 302 to a second origin, 307 to a third.
TEST_F(AllocSweep, RedirectChainOfTwoHops) {
  const std::string body = pattern(1000);
  ScriptServer last(Script().read_request().send(response_with_length(body)));
  ASSERT_TRUE(last.ok());
  ScriptServer middle(Script().read_request().send(
      "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + origin_of(last) +
      "/c?token=t\r\nContent-Length: 4\r\n\r\nnext"));
  ASSERT_TRUE(middle.ok());
  ScriptServer start(Script().read_request().send(
      "HTTP/1.1 302 Found\r\nLocation: " + origin_of(middle) + "/b\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(start.ok());
  const std::string auth_name = "Authorization";
  const std::string auth_value = "Bearer secret";
  const char* names[] = {auth_name.c_str()};
  const char* values[] = {auth_value.c_str()};
  sweep("redirect chain (2 hops)", [&](Countdown& countdown, RunResult& result) {
    countdown.start();
    Exchange x;
    x.req.header_names = names;
    x.req.header_values = values;
    x.req.header_count = 1;
    ErrorCode rc = x.run(origin_of(start) + "/a");
    countdown.stop();
    x.record(result, rc, "redirect");
    if (rc != mv_ok) return;
    check_body(result, x, body, "redirect");
    result.check(x.resp.redirects == 2, "redirect: " + std::to_string(x.resp.redirects) + " hops");
    result.check(or_empty(x.resp.url).find(origin_of(last) + "/c") == 0,
                 "redirect: final URL " + or_empty(x.resp.url));
  });
}

// The download sink as the host binding drives it: opened before the request, committed for a
// successful 2xx, undone otherwise. Nothing but the finished target may remain.
TEST_F(AllocSweep, DownloadToAFile) {
  const std::string body = pattern(50000);
  ScriptServer server(Script().read_request().send(response_with_length(body)));
  ASSERT_TRUE(server.ok());
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/mv-sweep-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string target = dir + "/out.bin";
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
  };
  sweep("download to a file", [&](Countdown& countdown, RunResult& result) {
    countdown.start();
    ErrorInfo err{};
    BodySink* sink = download_sink_open(target.c_str(), &err);
    if (sink == nullptr) {
      countdown.stop();
      result.request(static_cast<ErrorCode>(err.code), err, "open");
      result.check(listing().empty(), "open failed but left a file");
      return;
    }
    Exchange x;
    x.opts.sink = sink;
    ErrorCode rc = x.run(origin_of(server) + "/file");
    ErrorInfo finish_err{};
    if (rc == mv_ok && x.resp.status >= 200 && x.resp.status < 300) {
      ErrorCode frc = sink_finish(sink, &finish_err);
      if (frc != mv_ok) {
        sink_abort(sink);
        result.request(frc, finish_err, "finish");
      }
    } else {
      sink_abort(sink);
    }
    sink_release(sink);
    countdown.stop();
    x.record(result, rc, "download");
    std::set<std::string> names = listing();
    if (rc == mv_ok && finish_err.code == 0) {
      result.check(x.resp.body.length == 0, "download: the body also went to memory");
      std::ifstream in(target, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      result.check(got == body, "download: the file holds " + std::to_string(got.size()) +
                                    " bytes, not " + std::to_string(body.size()));
      result.check(names == std::set<std::string>{"out.bin"}, "download: stray files beside it");
    } else {
      result.check(names.empty(), "download failed but left " + std::to_string(names.size()) +
                                      " file(s): " + (names.empty() ? "" : *names.begin()));
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove(entry.path(), ec);
  });
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The body of a chunked request as the server recorded it, without its framing.
std::string dechunk_request_body(const std::string& got) {
  size_t head_end = got.find("\r\n\r\n");
  std::string sent;
  for (size_t at = head_end == std::string::npos ? got.size() : head_end + 4; at < got.size();) {
    size_t eol = got.find("\r\n", at);
    if (eol == std::string::npos) break;
    size_t n = std::strtoul(got.c_str() + at, nullptr, 16);
    if (n == 0) break;
    sent += got.substr(eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return sent;
}

// A body from a function, over HTTP/1.1 (sent chunked) and over HTTP/2 (DATA frames): the
// function's state is released exactly once whatever happens, and a success means the server got
// every byte.
TEST_F(AllocSweep, RequestBodyFromAFunction) {
  const std::vector<std::string> pieces = {pattern(100), pattern(7000), pattern(3)};
  std::string whole;
  for (const std::string& p : pieces) whole += p;
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "http/1.1");
    sweep(h2 ? "body from a function (h2)" : "body from a function", [&](Countdown& countdown,
                                                                         RunResult& result) {
      // A fresh server per run, so that what it received belongs to this run alone.
      std::unique_ptr<ScriptServer> h1_server;
      std::unique_ptr<H2TestServer> h2_server;
      std::string url;
      if (h2) {
        h2_server = std::make_unique<H2TestServer>(
            std::vector<H2Script>{H2Script().head("200").data("stored", true)});
        if (h2_server->port() == 0) return result.fault("no server");
        url = "http://127.0.0.1:" + std::to_string(h2_server->port()) + "/upload";
      } else {
        h1_server = std::make_unique<ScriptServer>(
            Script().read_request().send(response_with_length("stored")));
        if (!h1_server->ok()) return result.fault("no server");
        url = origin_of(*h1_server) + "/upload";
      }
      Upload up;
      up.pieces = pieces;
      countdown.start();
      Exchange x;
      x.req.method = "POST";
      up.attach(&x.req);
      if (h2) x.opts.http_version = HttpVersion::required;
      ErrorCode rc = x.run(url);
      countdown.stop();
      x.record(result, rc, "upload");
      result.check(up.releases == 1, "upload: released " + std::to_string(up.releases) + " times");
      if (rc != mv_ok) return;
      check_body(result, x, "stored", "upload");
      std::string sent;
      if (h2) {
        if (h2_server->wait_requests(1, 2000)) sent = h2_server->requests().back().body;
      } else {
        sent = dechunk_request_body(h1_server->received(0));
      }
      result.check(sent == whole, "upload: the server got " + std::to_string(sent.size()) + " of " +
                                      std::to_string(whole.size()) + " body bytes");
    });
  }
}

// A response left on its connection and read piecewise to its end, then the trailers; over
// HTTP/1.1 (chunked, and chunked with gzip) and over HTTP/2, each on a pool that takes the
// connection back at the end.
TEST_F(AllocSweep, StreamedResponseReadToItsEnd) {
  const std::string body = pattern(40000);
  ScriptServer h1_server(
      Script().read_request().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   chunked_of(body, 5000, "X-T: end\r\n")));
  ASSERT_TRUE(h1_server.ok());
  ScriptServer gzip_server(Script().read_request().send(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" +
      chunked_of(compress_of(body, 31), 700, "X-T: end\r\n")));
  ASSERT_TRUE(gzip_server.ok());
  H2TestServer h2_server({H2Script().head("200").data(body, false).trailers({{"x-t", "end"}})});
  ASSERT_NE(h2_server.port(), 0);
  struct Variant {
    const char* name;
    bool h2;
    std::string url;
  } variants[] = {
      {"streamed response", false, origin_of(h1_server) + "/stream"},
      {"streamed gzip response", false, origin_of(gzip_server) + "/stream"},
      {"streamed response (h2)", true,
       "http://127.0.0.1:" + std::to_string(h2_server.port()) + "/stream"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const bool h2 = v.h2;
    const std::string& url = v.url;
    sweep(v.name, [&](Countdown& countdown, RunResult& result) {
      if (h2 && !test::drain_serial_server(h2_server.port())) return result.fault("server stuck");
      PoolOwner owner;
      if (owner.pool == nullptr) return result.fault("pool_create failed");
      countdown.start();
      Exchange x;
      x.opts.stream = 1;
      x.opts.pool = owner.pool;
      if (h2) x.opts.http_version = HttpVersion::required;
      ErrorCode rc = x.run(url);
      x.record(result, rc, "open");
      if (rc != mv_ok) return;
      result.check(x.resp.stream != nullptr, "open: no stream");
      if (x.resp.stream == nullptr) return;
      std::string got;
      ErrorInfo err{};
      for (int i = 0; i < 100000; ++i) {
        const uint8_t* data = nullptr;
        uint64_t len = 0;
        rc = response_stream_read(x.resp.stream, 3000, &data, &len, 0, &err);
        if (rc != mv_ok || len == 0) break;
        got.append(reinterpret_cast<const char*>(data), len);
        response_stream_consume(x.resp.stream, len);
      }
      result.request(rc, err, "read");
      if (rc == mv_ok) {
        result.check(got == body, "read: " + std::to_string(got.size()) + " of " +
                                      std::to_string(body.size()) + " body bytes");
        result.check(response_stream_trailers_ready(x.resp.stream), "read: trailers not ready");
        const HeaderList* t = response_stream_trailers(x.resp.stream);
        result.check(t != nullptr && (or_empty(header_list_get(t, "X-T")) == "end"),
                     "read: trailer missing");
      }
      countdown.stop();
    });
  }
}

// ---------------------------------------------------------------------------------------------
// TLS, HTTP/2 and the CONNECT tunnel

class AllocSweepTls : public AllocSweep {
 protected:
  void SetUp() override {
    if (!test::test_certs().ok) GTEST_SKIP() << test::test_certs().failure;
    // A context an earlier test left cached would be freed inside the first run's window.
    tls_context_cache_clear();
  }
  // The trust context is process-wide counted memory; each run starts without one, so that its
  // creation is swept too and the leak check sees every run alike.
  void TearDown() override {
    alloc_fail_after(-1);
    tls_context_cache_clear();
  }
  // One https request that trusts the test CA, inside the failure window, through proxy when it
  // is given; check looks at a successful response past its body. The run's trust context goes
  // with it.
  template <typename Check>
  static void https_run(Countdown& countdown, RunResult& result, const std::string& url,
                        const char* what, const std::string& body, const char* proxy,
                        Check check) {
    countdown.start();
    {
      Exchange x;
      x.opts.verify = 1;
      x.opts.ca_file = test::test_certs().ca_file.c_str();
      if (proxy != nullptr) {
        x.opts.proxy = proxy;
        x.opts.proxy_set = 1;
      }
      ErrorCode rc = x.run(url);
      countdown.stop();
      x.record(result, rc, what);
      if (rc == mv_ok) {
        check_body(result, x, body, what);
        check(x);
      }
    }
    tls_context_cache_clear();
  }
};

TEST_F(AllocSweepTls, HttpsWithHttp11) {
  const std::string body = pattern(30000);
  ScriptServer backend(Script().read_request().send(response_with_length(body)));
  ASSERT_TRUE(backend.ok());
  TlsFront front(backend.port(), "http/1.1", false);
  ASSERT_NE(front.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(front.port()) + "/secure";
  sweep("https http/1.1", [&](Countdown& countdown, RunResult& result) {
    https_run(countdown, result, url, "https", body, nullptr, [&](const Exchange& x) {
      result.check(x.resp.http_major == 1, "https: not HTTP/1.1");
      result.check(x.resp.tls_version != nullptr, "https: no TLS version");
    });
  });
}

TEST_F(AllocSweepTls, HttpsWithHttp2) {
  const std::string body = pattern(30000);
  H2TestServer backend(
      {H2Script().head("200", {{"x-a", "1"}}).data(body, false).trailers({{"x-t", "2"}})});
  ASSERT_NE(backend.port(), 0);
  TlsFront front(backend.port(), "h2", false);
  ASSERT_NE(front.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(front.port()) + "/h2";
  sweep("https h2 (alpn)", [&](Countdown& countdown, RunResult& result) {
    if (!test::drain_serial_server(backend.port())) return result.fault("server stuck");
    https_run(countdown, result, url, "h2", body, nullptr, [&](const Exchange& x) {
      result.check(x.resp.http_major == 2, "h2: not HTTP/2");
      result.check(or_empty(header_list_get(&x.resp.trailers, "x-t")) == "2",
                   "h2: trailer missing");
    });
  });
}

// HTTP/2 without TLS (prior knowledge), two requests on one pooled session.
TEST_F(AllocSweep, Http2CleartextPooled) {
  const std::string body = pattern(9000);
  H2TestServer server({H2Script().head("200").data(body, true)});
  ASSERT_NE(server.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  sweep("h2 cleartext pooled x2", [&](Countdown& countdown, RunResult& result) {
    if (!test::drain_serial_server(server.port())) return result.fault("server stuck");
    PoolOwner owner;
    if (owner.pool == nullptr) return result.fault("pool_create failed");
    countdown.start();
    for (int i = 0; i < 2; ++i) {
      Exchange x;
      x.opts.http_version = HttpVersion::required;
      x.opts.pool = owner.pool;
      ErrorCode rc = x.run(url);
      x.record(result, rc, i == 0 ? "first" : "second");
      if (rc == mv_ok) check_body(result, x, body, i == 0 ? "first" : "second");
    }
    countdown.stop();
  });
}

// ---------------------------------------------------------------------------------------------
// Many requests at once on the engine

// Runs every url at once on one engine with the options of x (one Exchange per url), recording
// each outcome; the engine itself may fail to start, which counts as a memory error of them all.
void run_batch(RunResult& result, std::vector<std::unique_ptr<Exchange>>& xs,
               const std::vector<std::string>& urls) {
  Multi* m = nullptr;
  ErrorInfo err{};
  if (multi_create(&m, static_cast<int32_t>(urls.size()), &err) != mv_ok) {
    result.request(mv_memory_error, err, "engine");
    return;
  }
  std::vector<MultiItem> items(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    items[i].url = urls[i].c_str();
    items[i].request = &xs[i]->req;
    items[i].opts = &xs[i]->opts;
    items[i].resp = &xs[i]->resp;
    if (multi_add(m, &items[i], &err) != mv_ok) {
      result.request(mv_memory_error, err, "queue");
      items[i].url = nullptr;
      xs[i]->resp = Response{};
    }
  }
  MultiItem* done[8];
  while (multi_pending(m) > 0) multi_run(m, -1, nullptr, nullptr, done, 8);
  multi_free(m);
  for (size_t i = 0; i < urls.size(); ++i) {
    if (items[i].url == nullptr) continue;
    xs[i]->err = items[i].err;
    xs[i]->record(result, items[i].rc, urls[i].c_str());
  }
}

// Three HTTP/1.1 requests at once on one pool, each on a keep-alive connection of its own.
TEST_F(AllocSweep, ParallelHttp11OnOnePool) {
  const std::string body = pattern(2000);
  ScriptServer server(Script().read_request().send(response_with_length(body)).read_request().send(
      response_with_length(body)));
  ASSERT_TRUE(server.ok());
  sweep("parallel http/1.1 x3", [&](Countdown& countdown, RunResult& result) {
    PoolOwner owner;
    if (owner.pool == nullptr) return result.fault("pool_create failed");
    std::vector<std::unique_ptr<Exchange>> xs;
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) {
      xs.push_back(std::make_unique<Exchange>());
      xs.back()->opts.pool = owner.pool;
      urls.push_back(origin_of(server) + "/p" + std::to_string(i));
    }
    countdown.start();
    run_batch(result, xs, urls);
    countdown.stop();
    for (auto& x : xs) {
      if (x->resp.status != 0) check_body(result, *x, body, "parallel");
    }
  });
}

// Three HTTP/2 requests at once: the first opens the session, the others open streams on it.
TEST_F(AllocSweep, ParallelHttp2StreamsOnOneSession) {
  const std::string body = pattern(7000);
  H2TestServer server({H2Script().head("200").data(body, true)});
  ASSERT_NE(server.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  sweep("parallel h2 streams x3", [&](Countdown& countdown, RunResult& result) {
    if (!test::drain_serial_server(server.port())) return result.fault("server stuck");
    PoolOwner owner;
    if (owner.pool == nullptr) return result.fault("pool_create failed");
    std::vector<std::unique_ptr<Exchange>> xs;
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) {
      xs.push_back(std::make_unique<Exchange>());
      xs.back()->opts.pool = owner.pool;
      xs.back()->opts.http_version = HttpVersion::required;
      urls.push_back(url + "s" + std::to_string(i));
    }
    countdown.start();
    run_batch(result, xs, urls);
    countdown.stop();
    for (auto& x : xs) {
      if (x->resp.status != 0) check_body(result, *x, body, "parallel h2");
    }
  });
}

// HTTPS through a proxy with credentials: CONNECT, then TLS inside the tunnel.
TEST_F(AllocSweepTls, ConnectTunnelThroughAProxy) {
  const std::string body = pattern(12000);
  ScriptServer backend(Script().read_request().send(response_with_length(body)));
  ASSERT_TRUE(backend.ok());
  TlsFront proxy(backend.port(), "http/1.1", true);
  ASSERT_NE(proxy.port(), 0);
  const std::string proxy_url = "http://user:pw@127.0.0.1:" + std::to_string(proxy.port());
  sweep("CONNECT tunnel", [&](Countdown& countdown, RunResult& result) {
    https_run(countdown, result, "https://127.0.0.1:1/tunnelled", "tunnel", body,
              proxy_url.c_str(), [&](const Exchange& x) {
                result.check(x.resp.proxy_used == 1, "tunnel: proxy not used");
                result.check(x.resp.tls_version != nullptr, "tunnel: no TLS version");
              });
  });
  std::vector<std::string> heads = proxy.connect_heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_EQ(heads.back().rfind("CONNECT 127.0.0.1:1 HTTP/1.1\r\n", 0), 0u) << heads.back();
  EXPECT_NE(heads.back().find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos);
}

}  // namespace
}  // namespace mv
