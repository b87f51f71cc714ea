#include "engine/perform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/buffer.h"
#include "core/deadline.h"
#include "engine/pool_sessions.h"
#include "engine/request_validate.h"
#include "engine/records.h"
#include "h2/h2_test_server.h"
#include "http/body_parts.h"
#include "http/body_sink.h"
#include "http/content_decoder.h"
#include "http/header_list.h"
#include "pool/pool.h"
#include "support/alloc_check.h"
#include "support/script_server.h"
#include "support/temp_file.h"
#include "support/upload_source.h"
#include "trace/trace_log.h"

namespace mv {
namespace {

using test::for_each_allocation_failure;
using test::LiveBlocks;
using test::Script;
using test::ScriptServer;
using test::Upload;

// Timing bounds are loose: a wait may overshoot by one 100 ms slice, and a busy machine adds more.
constexpr int64_t kSlackMs = 400;

// The stated length lets the engine find the end of the body while the connection stays open,
// which the pool tests need for reuse.
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string origin_of(const ScriptServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

// The port belongs in the Host field because it is not the default port for http.
std::string host_of(const ScriptServer& server) {
  return "127.0.0.1:" + std::to_string(server.port());
}

// An empty body may have no storage at all, so the length is looked at before the pointer is used.
std::string text(const ByteBuffer& buf) {
  return buf.length == 0 ? std::string()
                         : std::string(reinterpret_cast<const char*>(buf.data), buf.length);
}

// Makes a missing string compare equal to an empty one. Tests that must tell the two apart compare
// the pointer with nullptr directly.
std::string or_empty(const char* s) { return s != nullptr ? s : ""; }

// The result is signed so that it can be compared with the signed bounds and with the timings of
// the response, where -1 has a meaning.
int64_t elapsed_since(uint64_t t0) { return static_cast<int64_t>(monotonic_ms() - t0); }

// The head the engine sends for a body-less request without a pool, after the caller's fields.
std::string default_fields(const std::string& host) {
  return "Host: " + host +
         "\r\nUser-Agent: morvel\r\nAccept: */*\r\nAccept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: close\r\n";
}

// The whole head of a body-less GET, as the engine sends it when the caller adds nothing.
std::string plain_get(const std::string& target, const ScriptServer& server) {
  return "GET " + target + " HTTP/1.1\r\n" + default_fields(host_of(server)) + "\r\n";
}

// One call of perform_request: the request, its options and what came back. The header arrays
// and the caller's strings live here for the duration of the call.
struct Call {
  // Value-initialised, so that a test sets just the members it cares about; the options get their
  // defaults from request_options_init instead.
  Request req{};
  RequestOptions opts{};
  Response resp{};
  ErrorInfo err{};
  ErrorCode rc = mv_ok;
  std::vector<std::string> names;
  std::vector<std::string> values;
  std::vector<const char*> name_ptrs;
  std::vector<const char*> value_ptrs;
  std::string body;

  Call() { request_options_init(&opts); }
  // Many tests have already freed the response by now. That is fine because freeing leaves it
  // empty, and a second free finds nothing.
  ~Call() { response_free(&resp); }

  // Keeps copies, so callers may pass temporaries. No pointer is taken here because a later header
  // could move the strings.
  void header(const std::string& name, const std::string& value) {
    names.push_back(name);
    values.push_back(value);
  }
  void raw_body(const std::string& bytes) { body = bytes; }

  ErrorCode run(const std::string& url) {
    name_ptrs.clear();
    value_ptrs.clear();
    // Both vectors have stopped growing by now, so the pointers stay valid during the call. Taken
    // earlier, they could dangle: when a vector reallocates, a short string moves together with
    // its characters.
    for (size_t i = 0; i < names.size(); ++i) {
      name_ptrs.push_back(names[i].c_str());
      value_ptrs.push_back(values[i].c_str());
    }
    req.header_names = name_ptrs.data();
    req.header_values = value_ptrs.data();
    req.header_count = names.size();
    // An empty string leaves req.body null, so the request is sent without a body or a length
    // field. A streamed source attached by the test is not touched here.
    if (!body.empty()) {
      req.body = reinterpret_cast<const uint8_t*>(body.data());
      req.body_length = body.size();
    }
    rc = perform_request(&resp, url.c_str(), &req, &opts, &err);
    return rc;
  }

  std::string response_header(const char* name) const {
    return or_empty(header_list_get(&resp.headers, name));
  }

  // The response's blocks stay live until it is freed, so it goes before the leak check.
  ::testing::AssertionResult freed_without_leaks(const LiveBlocks& live) {
    response_free(&resp);
    return live.leak_free();
  }
};

// A call whose events go to its own log.
struct TracedCall : Call {
  // The base part is built first, so opts already has its defaults when the constructor stores the
  // address of log. That address points into this object, so a TracedCall must stay where it was
  // built.
  TraceLog log;
  TracedCall() {
    trace_init(&log);
    opts.trace = &log;
  }
};

// One logged event, copied out for comparison. The meaning of n depends on the event: bytes for
// request.sent and body.chunk, the number of fields for headers.received, the hop number for
// redirect.followed and the status for request.done.
struct TraceRow {
  std::string event;
  std::string detail;
  uint64_t n;
};

// Copies the events in the order they were logged, which the tests on event order depend on.
std::vector<TraceRow> trace_rows(const TraceLog& log) {
  std::vector<TraceRow> rows;
  for (uint64_t i = 0; i < log.count; ++i) {
    rows.push_back({trace_event_name(log.events[i].event), log.events[i].detail, log.events[i].n});
  }
  return rows;
}

// The rows keep their relative order, so a test can still check which of two events with the same
// name came first.
std::vector<TraceRow> rows_named(const TraceLog& log, const std::string& event) {
  std::vector<TraceRow> out;
  for (const TraceRow& row : trace_rows(log)) {
    if (row.event == event) out.push_back(row);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// A plain GET

TEST(PerformGet, FillsTheResponse) {
  LiveBlocks live;
  ScriptServer server(Script().read_request().send(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Two: a\r\nX-Two: b\r\n"
      "Content-Length: 11\r\n\r\nhello world").read_until_close());
  ASSERT_TRUE(server.ok());
  {
    Call c;
    uint64_t t0_us = monotonic_us();
    ASSERT_EQ(c.run(origin_of(server) + "/path?q=1"), mv_ok) << c.err.message;
    int64_t took_us = static_cast<int64_t>(monotonic_us() - t0_us);
    EXPECT_EQ(c.err.code, 0);
    EXPECT_EQ(c.resp.status, 200);
    EXPECT_EQ(text(c.resp.body), "hello world");
    EXPECT_EQ(header_list_size(&c.resp.headers), 4u);
    EXPECT_EQ(c.response_header("Content-Type"), "text/plain");
    EXPECT_EQ(header_list_count(&c.resp.headers, "X-Two"), 2u);
    EXPECT_EQ(or_empty(header_list_get_nth(&c.resp.headers, "X-Two", 1)), "b");
    EXPECT_EQ(or_empty(c.resp.url), origin_of(server) + "/path?q=1");
    EXPECT_EQ(or_empty(c.resp.method), "GET");
    EXPECT_EQ(c.resp.http_major, 1);
    EXPECT_EQ(c.resp.http_minor, 1);
    EXPECT_EQ(or_empty(c.resp.remote_ip), "127.0.0.1");
    EXPECT_EQ(c.resp.redirects, 0);
    EXPECT_EQ(c.resp.proxy_used, 0);
    EXPECT_EQ(c.resp.reused_connection, 0);
    EXPECT_EQ(c.resp.tls_version, nullptr);
    EXPECT_EQ(c.resp.tls_cipher, nullptr);
    EXPECT_EQ(c.resp.trust_backend, nullptr);
    EXPECT_EQ(c.resp.stream, nullptr);
    EXPECT_EQ(header_list_size(&c.resp.trailers), 0u);

    const Timings& t = c.resp.timings;
    EXPECT_GE(t.dns_us, 0);
    EXPECT_GE(t.connect_us, 0);
    EXPECT_EQ(t.tls_us, -1);
    EXPECT_GE(t.request_write_us, 0);
    EXPECT_LE(t.request_write_us, t.ttfb_us);
    EXPECT_LE(t.ttfb_us, t.response_read_us);
    EXPECT_LE(t.response_read_us, t.total_us);
    EXPECT_LE(t.total_us, took_us);
    EXPECT_EQ(t.body_bytes_wire, 11u);
    EXPECT_EQ(t.body_bytes_decoded, 11u);

    // Without a pool the connection is closed once the response has been read.
    EXPECT_TRUE(server.wait_done(0, 2000));
    EXPECT_EQ(server.received(0), plain_get("/path?q=1", server));
    EXPECT_TRUE(c.freed_without_leaks(live));
  }
}

// The head bytes on the wire: caller fields first, then the defaults the caller did not give,
// then the framing field.
TEST(PerformGet, RequestHeadBytes) {
  struct Row {
    const char* name;
    const char* method;  // null: the default
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    const char* user_agent;
    int no_decode;
    std::string (*expected)(const std::string& host);
  };
  const Row rows[] = {
      {"defaults", nullptr, {}, "", nullptr, 0,
       [](const std::string& host) {
         return "GET /p HTTP/1.1\r\n" + default_fields(host) + "\r\n";
       }},
      {"caller fields come first", "GET", {{"X-One", "1"}, {"X-Two", "2"}}, "", nullptr, 0,
       [](const std::string& host) {
         return "GET /p HTTP/1.1\r\nX-One: 1\r\nX-Two: 2\r\n" + default_fields(host) + "\r\n";
       }},
      {"caller Host and Accept replace the defaults",
       "GET",
       {{"Host", "example.test"}, {"Accept", "text/html"}},
       "",
       nullptr,
       0,
       [](const std::string&) {
         return std::string(
             "GET /p HTTP/1.1\r\nHost: example.test\r\nAccept: text/html\r\n"
             "User-Agent: morvel\r\nAccept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: close\r\n\r\n");
       }},
      {"user_agent option", nullptr, {}, "", "agent/2", 0,
       [](const std::string& host) {
         return "GET /p HTTP/1.1\r\nHost: " + host +
                "\r\nUser-Agent: agent/2\r\nAccept: */*\r\nAccept-Encoding: " MV_ACCEPTED_CODINGS "\r\n"
                "Connection: close\r\n\r\n";
       }},
      {"no_decode asks for identity", nullptr, {}, "", nullptr, 1,
       [](const std::string& host) {
         return "GET /p HTTP/1.1\r\nAccept-Encoding: identity\r\nHost: " + host +
                "\r\nUser-Agent: morvel\r\nAccept: */*\r\nConnection: close\r\n\r\n";
       }},
      {"raw body with its length",
       "POST",
       {{"Content-Type", "text/plain"}, {"Content-Length", "5"}},
       "hello",
       nullptr,
       0,
       [](const std::string& host) {
         return "POST /p HTTP/1.1\r\nContent-Type: text/plain\r\n" + default_fields(host) +
                "Content-Length: 5\r\n\r\nhello";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    ScriptServer server(Script().read_request().send(kOk));
    ASSERT_TRUE(server.ok());
    Call c;
    c.req.method = row.method;
    for (const auto& f : row.fields) c.header(f.first, f.second);
    c.raw_body(row.body);
    c.opts.user_agent = row.user_agent;
    c.opts.no_decode = row.no_decode;
    ASSERT_EQ(c.run(origin_of(server) + "/p"), mv_ok) << c.err.message;
    EXPECT_EQ(text(c.resp.body), "ok");
    EXPECT_EQ(server.received(0), row.expected(host_of(server)));
    EXPECT_TRUE(c.freed_without_leaks(live));
  }
}

TEST(PerformGet, NullOptionsAndNullRequestUseTheDefaults) {
  LiveBlocks live;
  ScriptServer server(Script().read_request().send(kOk));
  ASSERT_TRUE(server.ok());
  Response resp{};
  ErrorInfo err{};
  std::string url = origin_of(server) + "/";
  // With a null request the method is GET and there are no extra fields or body; null options
  // behave like freshly initialised ones. The bytes are therefore the same as for a plain Call.
  ASSERT_EQ(perform_request(&resp, url.c_str(), nullptr, nullptr, &err), mv_ok) << err.message;
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(text(resp.body), "ok");
  EXPECT_EQ(server.received(0), plain_get("/", server));
  response_free(&resp);
  // The second free must do nothing. The destructor of Call relies on this, because it runs after
  // tests that have freed the response themselves.
  response_free(&resp);
  EXPECT_TRUE(live.leak_free());
}

TEST(PerformGet, Ipv6LiteralAndFragment) {
  LiveBlocks live;
  ScriptServer server(Script().read_request().send(kOk), test::Loopback::ipv6);
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback";
  std::string origin = "http://[::1]:" + std::to_string(server.port());
  Call c;
  ASSERT_EQ(c.run(origin + "/v6?a=1#frag"), mv_ok) << c.err.message;
  // The URL and the Host field keep the brackets around the address, while the reported remote
  // address is bare.
  EXPECT_EQ(or_empty(c.resp.url), origin + "/v6?a=1");
  EXPECT_EQ(or_empty(c.resp.remote_ip), "::1");
  // The fragment never leaves the client (RFC 9110 section 4.2.5).
  EXPECT_EQ(server.received(0), "GET /v6?a=1 HTTP/1.1\r\n" +
                                    default_fields("[::1]:" + std::to_string(server.port())) +
                                    "\r\n");
  EXPECT_TRUE(c.freed_without_leaks(live));
}

// A chunked body with trailers and a body of unknown length that runs until the close.
TEST(PerformGet, BodyFramings) {
  struct Row {
    const char* name;
    std::string response;
    std::string body;
    uint64_t wire;
    std::string trailer;  // value of X-Check among the trailers, "" for none
  };
  const Row rows[] = {
      {"chunked with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Check: yes\r\n\r\n",
       "hello world", 40, "yes"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", "all of it", 9, ""},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", "abc", 3, ""},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", "", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    // The close marks the end of the body in the row without any length; the other rows are
    // complete before it.
    ScriptServer server(Script().read_request().send(row.response).close());
    ASSERT_TRUE(server.ok());
    Call c;
    ASSERT_EQ(c.run(origin_of(server) + "/"), mv_ok) << c.err.message;
    EXPECT_EQ(text(c.resp.body), row.body);
    EXPECT_EQ(c.resp.timings.body_bytes_wire, row.wire);
    EXPECT_EQ(c.resp.timings.body_bytes_decoded, row.body.size());
    EXPECT_EQ(or_empty(header_list_get(&c.resp.trailers, "X-Check")), row.trailer);
    EXPECT_TRUE(c.freed_without_leaks(live));
  }
}

TEST(PerformGet, HeadRequestReadsNoBody) {
  LiveBlocks live;
  ScriptServer server(
      Script().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"));
  ASSERT_TRUE(server.ok());
  Call c;
  // The head promises 1000 bytes that never come. An engine that trusted the length without regard
  // to the method would wait for them, yet the field itself must still reach the caller.
  c.req.method = "HEAD";
  ASSERT_EQ(c.run(origin_of(server) + "/"), mv_ok) << c.err.message;
  EXPECT_EQ(c.resp.status, 200);
  EXPECT_EQ(c.resp.body.length, 0u);
  EXPECT_EQ(c.response_header("Content-Length"), "1000");
  EXPECT_EQ(or_empty(c.resp.method), "HEAD");
  EXPECT_TRUE(c.freed_without_leaks(live));
}

TEST(PerformGet, GzipBodyIsDecoded) {
  // "hello" compressed with gzip.
  const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03,
                              0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00, 0x86, 0xa6, 0x10,
                              0x36, 0x05, 0x00, 0x00, 0x00};
  // The size is passed explicitly because the data contains zero bytes, at which a plain C string
  // would end.
  std::string body(reinterpret_cast<const char*>(gz), sizeof gz);
  LiveBlocks live;
  ScriptServer server(Script().read_request().send(
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(server.ok());
  Call c;
  ASSERT_EQ(c.run(origin_of(server) + "/"), mv_ok) << c.err.message;
  EXPECT_EQ(text(c.resp.body), "hello");
  EXPECT_EQ(c.resp.timings.body_bytes_wire, body.size());
  EXPECT_EQ(c.resp.timings.body_bytes_decoded, 5u);
  // The field is removed because the body handed over is no longer compressed. The byte counts
  // keep both views: 25 on the wire and 5 after decoding.
  EXPECT_FALSE(header_list_has(&c.resp.headers, "Content-Encoding"));
  EXPECT_TRUE(c.freed_without_leaks(live));
}

// ---------------------------------------------------------------------------------------------
// Trace events

TEST(PerformTrace, EventsInOrderWithRedactedDetails) {
  LiveBlocks live;
  ScriptServer server(Script().read_request().send(
      "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhello"));
  ASSERT_TRUE(server.ok());
  TracedCall c;
  ASSERT_EQ(c.run(origin_of(server) + "/t?token=s3cret&x=1"), mv_ok) << c.err.message;
  // The exact size of the request is taken from what the server received, and the request.sent row
  // must report the same number.
  std::string sent = server.received(0);
  // The secret value is replaced in the URL, but the harmless x=1 stays. In the headers.received
  // row 2 counts the fields X-A and Content-Length; in the last row 200 is the status.
  std::vector<TraceRow> want = {
      {"request.start", origin_of(server) + "/t?token=<redacted>&x=1", 0},
      {"dns.start", "127.0.0.1", 0},
      {"dns.done", "127.0.0.1", 0},
      {"connect.start", "127.0.0.1", 0},
      {"connect.done", "127.0.0.1", 0},
      {"request.sent", "GET", sent.size()},
      {"headers.received", "200", 2},
      {"body.chunk", "body", 5},
      {"request.done", "", 200},
  };
  std::vector<TraceRow> got = trace_rows(c.log);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].event);
    EXPECT_EQ(got[i].event, want[i].event);
    EXPECT_EQ(got[i].detail, want[i].detail);
    EXPECT_EQ(got[i].n, want[i].n);
  }
  // A sweep over all details, so that a secret is noticed even in an event whose text is not meant
  // to hold a URL.
  for (const TraceRow& row : got) EXPECT_EQ(row.detail.find("s3cret"), std::string::npos);
  EXPECT_EQ(or_empty(c.resp.url), origin_of(server) + "/t?token=<redacted>&x=1");
  EXPECT_TRUE(c.freed_without_leaks(live));
}

TEST(PerformTrace, ExtraSecretNamesRedactTheUrl) {
  LiveBlocks live;
  ScriptServer server(Script().read_request().send(kOk));
  ASSERT_TRUE(server.ok());
  // The list ends with a null pointer. It adds to the names that are known anyway: token is not
  // listed here, yet its value is redacted as well.
  const char* params[] = {"mykey", nullptr};
  SecretNames names{nullptr, params};
  TracedCall c;
  c.opts.secret_names = &names;
  ASSERT_EQ(c.run(origin_of(server) + "/?mykey=abc&token=def"), mv_ok) << c.err.message;
  std::string want = origin_of(server) + "/?mykey=<redacted>&token=<redacted>";
  EXPECT_EQ(or_empty(c.resp.url), want);
  ASSERT_GE(c.log.count, 1u);
  EXPECT_EQ(std::string(c.log.events[0].detail), want);
  // The server still gets the real query.
  EXPECT_EQ(server.received(0).rfind("GET /?mykey=abc&token=def HTTP/1.1\r\n", 0), 0u);
  EXPECT_TRUE(c.freed_without_leaks(live));
}

// ---------------------------------------------------------------------------------------------
// Connections from the pool

const char kOkAgain[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain";

// A pool that lives for one test; destroying it closes what it kept.
struct PoolOwner {
  ConnectionPool* pool = pool_create(nullptr);
  ~PoolOwner() { pool_destroy(pool); }
  // One request on server that leaves its connection idle in the pool.
  ::testing::AssertionResult warm(const ScriptServer& server) {
    Call warm;
    warm.opts.pool = pool;
    if (warm.run(origin_of(server) + "/warm") == mv_ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "warming the pool: " << warm.err.message;
  }
};

std::vector<std::string> details_of(const std::vector<TraceRow>& rows) {
  std::vector<std::string> out;
  for (const TraceRow& row : rows) out.push_back(row.detail);
  return out;
}

TEST(PerformPool, PooledConnectionReportsNoConnectTimes) {
  LiveBlocks live;
  {
    ScriptServer server(Script().read_request().send(kOk).read_request().send(kOkAgain));
    ASSERT_TRUE(server.ok());
    PoolOwner owner;
    ASSERT_NE(owner.pool, nullptr);
    Call first;
    first.opts.pool = owner.pool;
    ASSERT_EQ(first.run(origin_of(server) + "/1"), mv_ok) << first.err.message;
    EXPECT_EQ(owner.pool->session_ops, pool_sessions_h2()) << "the engine installs HTTP/2's table";
    EXPECT_EQ(first.resp.reused_connection, 0);
    EXPECT_GE(first.resp.timings.connect_us, 0);

    TracedCall second;
    second.opts.pool = owner.pool;
    ASSERT_EQ(second.run(origin_of(server) + "/2"), mv_ok) << second.err.message;
    EXPECT_EQ(text(second.resp.body), "again");
    EXPECT_EQ(second.resp.reused_connection, 1);
    EXPECT_EQ(or_empty(second.resp.remote_ip), "127.0.0.1");
    EXPECT_EQ(second.resp.timings.dns_us, -1);
    EXPECT_EQ(second.resp.timings.connect_us, -1);
    EXPECT_EQ(second.resp.timings.tls_us, -1);
    EXPECT_GE(second.resp.timings.total_us, 0);
    EXPECT_EQ(details_of(rows_named(second.log, "connection.reused")),
              std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(rows_named(second.log, "connect.start").empty());
    EXPECT_EQ(server.accepted(), 1);
    std::string got = server.received(0);
    EXPECT_NE(got.find("Connection: keep-alive\r\n"), std::string::npos);
    EXPECT_EQ(got.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_TRUE(live.leak_free());
}

// The second request of each row goes out on the pooled connection, which the server then closes
// after reading it. Only a request that saw nothing of a response, with a method that may be sent
// twice and a body that can be sent again, runs once more on a new connection.
TEST(PerformPool, StaleRetry) {
  struct Row {
    const char* name;
    const char* method;
    const char* body;   // raw body, or null
    bool streamed;      // a BodySource instead
    const char* after_second;  // what the first connection sends before it closes
    bool retried;
    const char* file;   // a body read from a file of these bytes, which can start over; or null
  };
  const Row rows[] = {
      {"GET, closed without a byte", "GET", nullptr, false, "", true, nullptr},
      {"DELETE, closed without a byte", "DELETE", nullptr, false, "", true, nullptr},
      {"POST, fully written, then closed", "POST", "x=1", false, "", false, nullptr},
      {"streamed PUT", "PUT", nullptr, true, "", false, nullptr},
      {"PUT from a file, which starts over", "PUT", nullptr, false, "", true, "file bytes"},
      {"GET answered by 100 Continue, then closed", "GET", nullptr, false,
       "HTTP/1.1 100 Continue\r\n\r\n", false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    {
      Script first_conn = Script().read_request().send(kOk).read_request();
      if (row.after_second[0] != '\0') first_conn.send(row.after_second);
      ScriptServer server({first_conn.close(), Script().read_request().send(kOkAgain)});
      ASSERT_TRUE(server.ok());
      PoolOwner owner;
      ASSERT_TRUE(owner.warm(server));

      Upload up;
      up.pieces = {"abc"};
      TracedCall c;
      c.opts.pool = owner.pool;
      c.req.method = row.method;
      if (row.body != nullptr) c.raw_body(row.body);
      if (row.streamed) up.attach(&c.req);
      test::TempFile file(row.file != nullptr ? row.file : "");
      if (row.file != nullptr) {
        BodyParts* parts = body_parts_new();
        ErrorInfo err{};
        ASSERT_EQ(body_parts_add_file(parts, file.path.c_str(), &err), mv_ok);
        request_set_body_source(&c.req, body_parts_source(parts));
      }
      ErrorCode rc = c.run(origin_of(server) + "/again");
      std::vector<TraceRow> reused = rows_named(c.log, "connection.reused");
      if (row.retried) {
        ASSERT_EQ(rc, mv_ok) << c.err.message;
        EXPECT_EQ(c.err.code, 0);
        EXPECT_EQ(text(c.resp.body), "again");
        EXPECT_EQ(c.resp.reused_connection, 0);
        EXPECT_EQ(server.accepted(), 2);
        EXPECT_EQ(details_of(reused),
                  (std::vector<std::string>{"127.0.0.1", "stale; retrying on a new connection"}));
        ASSERT_EQ(reused.size(), 2u);
        EXPECT_EQ(reused[1].n, 0u);
        if (row.file != nullptr) {
          std::string got = server.received(1);
          EXPECT_EQ(got.substr(got.size() - std::strlen(row.file)), row.file)
              << "the new connection got the whole body";
        }
      } else {
        EXPECT_EQ(rc, mv_io_error);
        EXPECT_EQ(c.err.code, mv_io_error);
        EXPECT_EQ(server.accepted(), 1);
        EXPECT_EQ(details_of(reused), std::vector<std::string>{"127.0.0.1"});
      }
      if (row.streamed) {
        EXPECT_EQ(up.releases, 1);
      }
      response_free(&c.resp);
    }
    EXPECT_TRUE(live.leak_free());
  }
}

// A server that has read the head of a POST, answered early and reset while the body was still
// being written has seen the request: it must not arrive a second time on a new connection. A
// PUT, which may be repeated, still runs again. The body is larger than the loopback buffers, so
// the write is what fails.
TEST(PerformPool, RequestPartlyWrittenBeforeAResetIsNotSentAgain) {
  struct Row {
    const char* method;
    bool retried;
  };
  const Row rows[] = {{"POST", false}, {"PUT", true}};
  const std::string big(24u << 20, 'b');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    LiveBlocks live;
    {
      Script early_answer = Script().read_request().send(kOk).read_bytes(64).send(
          "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\n\r\n");
      ScriptServer server({early_answer.reset(), Script().read_request().send(kOkAgain)});
      ASSERT_TRUE(server.ok());
      PoolOwner owner;
      ASSERT_TRUE(owner.warm(server));

      TracedCall c;
      c.opts.pool = owner.pool;
      c.req.method = row.method;
      c.raw_body(big);
      ErrorCode rc = c.run(origin_of(server) + "/upload");
      if (row.retried) {
        EXPECT_EQ(rc, mv_ok) << c.err.message;
        EXPECT_EQ(server.accepted(), 2);
      } else {
        EXPECT_EQ(rc, mv_io_error) << c.err.message;
        EXPECT_EQ(c.err.phase, Phase::write) << c.err.message;
        EXPECT_EQ(server.accepted(), 1) << "the POST went out a second time";
        EXPECT_EQ(details_of(rows_named(c.log, "connection.reused")),
                  std::vector<std::string>{"127.0.0.1"});
      }
      response_free(&c.resp);
    }
    EXPECT_TRUE(live.leak_free());
  }
}

// The retry runs on a new connection; the redirect that connection answers with lets the next hop
// use the pool again, and a second stale connection in the same request is not retried.
TEST(PerformPool, RedirectAfterTheRetryUsesThePoolAndTheRetryIsSpent) {
  LiveBlocks live;
  {
    ScriptServer server({Script().read_request().send(kOk).read_request().close(),
                         Script().read_request().send(
                             "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n")
                             .read_request().close(),
                         Script().read_request().send(kOkAgain)});
    ASSERT_TRUE(server.ok());
    PoolOwner owner;
    ASSERT_TRUE(owner.warm(server));

    TracedCall c;
    c.opts.pool = owner.pool;
    EXPECT_EQ(c.run(origin_of(server) + "/a"), mv_io_error);
    EXPECT_EQ(c.err.code, mv_io_error);
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(details_of(rows_named(c.log, "connection.reused")),
              (std::vector<std::string>{"127.0.0.1", "stale; retrying on a new connection",
                                        "127.0.0.1"}));
    EXPECT_EQ(rows_named(c.log, "redirect.followed").size(), 1u);
    response_free(&c.resp);
  }
  EXPECT_TRUE(live.leak_free());
}

// ---------------------------------------------------------------------------------------------
// HTTP/2 hops (prior knowledge over plain TCP)

using test::H2Script;
using test::H2TestServer;

TEST(PerformH2, AuthorityFramingAndTrailers) {
  struct Row {
    const char* name;
    const char* method;
    const char* host_field;  // the caller's Host, or null
    H2Script script;
    int status;
    std::string body;
    // Empty stands for the address of the server, which is not known until its port is chosen.
    std::string authority;
    const char* trailer;  // value of x-t, or null
  };
  const Row rows[] = {
      {"body and trailers", "GET", nullptr,
       H2Script().head("200", {{"x-a", "1"}}).data("hello", false).trailers({{"x-t", "done"}}),
       200, "hello", "", "done"},
      {"caller Host becomes :authority", "GET", "virtual.test",
       H2Script().head("200").data("vh", true), 200, "vh", "virtual.test", nullptr},
      {"HEAD reads no body", "HEAD", nullptr,
       H2Script().head("200", {{"content-length", "5"}}, true), 200, "", "", nullptr},
      {"204 has no body", "GET", nullptr, H2Script().head("204", {}, true), 204, "", "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    {
      H2TestServer server({row.script});
      ASSERT_NE(server.port(), 0);
      std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
      TracedCall c;
      // The URL is plain http, so no handshake can settle the protocol. Requiring HTTP/2 makes the
      // engine speak it from the first byte.
      c.opts.http_version = HttpVersion::required;
      c.req.method = row.method;
      if (row.host_field != nullptr) c.header("Host", row.host_field);
      ASSERT_EQ(c.run(origin + "/p?q=1"), mv_ok) << c.err.message;
      EXPECT_EQ(c.resp.status, row.status);
      EXPECT_EQ(c.resp.http_major, 2);
      EXPECT_EQ(c.resp.http_minor, 0);
      EXPECT_EQ(text(c.resp.body), row.body);
      EXPECT_EQ(c.resp.timings.body_bytes_decoded, row.body.size());
      EXPECT_EQ(or_empty(header_list_get(&c.resp.trailers, "x-t")), or_empty(row.trailer));
      EXPECT_EQ(or_empty(c.resp.method), row.method);
      EXPECT_EQ(rows_named(c.log, "request.sent").size(), 1u);
      // Waits until the server has recorded the request, so that the list read next is complete.
      ASSERT_TRUE(server.wait_requests(1, 2000));
      std::vector<test::ReceivedRequest> seen = server.requests();
      ASSERT_EQ(seen.size(), 1u);
      std::string want_authority =
          row.authority.empty() ? "127.0.0.1:" + std::to_string(server.port()) : row.authority;
      EXPECT_EQ(seen[0].get(":authority"), want_authority);
      // The host travels as :authority, whether it came from the URL or from the caller's Host
      // field, and must not be repeated as an ordinary field.
      EXPECT_FALSE(seen[0].has("host"));
      EXPECT_EQ(seen[0].get(":method"), row.method);
      EXPECT_EQ(seen[0].get(":path"), "/p?q=1");
      response_free(&c.resp);
    }
    EXPECT_TRUE(live.leak_free());
  }
}

// A finished HTTP/2 exchange leaves its session in the pool; the next request rides on it.
TEST(PerformH2, SessionIsKeptAndReused) {
  LiveBlocks live;
  {
    // The single script answers both requests with the same body, so it is the connection count
    // and not the content that shows the reuse.
    H2TestServer server({H2Script().head("200").data("one", true)});
    ASSERT_NE(server.port(), 0);
    std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    PoolOwner owner;
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      Call c;
      c.opts.http_version = HttpVersion::required;
      c.opts.pool = owner.pool;
      ASSERT_EQ(c.run(origin + "/"), mv_ok) << c.err.message;
      EXPECT_EQ(text(c.resp.body), "one");
      // The loop index doubles as the expected flag: 0 for the request that opens the session and
      // 1 for the one that finds it in the pool.
      EXPECT_EQ(c.resp.reused_connection, i);
      EXPECT_EQ(c.resp.http_major, 2);
    }
    EXPECT_EQ(server.connections(), 1);
  }
  EXPECT_TRUE(live.leak_free());
}

// The request's own secret header names reach the HTTP/2 exchange, so those fields go out
// never-indexed like the built-in ones.
TEST(PerformH2, RequestSecretNamesGoOutNeverIndexed) {
  LiveBlocks live;
  {
    H2TestServer server({H2Script().head("200", {}, true)});
    ASSERT_NE(server.port(), 0);
    const char* const extra[] = {"X-Session", nullptr};
    const SecretNames names{extra, nullptr};
    Call c;
    c.opts.http_version = HttpVersion::required;
    c.opts.secret_names = &names;
    c.header("X-Session", "s3cret");
    c.header("X-Other", "plain");
    ASSERT_EQ(c.run("http://127.0.0.1:" + std::to_string(server.port()) + "/"), mv_ok)
        << c.err.message;
    std::vector<test::ReceivedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].never_indexed, std::vector<std::string>{"x-session"});
    EXPECT_EQ(seen[0].get("x-session"), "s3cret");
  }
  EXPECT_TRUE(live.leak_free());
}

// A caller's Host names the first origin's virtual host: the hop to another origin carries that
// origin's own authority instead.
TEST(PerformH2, CallerHostStaysBehindAcrossOrigins) {
  LiveBlocks live;
  {
    H2TestServer second({H2Script().head("200").data("there", true)});
    ASSERT_NE(second.port(), 0);
    std::string second_authority = "127.0.0.1:" + std::to_string(second.port());
    H2TestServer first(
        {H2Script().head("302", {{"location", "http://" + second_authority + "/b"}}, true)});
    ASSERT_NE(first.port(), 0);
    Call c;
    c.opts.http_version = HttpVersion::required;
    c.header("Host", "virtual.test");
    ASSERT_EQ(c.run("http://127.0.0.1:" + std::to_string(first.port()) + "/a"), mv_ok)
        << c.err.message;
    EXPECT_EQ(text(c.resp.body), "there");
    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0].get(":authority"), "virtual.test");
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(second.requests()[0].get(":authority"), second_authority);
    response_free(&c.resp);
  }
  EXPECT_TRUE(live.leak_free());
}

// ---------------------------------------------------------------------------------------------
// Interim responses

TEST(PerformInterim, ContinueThenFinalInTheSameBytes) {
  LiveBlocks live;
  // The three heads go out in one send. Bytes left over after an interim head must therefore be
  // parsed as the next head and not thrown away.
  ScriptServer server(Script().read_request().send(
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
      "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\n\r\nok"));
  ASSERT_TRUE(server.ok());
  TracedCall c;
  ASSERT_EQ(c.run(origin_of(server) + "/"), mv_ok) << c.err.message;
  EXPECT_EQ(c.resp.status, 200);
  EXPECT_EQ(text(c.resp.body), "ok");
  EXPECT_EQ(header_list_size(&c.resp.headers), 2u);
  EXPECT_FALSE(header_list_has(&c.resp.headers, "X-Interim"));
  EXPECT_FALSE(header_list_has(&c.resp.headers, "Link"));
  EXPECT_EQ(c.response_header("X-Final"), "1");
  // Interim heads are not traced. The single row counts 2 fields, X-Final and Content-Length, so
  // no interim field has been mixed into the final list.
  std::vector<TraceRow> heads = rows_named(c.log, "headers.received");
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].detail, "200");
  EXPECT_EQ(heads[0].n, 2u);
  EXPECT_TRUE(c.freed_without_leaks(live));
}

TEST(PerformInterim, EndlessInterimHeadsEndAtTheDeadline) {
  std::string heads;
  // An interim head is 25 bytes long, the same as the piece size used for the slow sending below,
  // so each piece completes exactly one head.
  for (int i = 0; i < 400; ++i) heads += "HTTP/1.1 100 Continue\r\n\r\n";
  LiveBlocks live;
  // One head every 10 ms: about 4 s of interim responses, far past the 300 ms deadline.
  ScriptServer server(Script().read_request().send_slowly(heads, 25, 10));
  ASSERT_TRUE(server.ok());
  Call c;
  c.opts.timeout_ms = 300;
  uint64_t t0 = monotonic_ms();
  // If the wait began anew with each head, the call would go on for about 4 seconds. One deadline
  // has to cover the whole run of interim heads.
  EXPECT_EQ(c.run(origin_of(server) + "/"), mv_timeout_error) << c.err.message;
  int64_t took = elapsed_since(t0);
  EXPECT_EQ(c.err.code, mv_timeout_error);
  // The lower bound sits 50 ms below the deadline to allow for coarse timing, but still shows that
  // the engine did wait.
  EXPECT_GE(took, 250);
  EXPECT_LE(took, 300 + kSlackMs);
  EXPECT_EQ(c.resp.status, 0);
  EXPECT_TRUE(c.freed_without_leaks(live));
}

TEST(PerformInterim, SwitchingProtocolsIsRefused) {
  LiveBlocks live;
  // A normal response follows in the same bytes. It must not be taken for the answer, because
  // after a 101 the connection no longer has to speak HTTP/1.1.
  ScriptServer server(Script().read_request().send(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  ASSERT_TRUE(server.ok());
  Call c;
  EXPECT_EQ(c.run(origin_of(server) + "/"), mv_http_parse_error);
  EXPECT_EQ(c.err.code, mv_http_parse_error);
  EXPECT_STREQ(c.err.message, "the server switched protocols (101), which is not supported");
  // After a failure the response is empty, even though a status line had been read.
  EXPECT_EQ(c.resp.status, 0);
  EXPECT_EQ(c.resp.body.data, nullptr);
  EXPECT_TRUE(c.freed_without_leaks(live));
}

// ---------------------------------------------------------------------------------------------
// Redirects

// Connection 0 of `first` answers the first request with the redirect; the next hop goes to
// `first` again (same origin, its connection 1) or to `second`.
TEST(PerformRedirect, MethodBodyAndFieldsOfTheNextHop) {
  struct Row {
    const char* name;
    const char* method;
    std::string body;
    int status;
    // The two servers share an address and differ only in the port, which is enough to make them
    // different origins.
    bool cross_origin;
    const char* final_method;
    bool keeps_body;
    bool keeps_authorization;
  };
  // 302 turns POST into GET but leaves PUT alone, while 307 and 308 keep method and body. Whether
  // Authorization survives depends on the origin and not on the status: the last row keeps the
  // body and still loses the field.
  const Row rows[] = {
      {"302 turns POST into GET without body or Content-Type", "POST", "hello", 302, false, "GET",
       false, true},
      {"303 turns POST into GET", "POST", "hello", 303, false, "GET", false, true},
      {"307 keeps POST and its body", "POST", "hello", 307, false, "POST", true, true},
      {"308 keeps PUT and its body", "PUT", "hello", 308, false, "PUT", true, true},
      {"302 keeps PUT and its body", "PUT", "hello", 302, false, "PUT", true, true},
      {"same-origin GET keeps Authorization", "GET", "", 302, false, "GET", false, true},
      {"another port drops Authorization", "GET", "", 302, true, "GET", false, false},
      {"another port with 307 keeps the body but not Authorization", "POST", "hello", 307, true,
       "POST", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    // Started for every row, but contacted only in the cross-origin ones; otherwise the second
    // script of the first server answers.
    ScriptServer second(Script().read_request().send(
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"));
    ASSERT_TRUE(second.ok());
    std::string location = row.cross_origin ? origin_of(second) + "/next" : "/next";
    std::string redirect = "HTTP/1.1 " + std::to_string(row.status) +
                           " Redirect\r\nLocation: " + location +
                           "\r\nContent-Length: 5\r\n\r\nmoved";
    // There is no pool in this test, so each hop opens a connection of its own and needs a script
    // of its own.
    ScriptServer first(std::vector<Script>{
        Script().read_request().send(redirect),
        Script().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone")});
    ASSERT_TRUE(first.ok());
    TracedCall c;
    c.req.method = row.method;
    c.header("Authorization", "Bearer t0ken");
    c.header("X-Keep", "1");
    if (!row.body.empty()) c.header("Content-Type", "text/plain");
    c.raw_body(row.body);
    ASSERT_EQ(c.run(origin_of(first) + "/start"), mv_ok) << c.err.message;

    const ScriptServer& target = row.cross_origin ? second : first;
    std::string final_url = origin_of(target) + "/next";
    EXPECT_EQ(c.resp.status, 200);
    EXPECT_EQ(text(c.resp.body), "done");  // the redirect's own body is gone
    EXPECT_EQ(c.resp.redirects, 1);
    EXPECT_EQ(or_empty(c.resp.url), final_url);
    EXPECT_EQ(or_empty(c.resp.method), row.final_method);
    EXPECT_FALSE(header_list_has(&c.resp.headers, "Location"));
    std::vector<TraceRow> followed = rows_named(c.log, "redirect.followed");
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_EQ(followed[0].detail, final_url);
    EXPECT_EQ(followed[0].n, 1u);
    // Both heads are traced but only the final body is. The redirect's body, moved, produces no
    // body.chunk event and does not show up in the response.
    EXPECT_EQ(rows_named(c.log, "headers.received").size(), 2u);
    EXPECT_EQ(rows_named(c.log, "body.chunk").size(), 1u);

    std::string body_fields =
        row.body.empty() ? "" : "Content-Type: text/plain\r\n";
    std::string framing =
        row.body.empty() ? "" : "Content-Length: " + std::to_string(row.body.size()) + "\r\n";
    // The first hop carries everything the caller gave, so a field missing from the next request
    // was removed by the redirect and was not absent from the start.
    EXPECT_EQ(first.received(0), std::string(row.method) + " /start HTTP/1.1\r\n" +
                                     "Authorization: Bearer t0ken\r\nX-Keep: 1\r\n" + body_fields +
                                     default_fields(host_of(first)) + framing + "\r\n" + row.body);
    // Content-Type goes away together with the body it describes, and so does the length. X-Keep
    // is sent on every hop. The Host field has to name the server of the next hop.
    std::string next = std::string(row.final_method) + " /next HTTP/1.1\r\n" +
                       (row.keeps_authorization ? "Authorization: Bearer t0ken\r\n" : "") +
                       "X-Keep: 1\r\n" + (row.keeps_body ? body_fields : "") +
                       default_fields(host_of(target)) + (row.keeps_body ? framing : "") +
                       "\r\n" + (row.keeps_body ? row.body : "");
    EXPECT_EQ(row.cross_origin ? second.received(0) : first.received(1), next);
    EXPECT_TRUE(c.freed_without_leaks(live));
  }
}

// Two hops, the second crossing origins; the trace counts them and redacts their URLs, and the
// Authorization field stays behind even on later hops.
TEST(PerformRedirect, TwoHopsAcrossServers) {
  LiveBlocks live;
  // Two scripts, because without a pool the hop from /b to /c opens a second connection to the
  // same server.
  ScriptServer second(std::vector<Script>{
      Script().read_request().send(
          "HTTP/1.1 301 Moved\r\nLocation: /c\r\nContent-Length: 0\r\n\r\n"),
      Script().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal")});
  ASSERT_TRUE(second.ok());
  // The redirect has a chunked body, which has to be read through or dropped without disturbing
  // the next hop.
  ScriptServer first(Script().read_request().send(
      "HTTP/1.1 302 Found\r\nLocation: " + origin_of(second) +
      "/b?token=zzz\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"));
  ASSERT_TRUE(first.ok());
  TracedCall c;
  c.header("Authorization", "Basic abc");
  ASSERT_EQ(c.run(origin_of(first) + "/a"), mv_ok) << c.err.message;
  EXPECT_EQ(c.resp.status, 200);
  EXPECT_EQ(c.resp.redirects, 2);
  EXPECT_EQ(text(c.resp.body), "final");
  EXPECT_EQ(or_empty(c.resp.url), origin_of(second) + "/c");
  std::vector<TraceRow> followed = rows_named(c.log, "redirect.followed");
  ASSERT_EQ(followed.size(), 2u);
  EXPECT_EQ(followed[0].detail, origin_of(second) + "/b?token=<redacted>");
  EXPECT_EQ(followed[0].n, 1u);
  EXPECT_EQ(followed[1].detail, origin_of(second) + "/c");
  EXPECT_EQ(followed[1].n, 2u);
  std::vector<std::string> order;
  for (const TraceRow& row : trace_rows(c.log)) {
    // Lookup and connect events are left out, so that the comparison shows just the sequence of
    // requests, responses and redirects.
    if (row.event != "dns.start" && row.event != "dns.done" && row.event != "connect.start" &&
        row.event != "connect.done") {
      order.push_back(row.event);
    }
  }
  std::vector<std::string> want = {"request.start",     "request.sent",     "headers.received",
                                   "redirect.followed", "request.sent",     "headers.received",
                                   "redirect.followed", "request.sent",     "headers.received",
                                   "body.chunk",        "request.done"};
  EXPECT_EQ(order, want);
  EXPECT_NE(first.received(0).find("Authorization: Basic abc\r\n"), std::string::npos);
  // The server receives the real token although the trace shows it redacted. Redaction applies to
  // what is reported and not to what is sent.
  EXPECT_EQ(second.received(0), plain_get("/b?token=zzz", second));
  // Back on one origin, but the secret field stays left out.
  EXPECT_EQ(second.received(1), plain_get("/c", second));
  EXPECT_TRUE(c.freed_without_leaks(live));
}

// A redirect's own body is kept to at most 64 KiB and a broken one is forgiven: the redirect is
// followed all the same. Only a failure of the wait itself ends the request.
TEST(PerformRedirect, RedirectBodyFailures) {
  struct Row {
    const char* name;
    std::string framing_and_body;  // after the Location field
    int send_delay_ms;             // > 0: the body drips one byte per delay
    ErrorCode code;
  };
  // Both large bodies have 100000 bytes, well over 65536; the chunk size 186a0 is that number in
  // hexadecimal. The first four rows are followed regardless of the state of the body, and only
  // the last one, which runs out of time, fails.
  const Row rows[] = {
      {"over 64 KiB", "Content-Length: 100000\r\n\r\n" + std::string(100000, 'x'), 0, mv_ok},
      {"over 64 KiB chunked",
       "Transfer-Encoding: chunked\r\n\r\n186a0\r\n" + std::string(100000, 'x') + "\r\n0\r\n\r\n",
       0, mv_ok},
      {"broken chunked framing", "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", 0, mv_ok},
      {"cut short", "Content-Length: 10\r\n\r\nabc", 0, mv_ok},
      {"drip-fed past the deadline", "Content-Length: 1000\r\n\r\n" + std::string(1000, 'x'), 40,
       mv_timeout_error},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    ScriptServer second(Script().read_request().send(kOk));
    ASSERT_TRUE(second.ok());
    std::string redirect =
        "HTTP/1.1 302 Found\r\nLocation: " + origin_of(second) + "/\r\n" + row.framing_and_body;
    Script script = Script().read_request();
    if (row.send_delay_ms > 0) {
      script.send_slowly(redirect, redirect.size() - 999, row.send_delay_ms);
    } else {
      // The close ends the rows whose body is incomplete or malformed, so that the engine does not
      // wait there for more bytes.
      script.send(redirect).close();
    }
    ScriptServer first(script);
    ASSERT_TRUE(first.ok());
    Call c;
    c.opts.timeout_ms = 500;
    EXPECT_EQ(c.run(origin_of(first) + "/"), row.code) << c.err.message;
    if (row.code == mv_ok) {
      EXPECT_EQ(c.err.code, 0);
      // A problem with the redirect's body that was passed over must leave no trace in the
      // ErrorInfo of a successful call.
      EXPECT_STREQ(c.err.message, "");
      EXPECT_EQ(c.resp.status, 200);
      EXPECT_EQ(c.resp.redirects, 1);
      EXPECT_EQ(text(c.resp.body), "ok");
    } else {
      EXPECT_EQ(c.err.code, row.code);
      // The deadline ran out while the redirect was still being read, so the next hop was not even
      // connected.
      EXPECT_EQ(second.accepted(), 0);
    }
    EXPECT_TRUE(c.freed_without_leaks(live));
  }
}

// Responses that are returned as they are instead of being followed.
TEST(PerformRedirect, ReturnedAsFinal) {
  struct Row {
    const char* name;
    // Zero or less turns following off: the redirect becomes an ordinary result. This differs from
    // exceeding a positive limit, which is an error.
    int32_t max_redirects;
    std::string response;
    int status;
    std::string body;
  };
  const Row rows[] = {
      {"max_redirects 0", 0,
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved", 302,
       "moved"},
      {"max_redirects negative", -3,
       "HTTP/1.1 301 Moved\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved", 301,
       "moved"},
      {"302 without Location", 10, "HTTP/1.1 302 Found\r\nContent-Length: 4\r\n\r\nhere", 302,
       "here"},
      {"300 is no redirect", 10,
       "HTTP/1.1 300 Multiple\r\nLocation: /elsewhere\r\nContent-Length: 4\r\n\r\npick", 300,
       "pick"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    ScriptServer server(Script().read_request().send(row.response));
    ASSERT_TRUE(server.ok());
    Call c;
    c.opts.max_redirects = row.max_redirects;
    ASSERT_EQ(c.run(origin_of(server) + "/"), mv_ok) << c.err.message;
    EXPECT_EQ(c.resp.status, row.status);
    // Nothing was followed, so the count is 0, and the body of the redirect is delivered like that
    // of any final response.
    EXPECT_EQ(c.resp.redirects, 0);
    EXPECT_EQ(text(c.resp.body), row.body);
    EXPECT_EQ(c.resp.timings.body_bytes_decoded, row.body.size());
    EXPECT_EQ(or_empty(c.resp.url), origin_of(server) + "/");
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_TRUE(c.freed_without_leaks(live));
  }
}

TEST(PerformRedirect, PolicyFailuresEndTheRequest) {
  struct Row {
    const char* name;
    int32_t max_redirects;
    std::vector<std::string> locations;  // Location of connection i's 302
    ErrorCode code;
    const char* message;
    int connections;
  };
  const Row rows[] = {
      {"loop back to the first URL", 10, {"/start"}, mv_redirect_error,
       "redirect loop: hop 1 returns to a URL this request already visited", 1},
      {"loop at the second hop", 10, {"/b", "/start"}, mv_redirect_error,
       "redirect loop: hop 2 returns to a URL this request already visited", 2},
      {"limit", 2, {"/b", "/c", "/d"}, mv_too_many_redirects,
       "stopped after 2 redirects, and the server sent another; raise `redirects` if the chain "
       "is expected",
       3},
      {"unusable Location", 10, {"http://[::1/"}, mv_url_error,
       "redirect Location is not a usable URL", 1},
      {"credentials in Location", 10, {"http://u:p@127.0.0.1/"}, mv_url_error,
       "the URL for 127.0.0.1 carries credentials (user:password@), which are never sent; give "
       "them to mv_auth_basic() instead",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    std::vector<Script> scripts;
    for (const std::string& loc : row.locations) {
      scripts.push_back(Script().read_request().send(
          "HTTP/1.1 302 Found\r\nLocation: " + loc + "\r\nContent-Length: 3\r\n\r\nabc"));
    }
    ScriptServer server(scripts);
    ASSERT_TRUE(server.ok());
    TracedCall c;
    c.opts.max_redirects = row.max_redirects;
    EXPECT_EQ(c.run(origin_of(server) + "/start"), row.code);
    EXPECT_EQ(c.err.code, row.code);
    EXPECT_STREQ(c.err.message, row.message);
    EXPECT_EQ(c.resp.status, 0);
    EXPECT_EQ(c.resp.headers.count, 0u);
    EXPECT_EQ(c.resp.body.data, nullptr);
    EXPECT_TRUE(rows_named(c.log, "request.done").empty());
    EXPECT_TRUE(server.wait_done(static_cast<size_t>(row.connections - 1)));
    EXPECT_EQ(server.accepted(), row.connections);
    EXPECT_TRUE(c.freed_without_leaks(live));
  }
}

TEST(PerformRedirect, StreamedBodyIsNotResent) {
  LiveBlocks live;
  ScriptServer server(Script().read_request().send(
      "HTTP/1.1 307 Temporary\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(server.ok());
  Upload up;
  up.pieces = {"abc"};
  Call c;
  c.req.method = "POST";
  up.attach(&c.req);
  // A 307 keeps the method and the body, but the pieces have been consumed by the first request.
  // The call fails before a new connection is opened, as the accepted count shows.
  EXPECT_EQ(c.run(origin_of(server) + "/"), mv_body_not_replayable);
  EXPECT_STREQ(c.err.message,
               "a 307 redirect would resend a streamed request body, which cannot be replayed");
  EXPECT_EQ(up.releases, 1);
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_TRUE(c.freed_without_leaks(live));
}

// A body the library reads from disk knows its length and can start over: it goes with a
// Content-Length instead of chunked, and a 307 or 308 sends all of it again.
TEST(PerformRedirect, FileBodyGoesWithItsLengthAndIsResent) {
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    LiveBlocks live;
    std::string contents(100000, 'x');
    contents += "end";
    test::TempFile file(contents);
    std::string head = "HTTP/1.1 " + std::to_string(status) +
                       " Again\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n";
    ScriptServer server(std::vector<Script>{
        Script().read_request().send(head),
        Script().read_request().send(kOk)});
    ASSERT_TRUE(server.ok());
    BodyParts* parts = body_parts_new();
    ErrorInfo err{};
    ASSERT_EQ(body_parts_add_file(parts, file.path.c_str(), &err), mv_ok);
    Call c;
    c.req.method = "PUT";
    request_set_body_source(&c.req, body_parts_source(parts));
    ASSERT_EQ(c.run(origin_of(server) + "/"), mv_ok) << c.err.message;
    EXPECT_EQ(text(c.resp.body), "ok");
    EXPECT_EQ(or_empty(c.resp.method), "PUT");
    for (size_t i = 0; i < 2; ++i) {
      std::string got = server.received(i);
      EXPECT_NE(got.find("\r\nContent-Length: 100003\r\n"), std::string::npos) << i;
      EXPECT_EQ(got.find("Transfer-Encoding"), std::string::npos) << i;
      size_t end = got.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(got.substr(end + 4), contents) << "hop " << i << " sent the whole file";
    }
    EXPECT_TRUE(c.freed_without_leaks(live));
  }
}

TEST(PerformRedirect, StreamedPostTurnedIntoGetGoesOn) {
  LiveBlocks live;
  // After a 303 the next request is a GET without a body, so there is nothing to send again and
  // the streamed source is no obstacle.
  ScriptServer server(std::vector<Script>{
      Script().read_request().send(
          "HTTP/1.1 303 See Other\r\nLocation: /result\r\nContent-Length: 0\r\n\r\n"),
      Script().read_request().send(kOk)});
  ASSERT_TRUE(server.ok());
  Upload up;
  up.pieces = {"abc"};
  Call c;
  c.req.method = "POST";
  up.attach(&c.req);
  ASSERT_EQ(c.run(origin_of(server) + "/"), mv_ok) << c.err.message;
  EXPECT_EQ(text(c.resp.body), "ok");
  EXPECT_EQ(or_empty(c.resp.method), "GET");
  // The source is released once although the request went on to a second hop that no longer uses
  // it.
  EXPECT_EQ(up.releases, 1);
  // The second request has neither a length nor a chunked field: no part of the upload's framing
  // is left.
  EXPECT_EQ(server.received(1), plain_get("/result", server));
  EXPECT_TRUE(c.freed_without_leaks(live));
}

// ---------------------------------------------------------------------------------------------
// Sinks

TEST(PerformSink, CallerMemorySinkGetsOnlyTheFinalBody) {
  LiveBlocks live;
  ScriptServer server(std::vector<Script>{
      Script().read_request().send(
          "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 5\r\n\r\nmoved"),
      Script().read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world")});
  ASSERT_TRUE(server.ok());
  ByteBuffer mine;
  ASSERT_TRUE(buffer_init(&mine, 0, 0));
  BodySink sink;
  // The caller owns both the sink and the buffer. They are set up before the call and outlive it,
  // and the engine only writes through them.
  memory_sink_init(&sink, &mine);
  {
    Call c;
    c.opts.sink = &sink;
    ASSERT_EQ(c.run(origin_of(server) + "/a"), mv_ok) << c.err.message;
    EXPECT_EQ(c.resp.status, 200);
    // The bytes go to the caller's sink instead of the response. The sink's count of 11 also shows
    // that the 5 bytes of the redirect did not reach it.
    EXPECT_EQ(c.resp.body.length, 0u);
    EXPECT_EQ(text(mine), "hello world");
    EXPECT_EQ(sink.delivered, 11u);
    EXPECT_EQ(c.resp.timings.body_bytes_decoded, 11u);
    EXPECT_EQ(c.resp.timings.body_bytes_wire, 11u);
  }
  // Freeing the response does not touch this buffer, so the test has to free it before the leak
  // check.
  buffer_free(&mine);
  EXPECT_TRUE(live.leak_free());
}

// A host callback sink that takes the first piece and then asks for the transfer to end.
struct StoppingSink {
  BodySink sink{};
  std::string got;
  int calls = 0;

  StoppingSink() {
    sink.write = write;
    // The context points back to this object, so it must not be copied or moved while the sink is
    // in use.
    sink.ctx = this;
  }
  static ErrorCode write(BodySink* s, const uint8_t* bytes, uint64_t n, ErrorInfo* err) {
    StoppingSink* self = static_cast<StoppingSink*>(s->ctx);
    // The counter is raised after the comparison, so the first call is the one that accepts its
    // bytes and all later ones refuse.
    if (self->calls++ == 0) {
      self->got.append(reinterpret_cast<const char*>(bytes), n);
      return mv_ok;
    }
    // The flag is what separates a wish to stop from a failure. The returned code is an error
    // either way, and the call still ends in success.
    s->stopped = 1;
    error_set(err, mv_cancelled_error, Phase::read, "the body callback stopped the transfer");
    return mv_cancelled_error;
  }
};

TEST(PerformSink, CallbackSinkThatStopsEndsInSuccess) {
  LiveBlocks live;
  // The pause keeps the two parts of the 11-byte body apart, so that the sink is called at least
  // twice and can refuse the second call.
  ScriptServer server(Script()
                          .read_request()
                          .send("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nfirst")
                          .pause(200)
                          .send("second"));
  ASSERT_TRUE(server.ok());
  StoppingSink stopping;
  TracedCall c;
  c.opts.sink = &stopping.sink;
  ASSERT_EQ(c.run(origin_of(server) + "/"), mv_ok) << c.err.message;
  EXPECT_EQ(c.err.code, 0);
  // The sink did set a message when it stopped, but a call that ends in success must not show it.
  EXPECT_STREQ(c.err.message, "");
  EXPECT_EQ(c.resp.status, 200);
  EXPECT_EQ(stopping.calls, 2);
  EXPECT_EQ(stopping.sink.stopped, 1);
  // Whatever the first piece held, it is a proper start of the body.
  ASSERT_FALSE(stopping.got.empty());
  EXPECT_LT(stopping.got.size(), 11u);
  EXPECT_EQ(std::string("firstsecond").compare(0, stopping.got.size(), stopping.got), 0);
  // The bytes of the refused call are not counted, so the number equals what the sink accepted.
  EXPECT_EQ(c.resp.timings.body_bytes_decoded, stopping.got.size());
  EXPECT_EQ(c.resp.body.length, 0u);
  EXPECT_EQ(rows_named(c.log, "request.done").size(), 1u);
  EXPECT_TRUE(c.freed_without_leaks(live));
}

TEST(PerformSink, BodyLimitFailsTheRequest) {
  LiveBlocks live;
  ScriptServer server(Script().read_request().send(
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'y')));
  ASSERT_TRUE(server.ok());
  Call c;
  // The body has 100 bytes against a limit of 10. It is not cut to the limit; the request fails,
  // and neither status nor body is handed over.
  c.opts.max_body_bytes = 10;
  EXPECT_EQ(c.run(origin_of(server) + "/"), mv_body_limit_error);
  EXPECT_EQ(c.err.code, mv_body_limit_error);
  EXPECT_EQ(c.resp.body.data, nullptr);
  EXPECT_EQ(c.resp.status, 0);
  EXPECT_TRUE(c.freed_without_leaks(live));
}

// ---------------------------------------------------------------------------------------------
// Request bodies

TEST(PerformUpload, StreamedBodyIsSentChunked) {
  LiveBlocks live;
  ScriptServer server(Script().read_request().send(kOk));
  ASSERT_TRUE(server.ok());
  Upload up;
  up.pieces = {"ab", "cde"};
  TracedCall c;
  c.req.method = "POST";
  c.header("Content-Type", "text/plain");
  up.attach(&c.req);
  ASSERT_EQ(c.run(origin_of(server) + "/up"), mv_ok) << c.err.message;
  EXPECT_EQ(text(c.resp.body), "ok");
  EXPECT_EQ(up.releases, 1);
  // Two calls deliver the pieces and a third one reports the end, after which the closing zero
  // chunk is sent.
  EXPECT_EQ(up.calls, 3);
  std::string head = "POST /up HTTP/1.1\r\nContent-Type: text/plain\r\n" +
                     default_fields(host_of(server)) + "Transfer-Encoding: chunked\r\n\r\n";
  // Each piece becomes one chunk of its own size; the pieces are not joined.
  EXPECT_EQ(server.received(0), head + "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n");
  std::vector<TraceRow> sent = rows_named(c.log, "request.sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].detail, "POST");
  // The count is the head plus the 5 payload bytes, 2 and 3. Size lines and the final chunk are
  // not included, so it is lower than what the server received.
  EXPECT_EQ(sent[0].n, head.size() + 5);
  EXPECT_TRUE(c.freed_without_leaks(live));
}

TEST(PerformUpload, BodyReadFailureEndsTheRequestWithItsOwnError) {
  LiveBlocks live;
  // The script does not wait for a complete request, because the upload breaks off and one will
  // not arrive.
  ScriptServer server(Script().read_until_close());
  ASSERT_TRUE(server.ok());
  Upload up;
  up.pieces = {"ab", "cde"};
  // Pieces are counted from 0, so the first one is delivered and the second one fails.
  up.fail_at = 1;
  Call c;
  c.req.method = "PUT";
  up.attach(&c.req);
  // The code and the message come from the source itself. The engine passes them on instead of
  // replacing them with a general write error.
  EXPECT_EQ(c.run(origin_of(server) + "/up"), mv_interrupted_error);
  EXPECT_EQ(c.err.code, mv_interrupted_error);
  EXPECT_EQ(c.err.phase, Phase::write);
  EXPECT_STREQ(c.err.message, "the upload was stopped by its source");
  EXPECT_EQ(up.releases, 1);
  // The connection was closed after the head and the first piece.
  std::string got = server.received(0);
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"), std::string::npos);
  EXPECT_EQ(got.find("cde"), std::string::npos);
  EXPECT_TRUE(c.freed_without_leaks(live));
}

// body_release runs exactly once, whatever ends the request.
TEST(PerformUpload, ReleasedOnceOnEveryPath) {
  // One script is enough for the whole table: of the two rows that use this address, the one with
  // the null Response fails before it connects.
  ScriptServer closing(Script().read_request().close());
  ASSERT_TRUE(closing.ok());
  struct Row {
    const char* name;
    std::string url;
    bool null_response;
    ErrorCode code;
  };
  const Row rows[] = {
      {"server closes without a response", origin_of(closing) + "/", false, mv_io_error},
      {"unusable URL", "http://127.0.0.1:1/a b", false, mv_url_error},
      {"null Response", origin_of(closing) + "/", true, mv_url_error},
      {"https to a closed port", "https://127.0.0.1:1/", false, mv_connect_error},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    Upload up;
    up.pieces = {"x"};
    // Built by hand instead of with a Call, because Call always passes a Response and one row
    // needs to pass null.
    Request req{};
    req.method = "POST";
    up.attach(&req);
    RequestOptions opts;
    request_options_init(&opts);
    Response resp{};
    ErrorInfo err{};
    EXPECT_EQ(perform_request(row.null_response ? nullptr : &resp, row.url.c_str(), &req, &opts,
                              &err),
              row.code);
    EXPECT_EQ(err.code, row.code);
    // The engine owes the release as soon as it is called, even when it refuses the arguments and
    // has not read from the source.
    EXPECT_EQ(up.releases, 1);
    response_free(&resp);
    EXPECT_TRUE(live.leak_free());
  }
}

// ---------------------------------------------------------------------------------------------
// Waiting: cancellation and the deadline

struct CancelAfter {
  uint64_t start_ms;
  int64_t after_ms;
  int calls = 0;
  // A static function, so that it fits a plain callback; the object comes in through the data
  // pointer. Any result other than 0 asks for cancellation.
  static int check(void* data) {
    CancelAfter* self = static_cast<CancelAfter*>(data);
    self->calls += 1;
    return elapsed_since(self->start_ms) >= self->after_ms ? 1 : 0;
  }
};

TEST(PerformWait, CancelWhileTheServerIsSilent) {
  LiveBlocks live;
  ScriptServer server(Script().read_request().read_until_close());
  ASSERT_TRUE(server.ok());
  Call c;
  // The time is counted from here and not from the first check, so the bounds below can be
  // compared with the 200 ms directly.
  CancelAfter cancel{monotonic_ms(), 200};
  c.opts.cancel = CancelAfter::check;
  c.opts.cancel_data = &cancel;
  uint64_t t0 = monotonic_ms();
  EXPECT_EQ(c.run(origin_of(server) + "/slow"), mv_cancelled_error);
  int64_t took = elapsed_since(t0);
  EXPECT_EQ(c.err.code, mv_cancelled_error);
  EXPECT_GE(took, 150);
  EXPECT_LE(took, 200 + kSlackMs);
  // More than one call shows that the engine asks again and again during a silent wait, and not
  // just once before it.
  EXPECT_GT(cancel.calls, 1);
  // The whole request was sent before the wait that was cancelled.
  EXPECT_EQ(server.received(0), plain_get("/slow", server));
  EXPECT_TRUE(c.freed_without_leaks(live));
}

TEST(PerformWait, DripFedBodyTimesOutAtTheRequestDeadline) {
  LiveBlocks live;
  // At one byte every 40 ms the body would take about 40 seconds, so the transfer is cut off long
  // before its end.
  ScriptServer server(Script()
                          .read_request()
                          .send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
                          .send_slowly(std::string(1000, 'z'), 1, 40));
  ASSERT_TRUE(server.ok());
  Call c;
  c.opts.timeout_ms = 500;
  uint64_t t0 = monotonic_ms();
  EXPECT_EQ(c.run(origin_of(server) + "/"), mv_timeout_error);
  int64_t took = elapsed_since(t0);
  EXPECT_EQ(c.err.code, mv_timeout_error);
  // Every byte arrives well within a 100 ms slice: only the one request deadline can end this.
  EXPECT_GE(took, 450);
  EXPECT_LE(took, 500 + kSlackMs);
  // The bytes that did arrive are dropped: a timeout does not hand over part of a body.
  EXPECT_EQ(c.resp.body.data, nullptr);
  EXPECT_TRUE(c.freed_without_leaks(live));
}

TEST(PerformWait, ServerThatNeverAnswersTimesOut) {
  LiveBlocks live;
  // The script reads the request and then stays silent but connected, so neither a response nor a
  // close can end the wait.
  ScriptServer server(Script().read_request().read_until_close());
  ASSERT_TRUE(server.ok());
  Call c;
  c.opts.timeout_ms = 300;
  uint64_t t0 = monotonic_ms();
  EXPECT_EQ(c.run(origin_of(server) + "/"), mv_timeout_error);
  int64_t took = elapsed_since(t0);
  EXPECT_GE(took, 250);
  EXPECT_LE(took, 300 + kSlackMs);
  EXPECT_TRUE(c.freed_without_leaks(live));
}

// ---------------------------------------------------------------------------------------------
// Failures before any byte is sent, and failures of the exchange

TEST(PerformFailure, NullResponseOrUrl) {
  ScriptServer server(Script().read_request().send(kOk));
  ASSERT_TRUE(server.ok());
  std::string url = origin_of(server) + "/";
  struct Row {
    const char* name;
    bool null_response;
    bool null_url;
    bool null_err;
  };
  const Row rows[] = {
      {"null Response", true, false, false},
      {"null URL", false, true, false},
      {"both null", true, true, false},
      {"null URL and null ErrorInfo", false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    Response resp{};
    ErrorInfo err{};
    // The ErrorInfo starts with an old error. The check for the new code, phase and message shows
    // that all three are overwritten.
    error_set(&err, mv_io_error, Phase::read, "left over");
    EXPECT_EQ(perform_request(row.null_response ? nullptr : &resp,
                              row.null_url ? nullptr : url.c_str(), nullptr, nullptr,
                              row.null_err ? nullptr : &err),
              mv_url_error);
    // With a null ErrorInfo the returned code is the only report, and the call must get by without
    // writing a message.
    if (!row.null_err) {
      EXPECT_EQ(err.code, mv_url_error);
      EXPECT_EQ(err.phase, Phase::none);
      EXPECT_STREQ(err.message, "request failed");
    }
    response_free(&resp);
    EXPECT_TRUE(live.leak_free());
  }
  // The server is there just to show that it is not contacted; its script would have answered a
  // valid request.
  EXPECT_EQ(server.accepted(), 0);
}

// The Response is an out parameter: whatever its storage held before, a failure leaves it
// holding nothing that needs freeing, and the engine never frees what it did not allocate.
TEST(PerformFailure, NullUrlWithAnUninitialisedResponse) {
  LiveBlocks live;
  Response resp;
  // The pointers now hold junk. Reading or freeing them before they are cleared would be invalid,
  // so the engine must set the struct up before its first exit.
  std::memset(&resp, 0xA5, sizeof resp);
  ErrorInfo err{};
  EXPECT_EQ(perform_request(&resp, nullptr, nullptr, nullptr, &err), mv_url_error);
  EXPECT_STREQ(err.message, "request failed");
  EXPECT_EQ(resp.url, nullptr);
  EXPECT_EQ(resp.body.data, nullptr);
  EXPECT_EQ(resp.headers.fields, nullptr);
  response_free(&resp);
  EXPECT_TRUE(live.leak_free());
}

// A replaced connect step that fails without a message gets the fallback of perform_request.
TEST(PerformFailure, ConnectStepFallbackMessages) {
  struct Row {
    const char* name;
    ErrorCode code;
    const char* message;
  };
  const Row rows[] = {
      {"a code without a message", mv_proxy_error, "request failed"},
      {"out of memory without a message", mv_memory_error, "out of memory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    Call c;
    // A copy that can be changed, because connect_data takes a plain pointer and the row is
    // constant.
    ErrorCode code = row.code;
    // The lambda captures nothing, so that it converts to a function pointer; the code to return
    // comes in through data. It sets no message, which is what brings out the fallback text.
    c.opts.connect = [](void* data, const char*, uint16_t, ByteStream** out, ErrorInfo*) {
      *out = nullptr;
      return *static_cast<ErrorCode*>(data);
    };
    c.opts.connect_data = &code;
    // The address is not contacted, since the replaced step stands in for the connection.
    EXPECT_EQ(c.run("http://127.0.0.1:1/"), row.code);
    EXPECT_EQ(c.err.code, row.code);
    EXPECT_EQ(c.err.phase, Phase::none);
    EXPECT_STREQ(c.err.message, row.message);
    EXPECT_TRUE(c.freed_without_leaks(live));
  }
}

TEST(PerformFailure, UrlsThatAreRefusedBeforeConnecting) {
  ScriptServer server(Script().read_request().send(kOk));
  ASSERT_TRUE(server.ok());
  std::string port = std::to_string(server.port());
  const char* params[] = {"mykey", nullptr};
  SecretNames extra{nullptr, params};
  struct Row {
    const char* name;
    std::string url;
    const SecretNames* names;
    ErrorCode code;
    std::string message;
  };
  const Row rows[] = {
      {"space and a secret query value", "http://127.0.0.1:" + port + "/a b?token=abc123&x=1",
       nullptr, mv_url_error,
       "not a usable URL, as it has a space: http://127.0.0.1:" + port +
           "/a b?token=<redacted>&x=1"},
      {"extra secret name", "http://127.0.0.1:" + port + "/a b?mykey=abc123", &extra,
       mv_url_error,
       "not a usable URL, as it has a space: http://127.0.0.1:" + port +
           "/a b?mykey=<redacted>"},
      // With a secret redacted the reason says what, not where: its byte count would point
      // elsewhere in the URL as shown, and tell the secret's length (the rows above the same).
      {"a character a URI does not allow", "http://127.0.0.1:" + port + "/x?token=abc<", nullptr,
       mv_url_error,
       "not a usable URL, as it has '<' where a URI does not allow it: http://127.0.0.1:" + port +
           "/x?token=<redacted>"},
      {"no scheme", "127.0.0.1 /x", nullptr, mv_url_error,
       "not a usable URL, as it has a space at byte 10: 127.0.0.1 /x"},
      {"empty", "", nullptr, mv_url_error,
       "not a usable URL, as it is not absolute (it has no scheme): "},
      {"credentials", "http://user:pw@127.0.0.1:" + port + "/", nullptr, mv_url_error,
       "the URL for 127.0.0.1 carries credentials (user:password@), which are never sent; give "
       "them to mv_auth_basic() instead"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    TracedCall c;
    c.opts.secret_names = row.names;
    EXPECT_EQ(c.run(row.url), row.code);
    EXPECT_EQ(c.err.code, row.code);
    EXPECT_EQ(c.err.phase, Phase::none);
    EXPECT_EQ(std::string(c.err.message), row.message);
    EXPECT_EQ(std::string(c.err.message).find("abc123"), std::string::npos);
    EXPECT_EQ(std::string(c.err.message).find("pw"), std::string::npos);
    ASSERT_GE(c.log.count, 1u);
    EXPECT_EQ(trace_event_name(c.log.events[0].event), std::string("request.start"));
    EXPECT_EQ(std::string(c.log.events[0].detail).find("abc123"), std::string::npos);
    EXPECT_EQ(c.resp.status, 0);
    EXPECT_TRUE(c.freed_without_leaks(live));
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST(PerformFailure, InvalidRequestsAreRefusedBeforeConnecting) {
  ScriptServer server(Script().read_request().send(kOk));
  ASSERT_TRUE(server.ok());
  struct Row {
    const char* name;
    const char* method;
    std::string field_name;
    std::string field_value;
    std::string message;
  };
  // The value with a line break would add a field of its own to the head if it were sent. The
  // method with a space would change how the request line is split, and it gets the general
  // message.
  const Row rows[] = {
      {"Transfer-Encoding field", "GET", "Transfer-Encoding", "chunked",
       "a Transfer-Encoding header cannot be set: morvel frames the body itself, with "
       "Content-Length"},
      {"value with CR LF", "GET", "X-Bad", "a\r\nInjected: 1",
       "request header `X-Bad` has an invalid value: a value must not contain CR, LF, NUL or "
       "other control characters (§17.1)"},
      {"method with a space", "GE T", "X-Ok", "1", "could not build the request"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    Call c;
    c.req.method = row.method;
    c.header(row.field_name, row.field_value);
    EXPECT_EQ(c.run(origin_of(server) + "/"), mv_http_parse_error);
    EXPECT_EQ(std::string(c.err.message), row.message);
    EXPECT_TRUE(c.freed_without_leaks(live));
  }
  // The count stays 0 for all rows together, so the head is checked before a connection is opened
  // and not while it is written.
  EXPECT_EQ(server.accepted(), 0);
}

TEST(PerformFailure, NotYetAvailableTransports) {
  struct Row {
    const char* name;
    const char* url;
    HttpVersion version;
    ErrorCode code;
  };
  // Requiring HTTP/2 does not change how a failed connection is reported: the error is that of the
  // connect step.
  const Row rows[] = {
      {"HTTP/2 required", "http://127.0.0.1:1/", HttpVersion::required, mv_connect_error},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    Call c;
    c.opts.http_version = row.version;
    EXPECT_EQ(c.run(row.url), row.code);
    EXPECT_EQ(c.err.code, row.code);
    EXPECT_STRNE(c.err.message, "");
    EXPECT_TRUE(c.freed_without_leaks(live));
  }
}

TEST(PerformFailure, ExchangeFailures) {
  struct Row {
    const char* name;
    Script script;
    ErrorCode code;
    const char* message;  // null: not checked
  };
  // The cut body reports how far it came, 3 of 10 bytes. The last row has two different lengths,
  // so the end of the body cannot be known and the response is refused rather than read by one of
  // them.
  const Row rows[] = {
      {"closed without a response", Script().read_request().close(), mv_io_error,
       "the server closed the connection without sending a response"},
      {"reset without a response", Script().read_request().reset(), mv_io_error, nullptr},
      {"body cut short", Script().read_request().send(
                             "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
       mv_http_parse_error, "connection closed with 3 of 10 body bytes read"},
      {"malformed status line", Script().read_request().send("HTTX/1.1 200 OK\r\n\r\n"),
       mv_http_parse_error, nullptr},
      {"contradictory framing",
       Script().read_request().send(
           "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"),
       mv_http_parse_error, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    ScriptServer server(row.script);
    ASSERT_TRUE(server.ok());
    TracedCall c;
    EXPECT_EQ(c.run(origin_of(server) + "/"), row.code) << c.err.message;
    EXPECT_EQ(c.err.code, row.code);
    if (row.message != nullptr) {
      EXPECT_STREQ(c.err.message, row.message);
    }
    EXPECT_STRNE(c.err.message, "");
    // In the row with the cut body a valid head with status 200 had already been read. The
    // response is emptied all the same, so a caller cannot mistake it for a short success.
    EXPECT_EQ(c.resp.status, 0);
    EXPECT_EQ(c.resp.url, nullptr);
    EXPECT_EQ(c.resp.remote_ip, nullptr);
    // The final event stands for a completed request and is therefore missing after a failure.
    EXPECT_TRUE(rows_named(c.log, "request.done").empty());
    EXPECT_TRUE(c.freed_without_leaks(live));
  }
}

TEST(PerformFailure, RefusedConnection) {
  // Bound but not listening, so nobody else takes the port while the test runs.
  int fd = test::sock_open(AF_INET);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  LiveBlocks live;
  Call c;
  EXPECT_EQ(c.run("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"),
            mv_connect_error);
  EXPECT_EQ(c.err.code, mv_connect_error);
  EXPECT_STRNE(c.err.message, "");
  EXPECT_TRUE(c.freed_without_leaks(live));
  test::sock_close(fd);
}

// ---------------------------------------------------------------------------------------------
// Allocation failure: whatever allocation fails, the request ends as it would untouched or in
// mv_memory_error, nothing leaks and nothing crashes

// A run that a failing allocation ended: the memory failure itself, recorded with its message,
// and nothing left in the response.
void expect_memory_failure(const Call& c, ErrorCode rc) {
  EXPECT_EQ(rc, mv_memory_error) << error_code_name(static_cast<uint32_t>(rc)) << " "
                                 << c.err.message;
  EXPECT_EQ(c.err.code, rc);
  EXPECT_STRNE(c.err.message, "");
  EXPECT_EQ(c.resp.body.data, nullptr);
  EXPECT_EQ(c.resp.url, nullptr);
}

TEST(PerformAllocation, GetWithBody) {
  int successes = 0;
  for_each_allocation_failure([&] {
    ScriptServer server(Script().read_request().send(
        "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\nX-T: 2\r\n\r\n"));
    if (!server.ok()) return;
    TracedCall c;
    c.header("X-Caller", "1");
    c.opts.timeout_ms = 5000;
    ErrorCode rc = c.run(origin_of(server) + "/p?token=t");
    if (rc == mv_ok) {
      successes += 1;
      EXPECT_EQ(c.resp.status, 200);
      EXPECT_EQ(text(c.resp.body), "hello");
      EXPECT_NE(c.resp.url, nullptr);
    } else {
      expect_memory_failure(c, rc);
    }
    response_free(&c.resp);
  });
  EXPECT_GE(successes, 1);
}

TEST(PerformAllocation, Redirect) {
  int successes = 0;
  for_each_allocation_failure([&] {
    ScriptServer second(Script().read_request().send(
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"));
    if (!second.ok()) return;
    ScriptServer first(Script().read_request().send(
        "HTTP/1.1 302 Found\r\nLocation: " + origin_of(second) +
        "/b?token=x\r\nContent-Length: 5\r\n\r\nmoved"));
    if (!first.ok()) return;
    TracedCall c;
    c.req.method = "POST";
    c.header("Authorization", "Bearer x");
    c.header("Content-Type", "text/plain");
    c.raw_body("hello");
    c.opts.timeout_ms = 5000;
    ErrorCode rc = c.run(origin_of(first) + "/a");
    if (rc == mv_ok) {
      successes += 1;
      EXPECT_EQ(c.resp.status, 200);
      EXPECT_EQ(c.resp.redirects, 1);
      EXPECT_EQ(text(c.resp.body), "done");
    } else {
      expect_memory_failure(c, rc);
    }
    response_free(&c.resp);
  });
  EXPECT_GE(successes, 1);
}

// Requests that fail untouched: with an allocation failing they fail the same way or with
// mv_memory_error, and a streamed upload is released exactly once either way.
TEST(PerformAllocation, FailingRequests) {
  struct Case {
    const char* name;
    Script script;
    bool upload;
  };
  const Case cases[] = {
      {"the server closes without an answer", Script().read_request().close(), true},
      {"a redirect to itself",
       Script().read_request().send(
           "HTTP/1.1 302 Found\r\nLocation: /a\r\nContent-Length: 0\r\n\r\n"),
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh server for every run, so that each plays its script from the start.
    auto run = [&](Call* c, Upload* up) {
      ScriptServer server(k.script);
      EXPECT_TRUE(server.ok());
      if (k.upload) {
        c->req.method = "POST";
        up->pieces = {"ab", "cd"};
        up->attach(&c->req);
      }
      c->opts.timeout_ms = 5000;
      return c->run(origin_of(server) + "/a");
    };
    Call untouched;
    Upload untouched_up;
    const ErrorCode want = run(&untouched, &untouched_up);
    ASSERT_NE(want, mv_ok);
    for_each_allocation_failure([&] {
      Upload up;
      TracedCall c;
      ErrorCode rc = run(&c, &up);
      if (rc != want) expect_memory_failure(c, rc);
      EXPECT_EQ(c.err.code, rc);
      EXPECT_EQ(up.releases, k.upload ? 1 : 0);
    });
  }
}

// Plain HTTP through a proxy builds the absolute-form target and the Proxy-Authorization value
// before the head; running out of memory there must leave nothing behind.
TEST(PerformAllocation, PlainHttpThroughAProxyWithCredentials) {
  for_each_allocation_failure([&] {
    ScriptServer proxy(Script().read_request().send(kOk));
    if (!proxy.ok()) return;
    std::string proxy_url = "http://user:pw@127.0.0.1:" + std::to_string(proxy.port());
    Call c;
    c.opts.timeout_ms = 5000;
    c.opts.proxy = proxy_url.c_str();
    c.opts.proxy_set = 1;
    ErrorCode rc = c.run("http://127.0.0.1:1/via");
    if (rc == mv_ok) {
      EXPECT_EQ(c.resp.proxy_used, 1);
      EXPECT_EQ(text(c.resp.body), "ok");
      std::string got = proxy.received(0);
      EXPECT_EQ(got.rfind("GET http://127.0.0.1:1/via HTTP/1.1\r\n", 0), 0u) << got;
      EXPECT_NE(got.find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"), std::string::npos);
    } else {
      expect_memory_failure(c, rc);
    }
    response_free(&c.resp);
  });
}

}  // namespace
}  // namespace mv
