// The hostile cases that fail fast, run again with each allocation failing in turn: whichever
// allocation fails, the request ends in its own failure or in mv_memory_error, and nothing leaks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "hostile/hostile_names.h"
#include "hostile/hostile_peers.h"
#include "support/alloc_check.h"
#include "support/script_server.h"
#include "support/test_certs.h"
#include "trace/trace_log.h"

namespace mv {
namespace {

// Milliseconds from the end of the last connect to the end of the request (a busy loopback
// listener may hold a connect back by a SYN retransmission, which is not the library's wait).
int64_t ms_after_connect(const TraceLog& log, int64_t elapsed_ms) {
  int64_t connected = 0;
  for (uint64_t i = 0; i < log.count; ++i) {
    if (std::string(trace_event_name(log.events[i].event)) == "connect.done") {
      connected = log.events[i].at_us / 1000;
    }
  }
  return elapsed_ms - connected;
}

// The case runs once untouched for its own ending (a failure), then with each allocation failing
// in turn: every such run ends as the untouched one did or in mv_memory_error, never in a third
// way (a memory failure reported as the hostile peer's fault, or as something else).
void expect_failure_under_every_allocation_failure(
    const std::string& url, const std::function<void(RequestOptions*)>& tweak) {
  auto run = [&](TraceLog* log) {
    trace_init(log);
    return perform_hostile(url, 5000, [&](RequestOptions* opts) {
      if (tweak) tweak(opts);
      opts->trace = log;
    });
  };
  TraceLog untouched_log;
  const HostileOutcome untouched = run(&untouched_log);
  ASSERT_NE(untouched.rc, mv_ok) << test::describe(untouched);
  test::for_each_allocation_failure([&] {
    TraceLog log;
    HostileOutcome o = run(&log);
    EXPECT_EQ(o.err.code, o.rc);
    EXPECT_STRNE(o.err.message, "");
    if (o.rc != mv_memory_error) {
      EXPECT_EQ(o.rc, untouched.rc) << test::describe(o);
      EXPECT_STREQ(o.err.message, untouched.err.message);
    }
    // An allocation failure is reported at once, never waited out until the deadline.
    EXPECT_LT(ms_after_connect(log, o.elapsed_ms), 1000) << test::describe(o);
  });
}

std::string http_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

TEST(HostileAllocation, Http1) {
  const std::string bomb = test::compress_bytes(std::string(8 << 20, '\0'), 31);
  std::string chunks;
  for (int i = 0; i < 80; ++i) chunks += "4000\r\n" + std::string(16384, 'c') + "\r\n";
  struct Row {
    const char* name;
    Script script;
    std::function<void(RequestOptions*)> tweak;
  };
  const std::vector<Row> rows = {
      {"gzip bomb",
       Script().read_request().send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                    std::to_string(bomb.size()) + "\r\n\r\n" + bomb),
       {}},
      {"redirect storm",
       [] {
         Script s;
         for (int i = 1; i <= 12; ++i) {
           s.read_request().send("HTTP/1.1 302 Found\r\nLocation: /hop/" + std::to_string(i) +
                                 "\r\nContent-Length: 0\r\n\r\n");
         }
         return s.read_until_close();
       }(),
       [](RequestOptions* o) { o->max_redirects = 3; }},
      {"chunked body past the body limit",
       Script().read_request().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks),
       [](RequestOptions* o) { o->max_body_bytes = 1 << 20; }},
      {"endless header line",
       Script().read_request().send("HTTP/1.1 200 OK\r\nX: " + std::string(300000, 'x')), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every connection plays the same script, so one server serves every round.
    ScriptServer server(row.script);
    ASSERT_TRUE(server.ok());
    expect_failure_under_every_allocation_failure(http_url(server.port()), row.tweak);
  }
}

TEST(HostileAllocation, Http2) {
  using test::h2_frame;
  const std::string open_head = h2_frame(test::kFrameHeaders, 0, 1, test::hpack_status_200());
  std::string big_block = open_head;
  // About 308 KB of fields, past the header list limit.
  for (int i = 0; i < 22; ++i) {
    big_block += h2_frame(test::kFrameContinuation, i == 21 ? test::kFlagEndHeaders : 0, 1,
                       test::hpack_literal("x-a" + std::to_string(i), std::string(14000, 'a')));
  }
  const std::string gz = test::compress_bytes(std::string(8 << 20, '\0'), 31);
  const std::string bomb =
      h2_frame(test::kFrameHeaders, test::kFlagEndHeaders, 1,
            test::hpack_status_200() + test::hpack_literal("content-encoding", "gzip")) +
      h2_frame(test::kFrameData, test::kFlagEndStream, 1, gz);
  struct Row {
    const char* name;
    std::string prologue;
    std::string block;
  };
  // One burst, more acknowledgements than nghttp2 lets a peer queue.
  std::string settings;
  for (int i = 0; i < 1200; ++i) settings += h2_frame(test::kFrameSettings, 0, 0, "");
  const std::vector<Row> rows = {
      {"SETTINGS flood", settings, ""},
      {"header block past the limit", big_block, ""},
      {"gzip bomb", bomb, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawH2Server server(row.prologue, row.block, 5);
    ASSERT_NE(server.port(), 0);
    expect_failure_under_every_allocation_failure(
        server.url(), [](RequestOptions* o) { o->http_version = HttpVersion::required; });
  }
}

// The TLS peer is an OpenSSL server, which the Windows build has not.
#ifndef _WIN32
TEST(HostileAllocation, TlsRecordPastTheLimit) {
  if (!test::test_certs().ok) GTEST_SKIP() << test::test_certs().failure;
  std::atomic<bool> forge{false};
  TlsPeer peer([&](SSL* ssl, int fd, const std::atomic<bool>&) {
    if (!TlsPeer::read_head(ssl)) return true;
    if (!forge) {
      TlsPeer::write(ssl, "HTTP/1.1 204 No Content\r\n\r\n");
      return true;
    }
    TlsPeer::write_raw(fd, std::string("\x17\x03\x03\xff\xff", 5) + std::string(64, 'x'));
    return true;
  });
  ASSERT_NE(peer.port(), 0);
  // The trust store for the test CA is built once for the process, before any round counts.
  HostileOutcome warm = perform_hostile(peer.url(), 5000, test::trusting_test_ca());
  ASSERT_EQ(warm.rc, mv_ok) << test::describe(warm);
  forge = true;
  expect_failure_under_every_allocation_failure(peer.url(), test::trusting_test_ca());
}
#endif

}  // namespace
}  // namespace mv
