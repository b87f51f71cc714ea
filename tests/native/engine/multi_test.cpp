#include "engine/multi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/deadline.h"
#include "engine/records.h"
#include "h2/h2_test_server.h"
#include "pool/pool.h"
#include "support/alloc_check.h"
#include "support/script_server.h"

namespace mv {
namespace {

using test::for_each_allocation_failure;
using test::LiveBlocks;
using test::Script;
using test::ScriptServer;

// A loaded machine may add one wait slice and more to any bound below.
constexpr int64_t kSlackMs = 400;

std::string text(const ByteBuffer& buf) {
  return buf.length == 0 ? std::string()
                         : std::string(reinterpret_cast<const char*>(buf.data), buf.length);
}

// A head after ms of silence, then a body naming the connection's script.
Script slow_answer(int ms, const std::string& body) {
  return Script().read_request().pause(ms).send(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The items of one batch, with their URLs and options kept alive beside them.
struct Batch {
  std::vector<std::string> urls;
  std::vector<RequestOptions> opts;
  std::vector<Response> resps;
  std::vector<MultiItem> items;
  std::vector<int64_t> order;     // tags in the order they ended
  std::vector<int64_t> ended_ms;  // when each tag ended, from the start of run_all

  void add(const std::string& url, int32_t timeout_ms, uint64_t not_before_ms = 0) {
    urls.push_back(url);
    RequestOptions o;
    request_options_init(&o);
    o.timeout_ms = timeout_ms;
    opts.push_back(o);
    not_before.push_back(not_before_ms);
  }

  // Queues every item on m; the vectors must not grow afterwards.
  void queue(Multi* m) {
    resps.assign(urls.size(), Response{});
    items.assign(urls.size(), MultiItem{});
    ended_ms.assign(urls.size(), -1);
    for (size_t i = 0; i < urls.size(); ++i) {
      MultiItem& it = items[i];
      it.url = urls[i].c_str();
      it.opts = &opts[i];
      it.resp = &resps[i];
      it.tag = static_cast<int64_t>(i);
      it.not_before_ms = not_before[i];
      ErrorInfo err{};
      ASSERT_EQ(multi_add(m, &it, &err), mv_ok);
    }
  }

  void run_all(Multi* m, CancelFn cancel = nullptr, void* cancel_data = nullptr) {
    uint64_t t0 = monotonic_ms();
    MultiItem* done[4];
    while (multi_pending(m) > 0) {
      int32_t n = multi_run(m, -1, cancel, cancel_data, done, 4);
      for (int32_t k = 0; k < n; ++k) {
        order.push_back(done[k]->tag);
        ended_ms[static_cast<size_t>(done[k]->tag)] = static_cast<int64_t>(monotonic_ms() - t0);
      }
    }
  }

  void free_responses() {
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].rc == mv_ok) response_free(&resps[i]);
    }
  }

