// The timings of whole requests: every step's start and end, measured from the start of the
// request, in the order the steps happen, and describing the final hop's connection only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/timings.h"
#include "engine/perform.h"
#include "engine/records.h"
#include "h2/h2_test_server.h"
#include "hostile/hostile_peers.h"
#include "pool/pool.h"
#include "support/script_server.h"
#include "support/test_certs.h"

namespace mv {
namespace {

using test::H2Script;
using test::H2TestServer;
using test::Script;
using test::ScriptServer;
#ifndef _WIN32
using test::TlsPeer;
#endif

// How long the peers below hold back a response: a pause far longer than any loopback step shows
// which step a wait was counted in.
constexpr int kPauseMs = 60;
constexpr int64_t kAtLeastPauseUs = (kPauseMs - 10) * 1000;

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const char kRedirectToB[] = "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n";

std::string origin_of(uint16_t port, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

struct PoolOwner {
  ConnectionPool* pool = pool_create(nullptr);
  ~PoolOwner() { pool_destroy(pool); }
};

// One GET, and the timings of its response. A failure is an assertion naming its message.
::testing::AssertionResult timed_get(const std::string& url, ConnectionPool* pool,
                                     const std::function<void(RequestOptions*)>& more,
                                     Timings* out) {
  RequestOptions opts;
  request_options_init(&opts);
  opts.pool = pool;
  opts.proxy_set = 1;
  if (more) more(&opts);
  Request request;
  std::memset(&request, 0, sizeof request);
  Response resp;
  ErrorInfo err;
  error_clear(&err);
  ErrorCode rc = perform_request(&resp, url.c_str(), &request, &opts, &err);
  if (rc != mv_ok) return ::testing::AssertionFailure() << url << ": " << err.message;
  *out = resp.timings;
  response_free(&resp);
  return ::testing::AssertionSuccess();
}

std::string describe(const Timings& t) {
  return "hop " + std::to_string(t.hop_start_us) + ", dns " + std::to_string(t.dns_start_us) +
         "+" + std::to_string(t.dns_us) + ", connect " + std::to_string(t.connect_start_us) +
         "+" + std::to_string(t.connect_us) + ", tls " + std::to_string(t.tls_start_us) + "+" +
         std::to_string(t.tls_us) + ", request " + std::to_string(t.request_start_us) + ".." +
         std::to_string(t.request_write_us) + ", head " + std::to_string(t.ttfb_us) +
         ", body " + std::to_string(t.response_read_us) + ", total " + std::to_string(t.total_us);
}

// Each step that happened starts no earlier than the step before it ended, from the final hop's
// start (0 for a single hop) up to the total.
::testing::AssertionResult steps_in_order(const Timings& t) {
  int64_t at = std::max<int64_t>(t.hop_start_us, 0);
  const char* failed = nullptr;
  auto step = [&](const char* name, int64_t start, int64_t duration) {
    if (failed != nullptr || (start < 0 && duration < 0)) return;
    if (start < at || duration < 0) {
      failed = name;
      return;
    }
    at = start + duration;
  };
  step("dns", t.dns_start_us, t.dns_us);
  step("connect", t.connect_start_us, t.connect_us);
  step("tls", t.tls_start_us, t.tls_us);
  step("request", t.request_start_us, t.request_write_us - t.request_start_us);
  step("wait", t.request_write_us, t.ttfb_us - t.request_write_us);
  step("body", t.ttfb_us, t.response_read_us - t.ttfb_us);
  step("total", t.total_us, 0);
  if (failed == nullptr && t.request_start_us < 0) failed = "request (not measured)";
  if (failed == nullptr) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << failed << " is out of order: " << describe(t);
}

// Each row runs one request against its own peers.
struct Row {
  const char* name;
  std::function<::testing::AssertionResult(Timings*)> run;
  bool earlier_hops;   // the final hop began after others
  bool new_connection; // the final hop made its own connection
  bool tls;
  bool paused_before_head;  // the peer waited kPauseMs before the final head
};

TEST(PerformTimings, StepsOfTheFinalHopInOrder) {
  if (!test::test_certs().ok) GTEST_SKIP() << test::test_certs().failure;
  const Row rows[] = {
      {"plain GET on a new connection",
       [](Timings* t) {
         ScriptServer server(Script().read_request().pause(kPauseMs).send(kOk));
         return timed_get(origin_of(server.port()) + "/", nullptr, {}, t);
       },
       false, true, false, true},
      {"redirect, then a new connection",
       [](Timings* t) {
         ScriptServer server({Script().read_request().pause(kPauseMs).send(kRedirectToB),
                              Script().read_request().pause(kPauseMs).send(kOk)});
         return timed_get(origin_of(server.port()) + "/a", nullptr, {}, t);
       },
       true, true, false, true},
      {"redirect, then the same pooled connection",
       [](Timings* t) {
         ScriptServer server(
             Script().read_request().pause(kPauseMs).send(kRedirectToB).read_request().send(kOk));
         PoolOwner owner;
         return timed_get(origin_of(server.port()) + "/a", owner.pool, {}, t);
       },
       true, false, false, false},
      {"stale pooled connection, then a new one",
       [](Timings* t) {
         ScriptServer server({Script().read_request().send(kOk).read_request().pause(kPauseMs).close(),
                              Script().read_request().pause(kPauseMs).send(kOk)});
         PoolOwner owner;
         Timings warm;
         ::testing::AssertionResult ok =
             timed_get(origin_of(server.port()) + "/warm", owner.pool, {}, &warm);
         return ok ? timed_get(origin_of(server.port()) + "/again", owner.pool, {}, t) : ok;
       },
       true, true, false, true},
#ifndef _WIN32
      // The TLS peer is an OpenSSL server, which the Windows build has not.
      {"https",
       [](Timings* t) {
         TlsPeer peer([](SSL* ssl, int, const std::atomic<bool>&) {
           if (TlsPeer::read_head(ssl)) {
             std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
             TlsPeer::write(ssl, kOk);
           }
           return true;
         });
         return timed_get(peer.url(), nullptr, test::trusting_test_ca(), t);
       },
       false, true, true, true},
#endif
      // The HTTP/2 exchange returns only with the response head: the request was written long
      // before it.
      {"HTTP/2 by prior knowledge",
       [](Timings* t) {
         H2TestServer server({H2Script().pause(kPauseMs).head("200").data("ok", true)});
         return timed_get(origin_of(server.port()) + "/", nullptr,
                          [](RequestOptions* o) { o->http_version = HttpVersion::required; }, t);
       },
       false, true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Timings t;
    ASSERT_TRUE(row.run(&t));
    SCOPED_TRACE(describe(t));
    EXPECT_TRUE(steps_in_order(t));
    if (row.earlier_hops) {
      // The earlier hops' own steps are not reported: the first hop's DNS began at 0.
      EXPECT_GE(t.hop_start_us, kAtLeastPauseUs);
    } else {
      EXPECT_EQ(t.hop_start_us, -1);
    }
    EXPECT_EQ(t.dns_start_us >= 0, row.new_connection);
    EXPECT_EQ(t.connect_start_us >= 0, row.new_connection);
    EXPECT_EQ(t.connect_us >= 0, row.new_connection);
    EXPECT_EQ(t.tls_start_us >= 0, row.tls);
    EXPECT_EQ(t.tls_us >= 0, row.tls);
    if (row.paused_before_head) {
      EXPECT_GE(t.ttfb_us - t.request_write_us, kAtLeastPauseUs);
    }
    EXPECT_GE(t.response_read_us, 0);
  }
}

// With nothing held back, a loopback request's steps each take well under a millisecond: they are
// still measured, and end after the request began, rather than showing as 0.
TEST(PerformTimings, LoopbackStepsShowBelowAMillisecond) {
  ScriptServer server(Script().read_request().send(kOk));
  Timings t;
  ASSERT_TRUE(timed_get(origin_of(server.port()) + "/", nullptr, {}, &t));
  SCOPED_TRACE(describe(t));
  EXPECT_TRUE(steps_in_order(t));
  const int64_t ends[] = {t.dns_start_us + t.dns_us,         t.connect_start_us + t.connect_us,
                          t.request_write_us,                t.ttfb_us,
                          t.response_read_us,                t.total_us};
  bool below_whole_ms = false;
  for (int64_t end : ends) {
    EXPECT_GT(end, 0);
    if (end % 1000 != 0) below_whole_ms = true;
  }
  EXPECT_TRUE(below_whole_ms);
}

}  // namespace
}  // namespace mv
