// The "h2" session: what it sends first, the stream table and its queries, the probe and the
// keepalive PING, and how GOAWAY, resets, a dead connection and broken frames reach the caller.
#include "h2/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/alloc.h"
#include "h2/exchange.h"
#include "h2/h2_test_server.h"
#include "net/tcp.h"
#include "support/alloc_check.h"
#include "support/slow_relay.h"
#include "support/step_driver.h"

namespace mv {
namespace {

using test::H2Script;
using test::H2ServerOptions;
using test::H2TestServer;

// A transport that records what is written and has nothing to read.
struct Recorder {
  // Bytes from successive writes are appended in order, so a test can index the session's output
  // as one continuous stream.
  std::string written;
  // A count rather than a flag, so a second destroy would show up as 2.
  int destroyed = 0;
};

int64_t recorder_write(ByteStream* s, const uint8_t* bytes, uint64_t len, const Deadline*,
                       ErrorInfo*) {
  static_cast<Recorder*>(s->impl)->written.append(reinterpret_cast<const char*>(bytes), len);
  return static_cast<int64_t>(len);
}
int64_t recorder_read(ByteStream*, uint8_t*, uint64_t, const Deadline*, ErrorInfo* err) {
  error_set(err, mv_wouldblock, Phase::read, "nothing yet");
  return -1;
}
void recorder_destroy(ByteStream* s) { static_cast<Recorder*>(s->impl)->destroyed++; }
// The recorder stands in for TCP: it knows a peer address and nothing else.
bool recorder_query(const ByteStream*, StreamFact fact, void* out, uint64_t out_len) {
  if (fact != StreamFact::remote_ip || out_len < 10) return false;
  std::memcpy(out, "192.0.2.7", 10);
  return true;
}

const ByteStreamOps kRecorderOps = {"recorder", recorder_read,    recorder_write, nullptr,
                                    recorder_destroy, nullptr, recorder_query};

// Room for a TLS record; the recorder has none to give.
struct TlsInfoStandIn {
  char bytes[256];
};

// Reads a big-endian value; the caller must make sure that at + 3 is inside the string. Each char
// goes through uint8_t first, because a signed char of 0x80 or more would sign-extend and set the
// higher bits of the result.
uint32_t be32(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}
// Reads four bytes and drops the last, so a byte must follow the 24-bit field. In a frame header
// that is the type: 00 00 18 04 gives 0x00001804, and the shift leaves 0x18, which is 24.
uint32_t be24(const std::string& s, size_t at) { return be32(s, at) >> 8; }
uint16_t be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

TEST(H2Session, FirstFlushSendsPrefaceSettingsAndWindowUpdate) {
  struct Case {
    uint64_t max_header_bytes;
    uint32_t expected_header_setting;
  };
  const Case cases[] = {{0, 294144}, {1000, 1000}, {UINT64_C(1) << 40, UINT32_C(4294967295)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_header_bytes);
    test::LiveBlocks live;
    Recorder rec;
    ByteStream transport{&kRecorderOps, &rec};
    ByteStream* h2 = nullptr;
    ErrorInfo err;
    error_clear(&err);
    ASSERT_EQ(h2_session_start(&h2, &transport, c.max_header_bytes, &err), mv_ok) << err.message;
    EXPECT_TRUE(rec.written.empty()) << "nothing may go out before the first flush";
    EXPECT_STREQ(h2->ops->name, "h2");
    EXPECT_TRUE(h2_is_session(h2));
    EXPECT_EQ(h2_transport(h2), &transport);
    // A session answers for itself that it multiplexes, and passes every other question down.
    EXPECT_TRUE(stream_query(h2, StreamFact::multiplexed, nullptr, 0));
    EXPECT_FALSE(stream_query(&transport, StreamFact::multiplexed, nullptr, 0));
    char ip[16] = "";
    EXPECT_TRUE(stream_query(h2, StreamFact::remote_ip, ip, sizeof ip));
    EXPECT_STREQ(ip, "192.0.2.7");
    TlsInfoStandIn tls;
    EXPECT_FALSE(stream_query(h2, StreamFact::tls_info, &tls, sizeof tls));
    ASSERT_EQ(h2_flush(h2_session_of(h2), deadline_after_ms(1000), &err), mv_ok);

    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const std::string& w = rec.written;
    ASSERT_GE(w.size(), preface.size() + 9 + 24 + 9 + 4);
    EXPECT_EQ(w.substr(0, preface.size()), preface);
    size_t at = preface.size();
    EXPECT_EQ(be24(w, at), 24u);
    EXPECT_EQ(static_cast<uint8_t>(w[at + 3]), NGHTTP2_SETTINGS);
    EXPECT_EQ(static_cast<uint8_t>(w[at + 4]), 0);
    const uint16_t ids[] = {2, 3, 6, 4};
    const uint32_t values[] = {0, 100, c.expected_header_setting, 4194304};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(be16(w, at + 9 + 6 * i), ids[i]) << "entry " << i;
      EXPECT_EQ(be32(w, at + 9 + 6 * i + 2), values[i]) << "entry " << i;
    }
    at += 9 + 24;
    EXPECT_EQ(be24(w, at), 4u);
    EXPECT_EQ(static_cast<uint8_t>(w[at + 3]), NGHTTP2_WINDOW_UPDATE);
    EXPECT_EQ(be32(w, at + 5), 0u) << "connection window";
    EXPECT_EQ(be32(w, at + 9), 16777216u - 65535u);
    EXPECT_EQ(w.size(), at + 13);

    stream_close(h2);
    stream_destroy(h2);
    EXPECT_EQ(rec.destroyed, 1) << "the session owns its transport";
    EXPECT_TRUE(live.leak_free());
  }
}

TEST(H2Session, QueriesOnStreamsThatAreNotSessions) {
  Recorder rec;
  ByteStream plain{&kRecorderOps, &rec};
  EXPECT_FALSE(h2_is_session(&plain));
  EXPECT_FALSE(h2_is_session(nullptr));
  EXPECT_EQ(h2_transport(&plain), &plain);
  EXPECT_EQ(h2_session_of(&plain), nullptr);
  EXPECT_EQ(h2_idle_ms(&plain), -1);
  EXPECT_FALSE(h2_can_carry_another(&plain));
  EXPECT_FALSE(h2_ping(&plain, deadline_after_ms(10)));
  EXPECT_EQ(h2_open_streams(&plain), 0);
  // The stream functions take a null stream, which an exchange that opened none holds.
  EXPECT_EQ(h2_body_sent(nullptr), 0u);
  EXPECT_EQ(h2_request_sent_us(nullptr), 0u);
  EXPECT_FALSE(h2_in_body_read(nullptr));
  EXPECT_FALSE(h2_stream_retry_safe(nullptr));
  H2Stream* none = nullptr;
  h2_stream_free(&none);
  h2_stream_free(nullptr);
}

TEST(H2Session, StartUnderAllocationFailureLeavesTheTransportWithTheCaller) {
  // The body runs again for each failing allocation, so all its state is built inside the lambda
  // and no round inherits anything from the one before.
  test::for_each_allocation_failure([] {
    Recorder rec;
    ByteStream transport{&kRecorderOps, &rec};
    ByteStream* h2 = nullptr;
    ErrorInfo err;
    error_clear(&err);
    ErrorCode rc = h2_session_start(&h2, &transport, 0, &err);
    // Start can succeed while a later allocation fails, so the result of the flush is ignored.
    // What matters is that the session now owns the transport and destroys it exactly once.
    if (rc == mv_ok) {
      (void)h2_flush(h2_session_of(h2), deadline_after_ms(1000), &err);
      stream_destroy(h2);
      EXPECT_EQ(rec.destroyed, 1);
      return;
    }
    EXPECT_EQ(h2, nullptr);
    EXPECT_EQ(rc, mv_memory_error);
    EXPECT_EQ(err.phase, Phase::connect);
    EXPECT_EQ(rec.destroyed, 0);
  });
}

class H2SessionServer : public ::testing::Test {
 protected:
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. The
  // pointer may therefore come back null, and callers have to ASSERT on it before use.
  ByteStream* connect(H2TestServer& server) {
    ErrorInfo err;
    error_clear(&err);
    ByteStream* h2 = test::h2_connect(server.port(), &err);
    EXPECT_NE(h2, nullptr) << err.message;
    return h2;
  }
  // Constructed with the fixture, before any session exists, so a test has to drop its sessions
  // before it asks leak_free().
  test::LiveBlocks live_;
};

TEST_F(H2SessionServer, IdleSessionProbe) {
  struct Case {
    const char* name;
    H2Script after_response;
    // 0 means the session is still usable, 1 that it is stale.
    int32_t expected_probe;
    bool reusable;
  };
  Case cases[] = {
      {"server PING", H2Script().head("200", {}, true).pause(20).ping(), 0, true},
      {"server GOAWAY", H2Script().head("200", {}, true).pause(20).goaway(NGHTTP2_NO_ERROR), 1,
       false},
      {"server closes", H2Script().head("200", {}, true).pause(20).close(), 1, false},
      {"nothing", H2Script().head("200", {}, true), 0, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestServer server({c.after_response});
    ByteStream* h2 = connect(server);
    ASSERT_NE(h2, nullptr);
    test::Outcome o = test::h2_run(h2, test::h2_get("/"), deadline_after_ms(2000));
    ASSERT_EQ(o.rc, mv_ok) << o.err.message;
    EXPECT_TRUE(h2_can_carry_another(h2));
    // Outlasts the 20 ms pause in the scripts, so the PING, GOAWAY or close is already waiting
    // when the probe runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(stream_probe(h2, 50), c.expected_probe);
    // The same question was answered true right after the response; for the GOAWAY and close rows
    // it must have turned false once the probe has run.
    EXPECT_EQ(h2_can_carry_another(h2), c.reusable);
    if (c.reusable) {
      // The probe left the session in step: it still serves a request.
      test::Outcome again = test::h2_run(h2, test::h2_get("/"), deadline_after_ms(2000));
      EXPECT_EQ(again.rc, mv_ok) << again.err.message;
      EXPECT_EQ(server.connections(), 1);
    }
    test::h2_drop(h2);
  }
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2SessionServer, ProbeOfAPeerThatNeverStopsSendingIsBounded) {
  // Far more than a few probe rounds of 16 KiB reads can take in.
  H2Script flood = H2Script().head("200", {}, true).pause(20);
  // A PING frame is 9 + 8 = 17 bytes, so 20000 of them make 340000 bytes, more than twenty reads
  // of 16 KiB.
  for (int i = 0; i < 20000; ++i) flood.ping();
  H2TestServer server({flood});
  ByteStream* h2 = connect(server);
  ASSERT_NE(h2, nullptr);
  test::Outcome o = test::h2_run(h2, test::h2_get("/"), deadline_after_ms(2000));
  ASSERT_EQ(o.rc, mv_ok) << o.err.message;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  auto t0 = std::chrono::steady_clock::now();
  int32_t r = stream_probe(h2, 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r, 1) << "a session that never goes quiet is not idle";
  EXPECT_LT(ms, 1500);
  test::h2_drop(h2);
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2SessionServer, PingIsAnsweredAndRenewsActivity) {
  H2TestServer server({H2Script().head("200", {}, true)});
  ByteStream* h2 = connect(server);
  ASSERT_NE(h2, nullptr);
  test::Outcome o = test::h2_run(h2, test::h2_get("/"), deadline_after_ms(2000));
  ASSERT_EQ(o.rc, mv_ok) << o.err.message;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_GE(h2_idle_ms(h2), 50);
  EXPECT_TRUE(h2_ping(h2, deadline_after_ms(1000)));
  // The session had been idle for at least 50 ms just above, so a value under 50 shows that the
  // answered PING restarted the idle clock.
  EXPECT_LT(h2_idle_ms(h2), 50);
  EXPECT_TRUE(h2_can_carry_another(h2));
  test::h2_drop(h2);
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2SessionServer, UnansweredPingFailsAtItsDeadline) {
  H2ServerOptions opts;
  // The connection stays open but no acknowledgement comes, which leaves the deadline as the thing
  // that ends the ping.
  opts.no_ping_ack = true;
  H2TestServer server({H2Script().head("200", {}, true)}, opts);
  ByteStream* h2 = connect(server);
  ASSERT_NE(h2, nullptr);
  test::Outcome o = test::h2_run(h2, test::h2_get("/"), deadline_after_ms(2000));
  ASSERT_EQ(o.rc, mv_ok) << o.err.message;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(h2_ping(h2, deadline_after_ms(300)));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0).count();
  // The lower bound shows that the ping really waited instead of failing at once; 250 rather than
  // 300 leaves slack for timer rounding.
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 1000);
  test::h2_drop(h2);
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2SessionServer, UnansweredPingAmidOtherTrafficStillEndsAtTheDeadline) {
  H2ServerOptions opts;
  opts.no_ping_ack = true;
  H2Script chatter = H2Script().head("200", {}, true);
  // At least 400 * 5 ms = 2 s of traffic, well past the 300 ms deadline. A wait that started
  // afresh with each incoming frame would overrun the bound below.
  for (int i = 0; i < 400; ++i) chatter.ping().pause(5);
  H2TestServer server({chatter}, opts);
  ByteStream* h2 = connect(server);
  ASSERT_NE(h2, nullptr);
  test::Outcome o = test::h2_run(h2, test::h2_get("/"), deadline_after_ms(2000));
  ASSERT_EQ(o.rc, mv_ok) << o.err.message;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(h2_ping(h2, deadline_after_ms(300)));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 1000);
  test::h2_drop(h2);
  EXPECT_TRUE(live_.leak_free());
}

