// One hostile peer among good ones, on one engine: whatever the hostile peer does (sends flat out,
// drips, grows its head without end, resets, says nothing), the good requests beside it end as
// soon as their own server answers, and the hostile one ends in its own failure.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "engine/multi.h"
#include "engine/records.h"
#include "hostile/hostile_peers.h"
#include "support/alloc_check.h"
#include "support/script_server.h"

namespace mv {
namespace {

using test::LiveBlocks;
using test::Script;
using test::ScriptServer;

constexpr int kGood = 4;
constexpr int32_t kGoodAnswerMs = 50;
constexpr int32_t kHostileDeadlineMs = 1500;

struct Row {
  std::string name;
  // Starts the hostile peer and returns its URL; the peer lives in the holder.
  std::function<std::string(std::shared_ptr<void>*)> start;
  bool slow_sink;  // the hostile body goes to a sink that takes 2 ms a piece
};

std::string many_fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-F: 1\r\n";
  return out;
}

std::string script_url(const ScriptServer& s) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + "/";
}

TEST(HostileParallel, AHostilePeerDelaysNoGoodRequest) {
  const std::vector<Row> rows = {
      {"a body sent flat out into a slow sink",
       [](std::shared_ptr<void>* holder) {
         auto s = std::make_shared<test::BlastServer>("HTTP/1.1 200 OK\r\n\r\n",
                                                      std::string(1 << 16, 'b'));
         *holder = s;
         return s->url();
       },
       true},
      {"a head dripped one byte at a time",
       [](std::shared_ptr<void>* holder) {
         auto s = std::make_shared<ScriptServer>(Script().read_request().send_slowly(
             "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(4000, 'p'), 1, 20));
         *holder = s;
         return script_url(*s);
       },
       false},
      {"a head that never ends",
       [](std::shared_ptr<void>* holder) {
         auto s = std::make_shared<ScriptServer>(Script().read_request().send(
             "HTTP/1.1 200 OK\r\n" + many_fields(40000)).pause(3000));
         *holder = s;
         return script_url(*s);
       },
       false},
      {"a reset in the middle of the body",
       [](std::shared_ptr<void>* holder) {
         auto s = std::make_shared<ScriptServer>(Script().read_request().send(
             "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x')).reset());
         *holder = s;
         return script_url(*s);
       },
       false},
      {"a peer that takes the request and says nothing",
       [](std::shared_ptr<void>* holder) {
         auto s = std::make_shared<ScriptServer>(Script().read_request().pause(5000));
         *holder = s;
         return script_url(*s);
       },
       false},
  };
  ScriptServer good(Script().read_request().pause(kGoodAnswerMs).send(
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood"));
  ASSERT_TRUE(good.ok());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    {
      std::shared_ptr<void> hostile;
      std::string hostile_url = row.start(&hostile);
      std::vector<std::string> urls = {hostile_url};
      for (int i = 0; i < kGood; ++i) urls.push_back(script_url(good));
      std::vector<RequestOptions> opts(urls.size());
      std::vector<Response> resps(urls.size());
      std::vector<MultiItem> items(urls.size());
      std::vector<int64_t> ended_ms(urls.size(), -1);
      test::SlowSink slow;
      Multi* m = nullptr;
      ErrorInfo err{};
      ASSERT_EQ(multi_create(&m, static_cast<int32_t>(urls.size()), &err), mv_ok);
      for (size_t i = 0; i < urls.size(); ++i) {
        request_options_init(&opts[i]);
        opts[i].timeout_ms = i == 0 ? kHostileDeadlineMs : 5000;
        if (i == 0 && row.slow_sink) {
          opts[i].sink = &slow.sink;
          opts[i].max_body_bytes = UINT64_MAX;
        }
        items[i].url = urls[i].c_str();
        items[i].opts = &opts[i];
        items[i].resp = &resps[i];
        items[i].tag = static_cast<int64_t>(i);
        ASSERT_EQ(multi_add(m, &items[i], &err), mv_ok);
      }
      uint64_t t0 = monotonic_ms();
      MultiItem* done[8];
      while (multi_pending(m) > 0) {
        int32_t n = multi_run(m, -1, nullptr, nullptr, done, 8);
        for (int32_t k = 0; k < n; ++k) {
          ended_ms[static_cast<size_t>(done[k]->tag)] = static_cast<int64_t>(monotonic_ms() - t0);
        }
      }
      multi_free(m);
      EXPECT_NE(items[0].rc, mv_ok);
      EXPECT_LT(ended_ms[0], kHostileDeadlineMs + test::kHostileSlackMs);
      for (size_t i = 1; i < urls.size(); ++i) {
        EXPECT_EQ(items[i].rc, mv_ok) << items[i].err.message;
        EXPECT_LT(ended_ms[i], kGoodAnswerMs + 400) << "good request " << i;
        if (items[i].rc == mv_ok) response_free(&resps[i]);
      }
      if (items[0].rc == mv_ok) response_free(&resps[0]);
    }
    EXPECT_TRUE(live.leak_free());
  }
}

}  // namespace
}  // namespace mv