  std::vector<uint64_t> not_before;
};

std::string url_of(const ScriptServer& s, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

TEST(Multi, RequestsRunAtOnceAndEachGetsItsOwnResponse) {
  constexpr int kCount = 6;
  std::vector<Script> scripts;
  for (int i = 0; i < kCount; ++i) scripts.push_back(slow_answer(300, "body " + std::to_string(i)));
  ScriptServer server(scripts);
  ASSERT_TRUE(server.ok());
  LiveBlocks live;
  Multi* m = nullptr;
  ErrorInfo err{};
  ASSERT_EQ(multi_create(&m, kCount, &err), mv_ok);
  Batch b;
  for (int i = 0; i < kCount; ++i) b.add(url_of(server, "/" + std::to_string(i)), 5000);
  b.queue(m);
  uint64_t t0 = monotonic_ms();
  b.run_all(m);
  int64_t took = static_cast<int64_t>(monotonic_ms() - t0);
  std::vector<std::string> bodies;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(b.items[i].rc, mv_ok) << b.items[i].err.message;
    EXPECT_EQ(b.resps[i].status, 200);
    bodies.push_back(text(b.resps[i].body));
  }
  // Each connection played its own script: every body arrived once.
  std::sort(bodies.begin(), bodies.end());
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(bodies[i], "body " + std::to_string(i));
  // One after another they take 1.8 s.
  EXPECT_LT(took, 300 + kSlackMs);
  b.free_responses();
  multi_free(m);
  EXPECT_TRUE(live.leak_free());
}

TEST(Multi, MaxActiveBoundsWhatRunsAndNotBeforeDelaysAStart) {
  ScriptServer server(slow_answer(200, "x"));
  ASSERT_TRUE(server.ok());
  Multi* m = nullptr;
  ErrorInfo err{};
  ASSERT_EQ(multi_create(&m, 2, &err), mv_ok);
  Batch b;
  for (int i = 0; i < 4; ++i) b.add(url_of(server), 5000);
  b.add(url_of(server), 5000, monotonic_ms() + 700);
  b.queue(m);
  b.run_all(m);
  for (const MultiItem& it : b.items) EXPECT_EQ(it.rc, mv_ok) << it.err.message;
  // Two rounds of two, then the late one on its own.
  EXPECT_GE(b.ended_ms[2], 380);
  EXPECT_GE(b.ended_ms[3], 380);
  EXPECT_GE(b.ended_ms[4], 880);
  EXPECT_EQ(b.order.back(), 4);
  b.free_responses();
  multi_free(m);
}

// Over HTTP/1.1 every request needs its own connection, and a pool keeps at most its per-host
// number to one origin: the rest of the batch waits for one of those instead of opening more.
TEST(Multi, RequestsToOneHttp1OriginTakeAtMostThePoolsPerHostConnections) {
  std::vector<Script> scripts;
  Script keep_alive = Script();
  for (int i = 0; i < 6; ++i) {
    keep_alive.read_request().pause(150).send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nk");
  }
  ScriptServer server(keep_alive);
  ASSERT_TRUE(server.ok());
  PoolConfig config;
  pool_config_init(&config);
  config.max_per_host = 2;
  ConnectionPool* pool = pool_create(&config);
  ASSERT_NE(pool, nullptr);
  Multi* m = nullptr;
  ErrorInfo err{};
  ASSERT_EQ(multi_create(&m, 6, &err), mv_ok);
  Batch b;
  for (int i = 0; i < 6; ++i) {
    b.add(url_of(server), 5000);
    b.opts.back().pool = pool;
  }
  b.queue(m);
  b.run_all(m);
  for (const MultiItem& it : b.items) EXPECT_EQ(it.rc, mv_ok) << it.err.message;
  EXPECT_EQ(server.accepted(), 2);
  // Three rounds of two.
  EXPECT_GE(*std::max_element(b.ended_ms.begin(), b.ended_ms.end()), 430);
  b.free_responses();
  multi_free(m);
  pool_destroy(pool);
}

// Requests to an HTTP/2 origin wait for the first connection's answer, then open streams on it;
// a GOAWAY that leaves some of those streams unprocessed sends them again on a new connection.
TEST(Multi, Http2StreamsShareOneSessionAndRefusedOnesGoAgain) {
  using test::H2Script;
  // Slower than the GOAWAY, so that the streams beside the first are still open when it comes.
  H2Script plain = H2Script().pause(300).head("200").data("fine", true);
  test::H2TestServer server({plain}, {},
                            {{"/first", H2Script().pause(150).goaway(NGHTTP2_NO_ERROR, 1).head(
                                            "200").data("first", true)},
                             {"/a", plain}});
  ASSERT_NE(server.port(), 0);
  ConnectionPool* pool = pool_create(nullptr);
  ASSERT_NE(pool, nullptr);
  Multi* m = nullptr;
  ErrorInfo err{};
  ASSERT_EQ(multi_create(&m, 2, &err), mv_ok);
  Batch b;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  // Two, since the test server serves one connection at a time.
  for (const char* path : {"/first", "/a"}) {
    b.add(origin + path, 5000);
    b.opts.back().pool = pool;
    b.opts.back().http_version = HttpVersion::required;
  }
  b.queue(m);
  b.run_all(m);
  for (const MultiItem& it : b.items) EXPECT_EQ(it.rc, mv_ok) << it.err.message;
  EXPECT_EQ(text(b.resps[0].body), "first");
  EXPECT_EQ(text(b.resps[1].body), "fine");
  // Both streams went out on one connection; the one the server refused, again on a second.
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests().size(), 3u);
  b.free_responses();
  multi_free(m);
  pool_destroy(pool);
}

// A peer that accepts and never answers, among good ones: the good ones end as fast as their
// server answers, and the silent one at its own deadline.
TEST(Multi, ASilentPeerHoldsUpNoOtherRequest) {
  ScriptServer silent(Script().read_request().pause(5000));
  ScriptServer good(slow_answer(50, "ok"));
  ASSERT_TRUE(silent.ok() && good.ok());
  Multi* m = nullptr;
  ErrorInfo err{};
  ASSERT_EQ(multi_create(&m, 8, &err), mv_ok);
  Batch b;
  b.add(url_of(silent), 1000);
  for (int i = 0; i < 5; ++i) b.add(url_of(good), 5000);
  b.queue(m);
  b.run_all(m);
  EXPECT_EQ(b.items[0].rc, mv_timeout_error);
  EXPECT_EQ(b.order.back(), 0);
  EXPECT_GE(b.ended_ms[0], 950);
  for (size_t i = 1; i < b.items.size(); ++i) {
    EXPECT_EQ(b.items[i].rc, mv_ok) << b.items[i].err.message;
    EXPECT_LT(b.ended_ms[i], 50 + kSlackMs);
  }
  b.free_responses();
  multi_free(m);
}

int cancel_after(void* data) {
  auto* at = static_cast<uint64_t*>(data);
  return monotonic_ms() >= *at ? 1 : 0;
}