// How failures of the connection and of the stream reach the caller. A reset is the stream's
// own: the session goes on. A stream the server never processed may be sent again.
TEST_F(H2SessionServer, ConnectionAndStreamFailures) {
  struct Case {
    const char* name;
    H2Script script;
    ErrorCode code;
    const char* message;  // exact, or a prefix when prefix is set
    bool prefix;
    int32_t native_code;  // checked when not -1
    bool session_survives;
    bool retry_safe;
  };
  // A DATA frame on stream 0 is a connection error (RFC 9113 section 6.1).
  const std::string data_on_stream_0 = test::h2_frame(NGHTTP2_DATA, 0, 0, "x");
  Case cases[] = {
      {"reset REFUSED_STREAM", H2Script().rst(NGHTTP2_REFUSED_STREAM), mv_io_error,
       "the server reset the HTTP/2 stream (REFUSED_STREAM)", false, 7, true, true},
      {"reset INTERNAL_ERROR", H2Script().rst(NGHTTP2_INTERNAL_ERROR), mv_io_error,
       "the server reset the HTTP/2 stream (INTERNAL_ERROR)", false, 2, true, false},
      {"GOAWAY below the stream", H2Script().goaway(NGHTTP2_NO_ERROR, 0), mv_io_error,
       "the server closed the HTTP/2 connection (GOAWAY, REFUSED_STREAM)", false, 7, false, true},
      {"GOAWAY then close", H2Script().goaway(NGHTTP2_NO_ERROR).pause(20).close(), mv_io_error,
       "the server closed the HTTP/2 connection before the response ended", false, -1, false,
       false},
      {"close mid-head wait", H2Script().close(), mv_io_error,
       "the server closed the HTTP/2 connection before the response ended", false, -1, false,
       false},
      {"close mid-body", H2Script().head("200").data("part", false).pause(20).close(),
       mv_io_error, "the server closed the HTTP/2 connection before the response ended", false,
       -1, false, false},
      {"DATA on stream 0", H2Script().raw(data_on_stream_0), mv_http_parse_error,
       "the server broke the HTTP/2 protocol, so the session was ended", false, -1, false, false},
      {"garbage frame header", H2Script().raw(std::string(9, '\xff')), mv_http_parse_error,
       "", true, -1, false, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestServer server({c.script});
    ByteStream* h2 = connect(server);
    ASSERT_NE(h2, nullptr);
    test::Outcome o = test::h2_run(h2, test::h2_get("/"), deadline_after_ms(3000));
    EXPECT_EQ(o.rc, c.code) << o.err.message;
    EXPECT_EQ(o.err.code, c.code);
    if (c.prefix) {
      EXPECT_EQ(std::string(o.err.message).rfind(c.message, 0), 0u) << o.err.message;
    } else {
      EXPECT_STREQ(o.err.message, c.message);
    }
    EXPECT_EQ(o.err.phase, Phase::read);
    if (c.native_code != -1) {
      EXPECT_STREQ(o.err.native_source, "nghttp2");
      EXPECT_EQ(o.err.native_code, c.native_code);
    }
    EXPECT_EQ(o.retry_safe, c.retry_safe);
    EXPECT_EQ(h2_open_streams(h2), 0);
    EXPECT_EQ(h2_can_carry_another(h2), c.session_survives);
    EXPECT_EQ(stream_probe(h2, 0) == 1, !c.session_survives) << "a failed session is stale";
    EXPECT_EQ(h2_ping(h2, deadline_after_ms(1000)), c.session_survives);
    test::h2_drop(h2);
  }
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2SessionServer, ControlFramesAloneDoNotHoldTheRequestPastItsDeadline) {
  H2Script chatter;
  // At least 1000 * 5 ms = 5 s of PINGs with no response head, so the request can end only through
  // its 300 ms deadline.
  for (int i = 0; i < 1000; ++i) chatter.ping().pause(5);
  H2TestServer server({chatter});
  ByteStream* h2 = connect(server);
  ASSERT_NE(h2, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  test::Outcome o = test::h2_run(h2, test::h2_get("/"), deadline_after_ms(300));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(o.rc, mv_timeout_error) << o.err.message;
  EXPECT_LT(ms, 1500);
  // The request was given up with its response outstanding, so the session must not be offered for
  // another one.
  EXPECT_FALSE(h2_can_carry_another(h2));
  test::h2_drop(h2);
  EXPECT_TRUE(live_.leak_free());
}

// ---------------------------------------------------------------------------------------------
// Stepping: one request driven by h2_pump alone, blocking or under deadline_no_wait.

// A transport over TCP that refuses every other write as if the socket were full and takes at
// most 7 bytes of the rest, so nearly every frame leaves in pieces with refusals between them.
struct Choppy {
  ByteStream* inner;
  int writes = 0;
  bool refused = false;
};

int64_t choppy_read(ByteStream* s, uint8_t* buf, uint64_t cap, const Deadline* d, ErrorInfo* err) {
  auto* c = static_cast<Choppy*>(s->impl);
  c->refused = false;
  return stream_read(c->inner, buf, cap, *d, err);
}
int64_t choppy_write(ByteStream* s, const uint8_t* bytes, uint64_t len, const Deadline* d,
                     ErrorInfo* err) {
  auto* c = static_cast<Choppy*>(s->impl);
  c->refused = (c->writes++ % 2) == 0;
  if (c->refused) {
    error_set(err, mv_wouldblock, Phase::none, "full");
    return -1;
  }
  return stream_write(c->inner, bytes, len < 7 ? len : 7, *d, err);
}
void choppy_close(ByteStream* s) { stream_close(static_cast<Choppy*>(s->impl)->inner); }
void choppy_destroy(ByteStream* s) {
  auto* c = static_cast<Choppy*>(s->impl);
  stream_destroy(c->inner);
  delete c;
  delete s;
}
// A refused write waits on the socket being writable, which it already is.
bool choppy_query(const ByteStream* s, StreamFact fact, void* out, uint64_t out_len) {
  auto* c = static_cast<const Choppy*>(s->impl);
  if (fact == StreamFact::wait_for && c->refused && out_len >= sizeof(StreamWait)) {
    auto* wait = static_cast<StreamWait*>(out);
    wait->sock = static_cast<const TcpSocket*>(c->inner->impl)->sock;
    wait->for_write = 1;
    return true;
  }
  return stream_query(c->inner, fact, out, out_len);
}
constexpr ByteStreamOps kChoppyOps = {"choppy",     choppy_read,    choppy_write, choppy_close,
                                      choppy_destroy, nullptr,      choppy_query};

struct SteppedGet {
  ErrorCode rc = mv_ok;
  ErrorInfo err{};
  int32_t status = 0;
  std::string body;
  int wouldblocks = 0;
  int64_t longest_step_ms = 0;
};

// Opens one GET stream on the session and pumps until it has closed.
SteppedGet stepped_get(ByteStream* h2, bool stepped) {
  SteppedGet g;
  H2Session* s = h2_session_of(h2);
  HeaderList head;
  h2_header_list_reset(s->max_header_bytes, &head);
  H2Request req = test::h2_get("/step", "localhost");
  H2Stream* st = nullptr;
  g.rc = h2_stream_open(h2, &req, &head, &st, &g.err);
  if (g.rc != mv_ok) return g;
  while (!st->stream_closed) {
    uint64_t t0 = monotonic_ms();
    g.rc = h2_pump(s, stepped ? deadline_no_wait() : deadline_after_ms(5000), &g.err);
    int64_t took = static_cast<int64_t>(monotonic_ms() - t0);
    if (stepped && took > g.longest_step_ms) g.longest_step_ms = took;
    if (g.rc == mv_wouldblock) {
      ++g.wouldblocks;
      EXPECT_EQ(s->broken, 0);
      StreamWait wait{};
      if (!stream_query(h2, StreamFact::wait_for, &wait, sizeof wait)) {
        ADD_FAILURE() << "mv_wouldblock names nothing to wait on: " << g.err.message;
        break;
      }
      if (!test::step_poll(h2)) break;
      // The step that closed the stream may still have had frames to send; the wait answered
      // it, so a closed stream ends the loop as a success.
      g.rc = mv_ok;
      error_clear(&g.err);
      continue;
    }
    if (g.rc != mv_ok) break;
  }
  g.status = st->status;
  g.body.assign(reinterpret_cast<const char*>(st->data.data), st->data.length);
  h2_stream_free(&st);
  header_list_free(&head);
  return g;
}

TEST_F(H2SessionServer, SteppedRequestMatchesBlocking) {
  std::string body;
  for (int i = 0; body.size() < 3000; ++i) body += std::to_string(i) + ",";
  struct Case {
    const char* name;
    size_t relay_piece_bytes;  // 0: straight to the server
    bool choppy;               // writes refused every other time and taken 7 bytes at a time
  };
  const Case cases[] = {
      {"the server's frames in 4-byte pieces", 4, false},
      {"writes refused and cut short", 0, true},
  };
  for (const Case& c : cases) {
    H2TestServer server({H2Script().head("200", {{"x-step", "1"}}).data(body, true)});
    std::unique_ptr<test::SlowRelay> relay;
    uint16_t port = test::slow_port(server.port(), c.relay_piece_bytes, &relay);
    for (bool stepped : {false, true}) {
      SCOPED_TRACE(test::step_label(c.name, stepped));
      ErrorInfo err{};
      ByteStream* tcp = nullptr;
      ASSERT_EQ(tcp_connect(&tcp, "127.0.0.1", port, deadline_after_ms(5000), nullptr, &err),
                mv_ok);
      if (c.choppy) tcp = new ByteStream{&kChoppyOps, new Choppy{tcp}};
      ByteStream* h2 = nullptr;
      ASSERT_EQ(h2_session_start(&h2, tcp, 0, &err), mv_ok);
      SteppedGet g = stepped_get(h2, stepped);
      EXPECT_EQ(g.rc, mv_ok) << g.err.message;
      EXPECT_EQ(g.status, 200);
      EXPECT_TRUE(g.body == body) << g.body.size();
      if (stepped) {
        EXPECT_GT(g.wouldblocks, 0);
        EXPECT_LT(g.longest_step_ms, 100);
      }
      test::h2_drop(h2);
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].get(":path"), "/step");
  }
}

}  // namespace
}  // namespace mv
