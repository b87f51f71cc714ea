// Many streams on one HTTP/2 session: each exchange runs on a fiber of its own, driving the shared
// session in turn, and each must get its own head and body; a failure of one stream leaves the
// others and the session alone; GOAWAY and REFUSED_STREAM mark the streams the server never
// processed; the session's capacity follows the server's SETTINGS_MAX_CONCURRENT_STREAMS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/alloc.h"
#include "h2/exchange.h"
#include "h2/h2_test_server.h"
#include "h2/session.h"
#include "support/alloc_check.h"
#include "support/fiber_scheduler.h"
#include "support/test_bytes.h"

namespace mv {
namespace {

using test::Fields;
using test::H2Script;
using test::H2ServerOptions;
using test::H2TestServer;

// A body that differs from every other tag's at every byte, so that bytes delivered to the wrong
// stream cannot go unnoticed.
std::string tagged_body(size_t n, int tag) {
  std::string b = test::incompressible(n);
  for (char& c : b) c = static_cast<char>(c ^ static_cast<char>(tag));
  return b;
}

// One exchange on a shared session: opened on the test's stack (no I/O), finished on a fiber.
struct Job {
  std::string path;
  H2Request req{};
  HeaderList headers{};
  H2Stream* stream = nullptr;
  ErrorCode rc = mv_ok;
  ErrorInfo err{};
  int32_t status = 0;
  std::string body;
  bool retry_safe = false;
};

ErrorCode job_open(ByteStream* h2, Job* j) {
  header_list_init_bounded(&j->headers);
  error_clear(&j->err);
  j->req = test::h2_get(j->path.c_str());
  j->rc = h2_stream_open(h2, &j->req, &j->headers, &j->stream, &j->err);
  return j->rc;
}

ErrorCode job_sink_write(BodySink* sink, const uint8_t* bytes, uint64_t n, ErrorInfo*) {
  static_cast<Job*>(sink->ctx)->body.append(reinterpret_cast<const char*>(bytes), n);
  return mv_ok;
}

// The blocking-style routine of one exchange: waits for its head, reads its body, frees the
// stream. The same code runs in a fiber or on the test's stack.
void job_finish(Job* j, Deadline deadline) {
  int32_t no_body = 0;
  if (j->rc == mv_ok) {
    j->rc = h2_stream_await_head(j->stream, &j->status, &no_body, deadline, &j->err);
  }
  if (j->rc == mv_ok && !no_body) {
    BodySink sink{job_sink_write, nullptr, nullptr, nullptr, j, 0, 0};
    BodyPipe pipe;
    j->rc = body_pipe_init(&pipe, &sink, &j->headers, true, 0, &j->err);
    if (j->rc == mv_ok) j->rc = h2_read_body(j->stream, &pipe, deadline, &j->err);
    body_pipe_free(&pipe);
  }
  j->retry_safe = h2_stream_retry_safe(j->stream);
  if (j->rc != mv_ok) h2_cancel_stream(j->stream, deadline);
  h2_stream_free(&j->stream);
  header_list_free(&j->headers);
}

// Opens every job on h2, then runs each to its end on a fiber of its own.
void run_jobs(ByteStream* h2, std::vector<Job>& jobs, int timeout_ms) {
  for (Job& j : jobs) {
    ASSERT_EQ(job_open(h2, &j), mv_ok) << j.path << ": " << j.err.message;
  }
  EXPECT_EQ(h2_open_streams(h2), static_cast<int32_t>(jobs.size()));
  test::FiberScheduler sched;
  Deadline deadline = deadline_after_ms(timeout_ms);
  for (Job& j : jobs) {
    Job* job = &j;
    ASSERT_TRUE(sched.spawn([job, deadline] { job_finish(job, deadline); }));
  }
  ASSERT_TRUE(sched.run(timeout_ms + 2000)) << "some exchange never ended";
}

ByteStream* connect(H2TestServer& server) {
  ErrorInfo err{};
  ByteStream* h2 = test::h2_connect(server.port(), &err);
  EXPECT_NE(h2, nullptr) << err.message;
  return h2;
}

class H2Multiplex : public ::testing::Test {
 protected:
  test::LiveBlocks live_;
};

// Bodies past each stream's window, and together past the connection's, arrive only if every
// stream's credit goes back as its own reader takes its bytes, whichever fiber is pumping.
TEST_F(H2Multiplex, StreamsInterleavedEachReceiveTheirOwnBody) {
  const std::vector<size_t> sizes = {3, 100000, 5 * 1048576 + 1, 6 * 1048576 + 2,
                                     7 * 1048576 + 3};
  std::vector<std::string> bodies;
  std::vector<H2Script> scripts;
  for (size_t i = 0; i < sizes.size(); ++i) {
    bodies.push_back(tagged_body(sizes[i], static_cast<int>(i) + 1));
    scripts.push_back(H2Script().head("200", {{"x-job", std::to_string(i)}}).data(bodies[i], true));
  }
  H2TestServer server(scripts);
  ByteStream* h2 = connect(server);
  ASSERT_NE(h2, nullptr);
  std::vector<Job> jobs(sizes.size());
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i].path = "/job" + std::to_string(i);
  run_jobs(h2, jobs, 30000);
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(jobs[i].path);
    EXPECT_EQ(jobs[i].rc, mv_ok) << jobs[i].err.message;
    EXPECT_EQ(jobs[i].status, 200);
    EXPECT_EQ(jobs[i].body.size(), bodies[i].size());
    EXPECT_TRUE(jobs[i].body == bodies[i]);
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(h2_open_streams(h2), 0);
  EXPECT_TRUE(h2_can_carry_another(h2));
  test::h2_drop(h2);
  EXPECT_TRUE(live_.leak_free());
}

// n fields whose values HPACK cannot shrink, so that the head is as large on the wire as in the
// list.
Fields bulky_fields(int n, size_t value_len) {
  Fields out;
  std::string bytes = test::incompressible(static_cast<size_t>(n) * value_len);
  for (char& c : bytes) c = static_cast<char>(static_cast<uint8_t>(c) | 0x80);
  for (int i = 0; i < n; ++i) {
    out.emplace_back("x-fill" + std::to_string(i), bytes.substr(i * value_len, value_len));
  }
  return out;
}

// The middle one of three streams fails on its own; its neighbours, whose bodies are in flight
// around it, finish, and the session carries another request.
TEST_F(H2Multiplex, OneStreamFailsWhileTheOthersFinish) {
  const std::string body_a = tagged_body(300000, 1);
  const std::string body_c = tagged_body(300000, 3);
  struct Case {
    const char* name;
    H2Script middle;
    ErrorCode code;
    const char* message;
    bool retry_safe;
  };
  Case cases[] = {
      {"reset by the server mid-body",
       H2Script().head("200").data(tagged_body(200000, 2), false).rst(NGHTTP2_INTERNAL_ERROR),
       mv_io_error, "the server reset the HTTP/2 stream (INTERNAL_ERROR)", false},
      {"refused by the server", H2Script().rst(NGHTTP2_REFUSED_STREAM), mv_io_error,
       "the server reset the HTTP/2 stream (REFUSED_STREAM)", true},
      {"a head past the size limit", H2Script().head("200", bulky_fields(24, 12800), true),
       mv_http_parse_error,
       "the HTTP/2 response head exceeds the 294144-byte header list limit", false},
      {"an invalid status", H2Script().head("600", {}, true), mv_http_parse_error,
       "invalid status code 600", false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestServer server({H2Script().head("200").pause(20).data(body_a, true), c.middle,
                         H2Script().head("200").pause(20).data(body_c, true),
                         H2Script().head("200").data("after", true)});
    ByteStream* h2 = connect(server);
    ASSERT_NE(h2, nullptr);
    std::vector<Job> jobs(3);
    jobs[0].path = "/a";
    jobs[1].path = "/b";
    jobs[2].path = "/c";
    run_jobs(h2, jobs, 10000);
    EXPECT_EQ(jobs[0].rc, mv_ok) << jobs[0].err.message;
    EXPECT_TRUE(jobs[0].body == body_a);
    EXPECT_EQ(jobs[2].rc, mv_ok) << jobs[2].err.message;
    EXPECT_TRUE(jobs[2].body == body_c);
    EXPECT_EQ(jobs[1].rc, c.code);
    EXPECT_STREQ(jobs[1].err.message, c.message);
    EXPECT_EQ(jobs[1].retry_safe, c.retry_safe);
    EXPECT_FALSE(jobs[0].retry_safe);
    EXPECT_TRUE(h2_can_carry_another(h2));
    test::Outcome after = test::h2_run(h2, test::h2_get("/after"), deadline_after_ms(3000));
    EXPECT_EQ(after.rc, mv_ok) << after.err.message;
    EXPECT_EQ(after.body, "after");
    EXPECT_EQ(server.connections(), 1);
    test::h2_drop(h2);
  }
  EXPECT_TRUE(live_.leak_free());
}

// RFC 9113 section 6.8: streams up to the GOAWAY's last stream id complete; those above it were
// never processed and may be sent again elsewhere.
TEST_F(H2Multiplex, GoawayRefusesOnlyTheStreamsAboveItsLastStreamId) {
  const std::string body_a = tagged_body(200000, 1);
  const std::string body_b = tagged_body(200000, 2);
  // The GOAWAY waits until every request has reached the server: a server that has sent GOAWAY
  // ignores the new streams that arrive after it, whatever their ids. Stream 3 is still open when
  // it comes, and 5 and 7 would answer only later.
  H2TestServer server(
      {H2Script().pause(100).goaway(NGHTTP2_NO_ERROR, 3).pause(30).head("200").data(body_a, true),
       H2Script().pause(200).head("200").data(body_b, true),
       H2Script().pause(600).head("200").data("never", true)});
  ByteStream* h2 = connect(server);
  ASSERT_NE(h2, nullptr);
  std::vector<Job> jobs(4);
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i].path = "/" + std::to_string(i);
  run_jobs(h2, jobs, 10000);
  // Streams 1 and 3 are at or below the last stream id; 5 and 7 are above it.
  EXPECT_EQ(jobs[0].rc, mv_ok) << jobs[0].err.message;
  EXPECT_TRUE(jobs[0].body == body_a);
  EXPECT_EQ(jobs[1].rc, mv_ok) << jobs[1].err.message;
  EXPECT_TRUE(jobs[1].body == body_b);
  for (size_t i = 0; i < 2; ++i) EXPECT_FALSE(jobs[i].retry_safe) << i;
  for (size_t i = 2; i < 4; ++i) {
    SCOPED_TRACE(jobs[i].path);
    EXPECT_EQ(jobs[i].rc, mv_io_error);
    EXPECT_STREQ(jobs[i].err.message,
                 "the server closed the HTTP/2 connection (GOAWAY, REFUSED_STREAM)");
    EXPECT_TRUE(jobs[i].retry_safe);
  }
  EXPECT_FALSE(h2_can_carry_another(h2));
  EXPECT_EQ(h2_open_streams(h2), 0);
  test::h2_drop(h2);
  EXPECT_TRUE(live_.leak_free());
}

// The session takes no more streams than the server's SETTINGS_MAX_CONCURRENT_STREAMS, nor more
// than kH2MaxStreams whatever the server allows; a stream that ends frees its place.
TEST_F(H2Multiplex, CapacityFollowsTheServersLimitAndOurOwn) {
  struct Case {
    uint32_t server_max;
    int32_t expected;
  };
  const Case cases[] = {{2, 2}, {1, 1}, {1000, kH2MaxStreams}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_max);
    H2ServerOptions opts;
    opts.max_concurrent_streams = c.server_max;
    H2TestServer server({H2Script().head("200").data("ok", true)}, opts);
    ByteStream* h2 = connect(server);
    ASSERT_NE(h2, nullptr);
    // The server's SETTINGS come before its PING acknowledgement.
    ASSERT_TRUE(h2_ping(h2, deadline_after_ms(2000)));
    std::vector<Job> jobs(static_cast<size_t>(c.expected));
    for (Job& j : jobs) {
      EXPECT_TRUE(h2_can_carry_another(h2));
      j.path = "/";
      ASSERT_EQ(job_open(h2, &j), mv_ok) << j.err.message;
    }
    EXPECT_EQ(h2_open_streams(h2), c.expected);
    EXPECT_FALSE(h2_can_carry_another(h2));
    Job refused;
    refused.path = "/over";
    EXPECT_EQ(job_open(h2, &refused), mv_io_error);
    EXPECT_STREQ(refused.err.message, "this HTTP/2 connection cannot carry another request");
    EXPECT_EQ(refused.stream, nullptr);
    header_list_free(&refused.headers);
    // The first one ends (and others may with it): its place is free again.
    job_finish(&jobs[0], deadline_after_ms(3000));
    EXPECT_EQ(jobs[0].rc, mv_ok) << jobs[0].err.message;
    EXPECT_LT(h2_open_streams(h2), c.expected);
    EXPECT_TRUE(h2_can_carry_another(h2));
    for (size_t i = 1; i < jobs.size(); ++i) {
      h2_stream_free(&jobs[i].stream);
      header_list_free(&jobs[i].headers);
    }
    EXPECT_EQ(h2_open_streams(h2), 0);
    test::h2_drop(h2);
  }
  EXPECT_TRUE(live_.leak_free());
}

