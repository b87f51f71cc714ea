// The three time limits of a whole request: a total deadline only when asked for, a connect
// deadline over every step of making a connection, and an idle limit that a transfer which keeps
// moving bytes never meets. Each failure names its limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/deadline.h"
#include "engine/perform.h"
#include "engine/records.h"
#include "support/alloc_check.h"
#include "support/script_server.h"
#include "support/stalled_listener.h"

namespace mv {
namespace {

using test::LiveBlocks;
using test::Loopback;
using test::Script;
using test::ScriptServer;
using test::StalledListener;

// A wait may overshoot by one 100 ms slice, and a busy machine adds more.
constexpr int64_t kSlackMs = 400;

std::string head_with_length(size_t n) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
}

struct Limits {
  int32_t total_ms;
  int32_t connect_ms;
  int32_t idle_ms;
};

struct Outcome {
  ErrorCode rc;
  ErrorInfo err;
  std::string body;
  int64_t took_ms;
};

Outcome perform_with(const std::string& url, Limits limits) {
  RequestOptions opts;
  request_options_init(&opts);
  opts.timeout_ms = limits.total_ms;
  if (limits.connect_ms != 0) opts.connect_timeout_ms = limits.connect_ms;
  if (limits.idle_ms != 0) opts.idle_timeout_ms = limits.idle_ms;
  opts.verify = 0;
  opts.proxy_set = 1;
  Request request;
  std::memset(&request, 0, sizeof request);
  Response resp;
  Outcome out;
  error_clear(&out.err);
  uint64_t t0 = monotonic_ms();
  out.rc = perform_request(&resp, url.c_str(), &request, &opts, &out.err);
  out.took_ms = static_cast<int64_t>(monotonic_ms() - t0);
  if (out.rc == mv_ok) {
    out.body.assign(reinterpret_cast<const char*>(resp.body.data), resp.body.length);
    response_free(&resp);
  }
  return out;
}

std::string url_of(const ScriptServer& server, const char* scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(server.port()) + "/";
}

// No default ends a transfer that keeps making progress: a body dripped over five times the idle
// limit arrives whole, and so does one over the connect deadline.
TEST(PerformLimits, ATransferThatKeepsMovingIsNeverCutShort) {
  LiveBlocks live;
  const std::string body = "0123456789abcde";
  ScriptServer server(Script().read_request().send(head_with_length(body.size()))
                          .send_slowly(body, 1, 100).read_until_close());
  ASSERT_TRUE(server.ok());
  Outcome o = perform_with(url_of(server), {0, 300, 300});
  EXPECT_EQ(o.rc, mv_ok) << o.err.message;
  EXPECT_EQ(o.body, body);
  EXPECT_GE(o.took_ms, 1400);
  EXPECT_TRUE(live.leak_free());
}

TEST(PerformLimits, EachLimitEndsTheRequestAndSaysWhichItWas) {
  struct Case {
    const char* name;
    Script script;
    const char* scheme;
    Limits limits;
    Phase phase;
    const char* message;
    int64_t want_ms;
  };
  const Case cases[] = {
      {"a peer that falls silent in the body meets the idle limit",
       Script().read_request().send(head_with_length(10) + "ab").pause(3000), "http",
       {0, 0, 300}, Phase::read, "the idle limit of 0.3 s expired: no byte was sent or received",
       300},
      {"a body dripped for longer than the total deadline meets it",
       Script().read_request().send(head_with_length(40)).send_slowly(std::string(40, 'x'), 1, 100),
       "http", {500, 0, 300}, Phase::read, "the total deadline of 0.5 s expired", 500},
      // Once the request is written, the wait for the head is the time to first byte.
      {"a head that never comes meets the total deadline", Script().read_request().pause(3000),
       "http", {400, 0, 5000}, Phase::ttfb, "the total deadline of 0.4 s expired", 400},
      {"a peer silent after an interim head meets the idle limit",
       Script().read_request().send("HTTP/1.1 100 Continue\r\n\r\n").pause(3000), "http",
       {0, 0, 300}, Phase::ttfb, "the idle limit of 0.3 s expired: no byte was sent or received",
       300},
      // A peer that takes the connection but never answers the handshake: the handshake is part
      // of the connect phase, which has a far shorter limit than the idle one.
      {"a TLS handshake that never ends meets the connect deadline", Script().pause(3000), "https",
       {0, 300, 5000}, Phase::tls, "the connect deadline of 0.3 s expired", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveBlocks live;
    ScriptServer server(c.script);
    ASSERT_TRUE(server.ok());
    Outcome o = perform_with(url_of(server, c.scheme), c.limits);
    EXPECT_EQ(o.rc, mv_timeout_error) << o.err.message;
    EXPECT_STREQ(o.err.message, c.message);
    EXPECT_EQ(o.err.phase, c.phase);
    EXPECT_GE(o.took_ms, c.want_ms - 20);
    EXPECT_LT(o.took_ms, c.want_ms + kSlackMs);
    // The first TLS connect of the process leaves its cached context behind.
    if (std::strcmp(c.scheme, "http") == 0) {
      EXPECT_TRUE(live.leak_free());
    }
  }
}

// A connect that never completes (the listener's queue is full) ends at the connect deadline,
// long before the total one.
TEST(PerformLimits, AStalledConnectMeetsTheConnectDeadline) {
  StalledListener stalled(Loopback::ipv4);
  if (!stalled.stalled) GTEST_SKIP() << "this kernel completes every loopback connect";
  LiveBlocks live;
  Outcome o = perform_with("http://127.0.0.1:" + std::to_string(stalled.port) + "/",
                           {20000, 300, 0});
  EXPECT_EQ(o.rc, mv_timeout_error) << o.err.message;
  EXPECT_STREQ(o.err.message, "the connect deadline of 0.3 s expired");
  EXPECT_EQ(o.err.phase, Phase::connect);
  EXPECT_GE(o.took_ms, 280);
  EXPECT_LT(o.took_ms, 300 + kSlackMs);
  EXPECT_TRUE(live.leak_free());
}

}  // namespace
}  // namespace mv