TEST(Multi, TheHostsCancelEndsEveryRequestPromptly) {
  ScriptServer silent(Script().read_request().pause(5000));
  ASSERT_TRUE(silent.ok());
  LiveBlocks live;
  Multi* m = nullptr;
  ErrorInfo err{};
  ASSERT_EQ(multi_create(&m, 3, &err), mv_ok);
  Batch b;
  for (int i = 0; i < 5; ++i) b.add(url_of(silent), 10000);
  b.queue(m);
  uint64_t at = monotonic_ms() + 300;
  uint64_t t0 = monotonic_ms();
  b.run_all(m, cancel_after, &at);
  int64_t took = static_cast<int64_t>(monotonic_ms() - t0);
  for (const MultiItem& it : b.items) {
    EXPECT_EQ(it.rc, mv_cancelled_error);
    EXPECT_STREQ(it.err.message, "operation cancelled");
  }
  // The check runs every 20 ms and wakes every request at once.
  EXPECT_LT(took, 300 + 100 + kSlackMs / 2);
  multi_free(m);
  EXPECT_TRUE(live.leak_free());
}

TEST(Multi, FreeingWithRequestsInFlightEndsThemCleanly) {
  ScriptServer silent(Script().read_request().pause(5000));
  ASSERT_TRUE(silent.ok());
  LiveBlocks live;
  Multi* m = nullptr;
  ErrorInfo err{};
  ASSERT_EQ(multi_create(&m, 2, &err), mv_ok);
  Batch b;
  for (int i = 0; i < 3; ++i) b.add(url_of(silent), 10000);
  b.queue(m);
  MultiItem* done[1];
  EXPECT_EQ(multi_run(m, 100, nullptr, nullptr, done, 1), 0);
  EXPECT_EQ(multi_pending(m), 3u);
  uint64_t t0 = monotonic_ms();
  multi_free(m);
  EXPECT_LT(static_cast<int64_t>(monotonic_ms() - t0), kSlackMs);
  for (const MultiItem& it : b.items) EXPECT_EQ(it.rc, mv_cancelled_error);
  EXPECT_TRUE(live.leak_free());
}

// Requests that end in one round, more of them than one hand-back takes, all come back.
TEST(Multi, EveryEndedRequestIsHandedBack) {
  Multi* m = nullptr;
  ErrorInfo err{};
  ASSERT_EQ(multi_create(&m, 8, &err), mv_ok);
  Batch b;
  for (int i = 0; i < 7; ++i) b.add("no scheme here", 1000);
  b.queue(m);
  b.run_all(m);
  EXPECT_EQ(b.order.size(), 7u);
  for (const MultiItem& it : b.items) EXPECT_EQ(it.rc, mv_url_error);
  multi_free(m);
}

TEST(Multi, OneRequestOnTheEngineIsPerformRequest) {
  ScriptServer server(slow_answer(0, "one"));
  ASSERT_TRUE(server.ok());
  Response resp{};
  ErrorInfo err{};
  ASSERT_EQ(multi_perform_one(&resp, url_of(server).c_str(), nullptr, nullptr, &err), mv_ok)
      << err.message;
  EXPECT_EQ(text(resp.body), "one");
  response_free(&resp);
  EXPECT_EQ(multi_perform_one(&resp, "not a url", nullptr, nullptr, &err), mv_url_error);
  EXPECT_STREQ(err.message, "not a usable URL, as it has a space at byte 4: not a url");
}

TEST(MultiAllocation, TwoRequestsUnderEveryFailure) {
  int successes = 0;
  for_each_allocation_failure([&] {
    ScriptServer server(slow_answer(0, "ok"));
    if (!server.ok()) return;
    Multi* m = nullptr;
    ErrorInfo err{};
    if (multi_create(&m, 2, &err) != mv_ok) {
      EXPECT_EQ(err.code, mv_memory_error);
      return;
    }
    Batch b;
    b.add(url_of(server), 5000);
    b.add(url_of(server), 5000);
    b.urls.shrink_to_fit();
    b.resps.assign(2, Response{});
    b.items.assign(2, MultiItem{});
    b.ended_ms.assign(2, -1);
    int queued = 0;
    for (size_t i = 0; i < 2; ++i) {
      MultiItem& it = b.items[i];
      it.url = b.urls[i].c_str();
      it.opts = &b.opts[i];
      it.resp = &b.resps[i];
      it.tag = static_cast<int64_t>(i);
      if (multi_add(m, &it, &err) == mv_ok) ++queued;
    }
    b.run_all(m);
    for (int i = 0; i < queued; ++i) {
      const MultiItem& it = b.items[static_cast<size_t>(i)];
      if (it.rc == mv_ok) {
        ++successes;
        EXPECT_EQ(text(b.resps[static_cast<size_t>(i)].body), "ok");
      } else {
        EXPECT_EQ(it.rc, mv_memory_error) << it.err.message;
      }
    }
    b.items.resize(static_cast<size_t>(queued));
    b.free_responses();
    multi_free(m);
  });
  EXPECT_GE(successes, 2);
}

}  // namespace
}  // namespace mv