// A stream given up early, at any point, is reset and forgotten: the credit of what it received
// goes back, and the session carries its neighbour and the next request.
TEST_F(H2Multiplex, StreamFreedEarlyLeavesTheSessionUsable) {
  const std::string big = tagged_body(3 * 1048576, 1);
  const std::string other = tagged_body(5 * 1048576, 2);
  enum class Stop { before_any_io, after_the_head, after_a_cancel };
  struct Case {
    const char* name;
    Stop stop;
  };
  const Case cases[] = {{"freed before any I/O", Stop::before_any_io},
                        {"freed with its body in flight", Stop::after_the_head},
                        {"cancelled, then freed", Stop::after_a_cancel}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestServer server({H2Script().head("200").data(big, true),
                         H2Script().head("200").data(other, true)});
    ByteStream* h2 = connect(server);
    ASSERT_NE(h2, nullptr);
    Job early;
    early.path = "/early";
    ASSERT_EQ(job_open(h2, &early), mv_ok) << early.err.message;
    if (c.stop != Stop::before_any_io) {
      int32_t no_body = 0;
      ASSERT_EQ(h2_stream_await_head(early.stream, &early.status, &no_body,
                                     deadline_after_ms(3000), &early.err),
                mv_ok)
          << early.err.message;
      if (c.stop == Stop::after_a_cancel) h2_cancel_stream(early.stream, deadline_after_ms(1000));
    }
    h2_stream_free(&early.stream);
    header_list_free(&early.headers);
    EXPECT_EQ(h2_open_streams(h2), 0);
    // The next request takes the second script, also when the first never went out.
    test::Outcome next = test::h2_run(h2, test::h2_get("/next"), deadline_after_ms(5000));
    ASSERT_EQ(next.rc, mv_ok) << next.err.message;
    if (c.stop == Stop::before_any_io) {
      EXPECT_TRUE(next.body == big) << "the freed stream was never sent";
    } else {
      EXPECT_TRUE(next.body == other);
    }
    EXPECT_TRUE(h2_can_carry_another(h2));
    EXPECT_EQ(server.connections(), 1);
    test::h2_drop(h2);
  }
  EXPECT_TRUE(live_.leak_free());
}

// Two streams on one session, opened together and read one after the other, with every
// allocation failing in turn: each ends as the untouched run did or in mv_memory_error, and the
// live counters come back to where they started.
TEST_F(H2Multiplex, TwoStreamsUnderAllocationFailure) {
  const std::string body_a = tagged_body(40000, 1);
  const std::string body_b = tagged_body(50000, 2);
  // By path: a stream that could not be opened must not shift the other's script.
  H2TestServer server({H2Script().rst(NGHTTP2_INTERNAL_ERROR)}, {},
                      {{"/a", H2Script().head("200", {{"x-a", "1"}}).data(body_a, false).trailers(
                                  {{"x-t", "a"}})},
                       {"/b", H2Script().head("200").data(body_b, true)}});
  struct Result {
    bool connected = false;
    ErrorCode rc[2] = {mv_ok, mv_ok};
    ErrorInfo err[2]{};
    std::string body[2];
  };
  auto run = [&] {
    Result r;
    ErrorInfo err{};
    ByteStream* h2 = test::h2_connect(server.port(), &err);
    if (h2 == nullptr) return r;
    r.connected = true;
    std::vector<Job> jobs(2);
    jobs[0].path = "/a";
    jobs[1].path = "/b";
    for (Job& j : jobs) (void)job_open(h2, &j);
    for (size_t i = 0; i < 2; ++i) {
      job_finish(&jobs[i], deadline_after_ms(3000));
      r.rc[i] = jobs[i].rc;
      r.err[i] = jobs[i].err;
      r.body[i] = jobs[i].body;
    }
    test::h2_drop(h2);
    return r;
  };
  const Result untouched = run();
  ASSERT_TRUE(untouched.connected);
  ASSERT_EQ(untouched.rc[0], mv_ok) << untouched.err[0].message;
  ASSERT_EQ(untouched.rc[1], mv_ok) << untouched.err[1].message;
  ASSERT_TRUE(untouched.body[0] == body_a);
  ASSERT_TRUE(untouched.body[1] == body_b);
  test::for_each_allocation_failure([&] {
    Result r = run();
    if (!r.connected) return;
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      if (r.rc[i] == mv_memory_error) {
        EXPECT_STRNE(r.err[i].message, "");
        continue;
      }
      // A failure that ended the session reaches the other stream as the session's own.
      if (r.rc[i] != mv_ok && r.rc[1 - i] == mv_memory_error) continue;
      EXPECT_EQ(r.rc[i], mv_ok) << r.err[i].message;
      EXPECT_TRUE(r.body[i] == untouched.body[i]) << r.body[i].size() << " body bytes";
    }
  });
}

}  // namespace
}  // namespace mv
