#include "net/tcp.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/records.h"
#include "support/alloc_check.h"
#include "support/script_server.h"
#include "support/stalled_listener.h"
#include "support/step_driver.h"
#include "trace/trace_log.h"

namespace mv {
namespace {

using test::Loopback;
using test::Script;
using test::ScriptServer;
using test::StalledListener;

// Timing bounds are loose: a wait may overshoot by one 100 ms slice, and a busy machine adds more.
constexpr int64_t kSlackMs = 400;

// Owns a connected stream; ends it the way callers do.
struct Conn {
  ByteStream* s = nullptr;
  ~Conn() { reset(); }
  void reset() {
    // After a reset or a failed connect s is null, and the destructor still passes it on, so both
    // calls have to accept null.
    stream_close(s);
    stream_destroy(s);
    s = nullptr;
  }
  // Usable only while a connection is held: s is dereferenced unchecked, and the cast is right
  // only for a stream made by tcp_connect.
  TcpSocket* state() const { return static_cast<TcpSocket*>(s->impl); }
};

// A plain connect to server on 127.0.0.1 into conn.
::testing::AssertionResult connect_to(const ScriptServer& server, Conn* conn) {
  ErrorInfo err{};
  if (tcp_connect(&conn->s, "127.0.0.1", server.port(), deadline_after_ms(5000), nullptr, &err) ==
      mv_ok) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "connect: " << err.message;
}

// Signed, so that it compares directly with the signed bounds, some of which are built by
// subtraction, such as want_ms - 5.
int64_t elapsed_since(uint64_t t0) { return static_cast<int64_t>(monotonic_ms() - t0); }

// Reads until the peer closes (or a failure); the bytes seen.
std::string read_to_end(ByteStream* s, ErrorInfo* err) {
  std::string got;
  uint8_t buf[4096];
  for (;;) {
    // Each read gets a fresh 5 s limit, so the total time is not bounded. Zero and negative
    // results both end the loop; a caller that needs to tell a close from a failure looks at
    // err->code.
    int64_t r = stream_read(s, buf, sizeof buf, deadline_after_ms(5000), err);
    if (r <= 0) return got;
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
  }
}

// Keeps the order of logging, so a test can compare the whole sequence at once and notice a
// missing or an extra record.
std::vector<std::string> event_names(const TraceLog& log) {
  std::vector<std::string> names;
  for (uint64_t i = 0; i < log.count; ++i) names.push_back(trace_event_name(log.events[i].event));
  return names;
}

// A loopback port that refuses connections: bound (so nobody else takes it) but not listening.
struct RefusingPort {
  int fd = -1;
  uint16_t port = 0;
  RefusingPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel pick a free one, which getsockname then reports. If either
    // call fails, port stays 0, and the test checks for that before using it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() { ::close(fd); }
};

// The numeric addresses "localhost" resolves to, in the resolver's order.
std::vector<std::string> localhost_addresses() {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list an address once per type, and the result would hold
  // repeats.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo("localhost", "80", &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char text[64];
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) == 0) {
      out.push_back(text);
    }
  }
  freeaddrinfo(list);
  return out;
}

bool localhost_is_ipv6_then_ipv4() {
  std::vector<std::string> addrs = localhost_addresses();
  return addrs.size() >= 2 && addrs[0] == "::1" && addrs.back() == "127.0.0.1";
}

// A cancellation callback that says stop once a given moment has passed, counting its calls.
struct CancelAt {
  // UINT64_MAX stands for never. The value may be changed between calls on the same thread, as
  // CancelStopsAReadWithinOneSlice does once its connect is done.
  uint64_t at_ms;
  std::atomic<int> calls{0};
  // Static with a void pointer, to fit the plain function pointer in ConnectOptions; the object
  // travels as the data pointer next to it. A non-zero result asks the wait to stop.
  static int check(void* data) {
    auto* self = static_cast<CancelAt*>(data);
    ++self->calls;
    return monotonic_ms() >= self->at_ms ? 1 : 0;
  }
};

TEST(Tcp, ConnectsWritesReadsAndReportsThePeer) {
  ScriptServer server(Script().read_bytes(5).send("world"));
  ASSERT_TRUE(server.ok());
  auto log = std::make_unique<TraceLog>();
  trace_init(log.get());
  Timings timings;
  timings_init(&timings, monotonic_us());
  ConnectOptions opts{nullptr, nullptr, 0, log.get(), &timings};
  Conn conn;
  ErrorInfo err{};
  ASSERT_EQ(tcp_connect(&conn.s, "127.0.0.1", server.port(), deadline_after_ms(5000), &opts, &err),
            mv_ok)
      << err.message;
  ASSERT_NE(conn.s, nullptr);
  EXPECT_STREQ(conn.s->ops->name, "tcp");

  // The connect's records belong to the request that opened it, not to the pooled connection.
  EXPECT_EQ(conn.state()->trace, nullptr);
  EXPECT_EQ(conn.state()->timings, nullptr);
  EXPECT_EQ(conn.state()->poll_slice_ms, 100);
  EXPECT_GE(timings.dns_start_us, 0);
  EXPECT_GE(timings.dns_us, 0);
  EXPECT_GE(timings.connect_start_us, timings.dns_start_us + timings.dns_us);
  EXPECT_GE(timings.connect_us, 0);
  EXPECT_EQ(event_names(*log),
            (std::vector<std::string>{"dns.start", "dns.done", "connect.start", "connect.done"}));
  EXPECT_STREQ(log->events[0].detail, "127.0.0.1");
  EXPECT_STREQ(log->events[2].detail, "127.0.0.1");
  EXPECT_STREQ(log->events[3].detail, "127.0.0.1");

  char ip[64];
  EXPECT_TRUE(tcp_remote_ip(conn.s, ip, sizeof ip));
  EXPECT_STREQ(ip, "127.0.0.1");
  char small[4];
  EXPECT_TRUE(tcp_remote_ip(conn.s, small, sizeof small));
  EXPECT_STREQ(small, "127");
  EXPECT_FALSE(tcp_remote_ip(conn.s, ip, 0));
  EXPECT_FALSE(tcp_remote_ip(conn.s, nullptr, 8));

  const std::string hello = "hello";
  ASSERT_TRUE(stream_write_all(conn.s, reinterpret_cast<const uint8_t*>(hello.data()),
                               hello.size(), deadline_after_ms(5000), &err))
      << err.message;
  EXPECT_EQ(read_to_end(conn.s, &err), "world");
  EXPECT_EQ(err.code, mv_ok) << err.message;  // the peer's close is a read of 0, not a failure
  EXPECT_EQ(server.received(0), "hello");
}

TEST(Tcp, Ipv6Literal) {
  ScriptServer server(Script().send("six"), Loopback::ipv6);
  if (!server.ok()) GTEST_SKIP() << "no ::1 on this machine";
  Conn conn;
  ErrorInfo err{};
  ASSERT_EQ(tcp_connect(&conn.s, "::1", server.port(), deadline_after_ms(5000), nullptr, &err),
            mv_ok)
      << err.message;
  char ip[64];
  ASSERT_TRUE(tcp_remote_ip(conn.s, ip, sizeof ip));
  EXPECT_STREQ(ip, "::1");  // numeric text, without brackets
  EXPECT_EQ(read_to_end(conn.s, &err), "six");
}

TEST(Tcp, LocalhostFallsBackToAnIpv4OnlyListener) {
  ScriptServer server(Script().send("four"));
  ASSERT_TRUE(server.ok());
  auto log = std::make_unique<TraceLog>();
  trace_init(log.get());
  ConnectOptions opts{nullptr, nullptr, 0, log.get(), nullptr};
  Conn conn;
  ErrorInfo err{};
  ASSERT_EQ(tcp_connect(&conn.s, "localhost", server.port(), deadline_after_ms(5000), &opts, &err),
            mv_ok)
      << err.message;
  char ip[64];
  ASSERT_TRUE(tcp_remote_ip(conn.s, ip, sizeof ip));
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(read_to_end(conn.s, &err), "four");
  if (localhost_is_ipv6_then_ipv4()) {
    // ::1 refused first, then the IPv4 address was tried.
    std::vector<std::string> names = event_names(*log);
    EXPECT_EQ(std::count(names.begin(), names.end(), "connect.start"), 2);
  }
}

TEST(Tcp, RefusedPort) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  Timings timings;
  timings_init(&timings, monotonic_us());
  ConnectOptions opts{nullptr, nullptr, 0, nullptr, &timings};
  ByteStream stale{};
  ByteStream* out = &stale;  // shows that out is reset
  ErrorInfo err{};
  test::LiveBlocks live;
  EXPECT_EQ(tcp_connect(&out, "127.0.0.1", refusing.port, deadline_after_ms(5000), &opts, &err),
            mv_connect_error);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(err.code, mv_connect_error);
  EXPECT_EQ(err.phase, Phase::connect);
  // Loopback may refuse at once or only once the connect is under way.
  std::string port = std::to_string(refusing.port);
  std::string errno_text = std::to_string(ECONNREFUSED);
  std::string later = "connection to 127.0.0.1:" + port + " refused (" + errno_text + ")";
  std::string at_once = "cannot connect to 127.0.0.1:" + port + " (" + errno_text + ")";
  EXPECT_TRUE(err.message == later || err.message == at_once) << err.message;
  EXPECT_GE(timings.connect_us, 0);
  EXPECT_TRUE(live.leak_free());
  // An IPv6 address keeps its port apart in brackets, whichever way the connect failed.
  ScriptServer six(Script(), Loopback::ipv6);
  if (six.ok()) {
    ErrorInfo err6{};
    EXPECT_EQ(tcp_connect(&out, "::1", refusing.port, deadline_after_ms(5000), nullptr, &err6),
              mv_connect_error);
    EXPECT_NE(std::string(err6.message).find("[::1]:" + port + " "), std::string::npos)
        << err6.message;
  }
}

TEST(Tcp, NameThatDoesNotResolve) {
  // Keep a resolver that tries a real server brief; the name is reserved and never exists.
  setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
  auto log = std::make_unique<TraceLog>();
  trace_init(log.get());
  ConnectOptions opts{nullptr, nullptr, 0, log.get(), nullptr};
  ByteStream* out = nullptr;
  ErrorInfo err{};
  EXPECT_EQ(tcp_connect(&out, "no-such-host.invalid", 80, deadline_after_ms(5000), &opts, &err),
            mv_dns_error);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(err.phase, Phase::dns);
  EXPECT_STREQ(err.message, "cannot resolve 'no-such-host.invalid'");
  // No connect was attempted.
  EXPECT_EQ(event_names(*log), std::vector<std::string>{"dns.start"});
}

TEST(Tcp, RefusesMissingArguments) {
  ErrorInfo err{};
  // A missing out pointer or host has to be turned down before any waiting starts: with an
  // infinite deadline nothing else would bound the call.
  EXPECT_NE(tcp_connect(nullptr, "127.0.0.1", 80, deadline_infinite(), nullptr, &err), mv_ok);
  ByteStream stale{};
  ByteStream* out = &stale;
  EXPECT_NE(tcp_connect(&out, nullptr, 80, deadline_infinite(), nullptr, &err), mv_ok);
  // Even a call refused for its arguments resets out, so a caller never goes on with a stale
  // stream.
  EXPECT_EQ(out, nullptr);
}

TEST(Tcp, ConnectInProgressEndsAtTheDeadlineOrOnCancel) {
  StalledListener stalled(Loopback::ipv4);
  if (!stalled.stalled) GTEST_SKIP() << "this kernel completes every loopback connect";
  struct Case {
    const char* name;
    int64_t deadline_ms;
    int64_t cancel_after_ms;  // < 0: never
    ErrorCode want_code;
    const char* want_message;
    int64_t want_ms;
  };
  const Case cases[] = {
      {"deadline", 300, -1, mv_timeout_error, "the total deadline of 0.3 s expired", 300},
      {"cancelled", 10000, 200, mv_cancelled_error, "operation cancelled", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t t0 = monotonic_ms();
    CancelAt cancel{c.cancel_after_ms < 0 ? UINT64_MAX : t0 + c.cancel_after_ms};
    ConnectOptions opts{&CancelAt::check, &cancel, 100, nullptr, nullptr};
    ByteStream* out = nullptr;
    ErrorInfo err{};
    test::LiveBlocks live;
    EXPECT_EQ(tcp_connect(&out, "127.0.0.1", stalled.port, deadline_after_ms(c.deadline_ms),
                          &opts, &err),
              c.want_code);
    int64_t took = elapsed_since(t0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(err.phase, Phase::connect);
    EXPECT_STREQ(err.message, c.want_message);
    EXPECT_GE(took, c.want_ms - 5);
    EXPECT_LT(took, c.want_ms + kSlackMs);
    EXPECT_GE(cancel.calls.load(), 2);  // consulted between slices, not once
    EXPECT_TRUE(live.leak_free());
  }
}

TEST(Tcp, TimeoutDuringConnectTriesNoFurtherAddress) {
  if (!localhost_is_ipv6_then_ipv4()) {
    GTEST_SKIP() << "localhost does not resolve to ::1 and then 127.0.0.1 here";
  }
  StalledListener stalled(Loopback::ipv6);
  if (!stalled.stalled) GTEST_SKIP() << "this kernel completes every loopback connect";
  ScriptServer ipv4(Script(), Loopback::ipv4, stalled.port);
  if (!ipv4.ok()) GTEST_SKIP() << "the IPv4 side of port " << stalled.port << " is taken";
  ByteStream* out = nullptr;
  ErrorInfo err{};
  EXPECT_EQ(tcp_connect(&out, "localhost", stalled.port, deadline_after_ms(300), nullptr, &err),
            mv_timeout_error);
  EXPECT_EQ(err.phase, Phase::connect);
  EXPECT_STREQ(err.message, "the total deadline of 0.3 s expired");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ipv4.accepted(), 0);
}

class TcpPeer : public ::testing::Test {
 protected:
  // Connects to a server playing script; the server outlives the connection.
  void open(Script script, const ConnectOptions* opts = nullptr) {
    // The ASSERT macros need a function returning void, so open() reports trouble through the test
    // result and not through a status.
    server_ = std::make_unique<ScriptServer>(std::move(script));
    ASSERT_TRUE(server_->ok());
    ErrorInfo err{};
    ASSERT_EQ(tcp_connect(&conn_.s, "127.0.0.1", server_->port(), deadline_after_ms(5000), opts,
                          &err),
              mv_ok)
        << err.message;
  }
  // Waits until the peer's bytes or close are waiting on the connection.
  void wait_readable() { ASSERT_EQ(stream_probe(conn_.s, 3000), 1); }
  void TearDown() override {
    // The connection goes first: a script with read_until_close() is finished only by the client
    // closing. Members are destroyed in reverse order, so conn_ also precedes server_ if TearDown
    // does not run.
    conn_.reset();
    server_.reset();
  }

  std::unique_ptr<ScriptServer> server_;
  Conn conn_;
  uint8_t buf_[64];
};

TEST_F(TcpPeer, ReadDeadlinePassesWhilePeerIsSilent) {
  open(Script().pause(3000));
  ErrorInfo err{};
  uint64_t t0 = monotonic_ms();
  EXPECT_EQ(stream_read(conn_.s, buf_, sizeof buf_, deadline_after_ms(250), &err), -1);
  int64_t took = elapsed_since(t0);
  EXPECT_EQ(err.code, mv_timeout_error);
  EXPECT_EQ(err.phase, Phase::read);
  EXPECT_STREQ(err.message, "the total deadline of 0.25 s expired");
  EXPECT_GE(took, 245);
  EXPECT_LT(took, 250 + kSlackMs);
}

TEST_F(TcpPeer, CancelStopsAReadWithinOneSlice) {
  // Starts as never, because the same callback is already active during the connect in open().
  CancelAt cancel{UINT64_MAX};
  ConnectOptions opts{&CancelAt::check, &cancel, 0, nullptr, nullptr};
  open(Script().pause(3000), &opts);
  uint64_t t0 = monotonic_ms();
  cancel.at_ms = t0 + 200;  // as if the user pressed interrupt 200 ms into the wait
  ErrorInfo err{};
  // With an infinite deadline and a peer silent for 3 s, the callback alone can end this read in
  // time.
  EXPECT_EQ(stream_read(conn_.s, buf_, sizeof buf_, deadline_infinite(), &err), -1);
  int64_t took = elapsed_since(t0);
  EXPECT_EQ(err.code, mv_cancelled_error);
  EXPECT_EQ(err.phase, Phase::read);
  EXPECT_STREQ(err.message, "operation cancelled");
  EXPECT_GE(took, 195);
  EXPECT_LT(took, 200 + kSlackMs);
  // 200 ms in slices of 100 ms gives several checks. The counter is not reset after open(), so
  // calls made during the connect count too.
  EXPECT_GE(cancel.calls.load(), 3);
}

TEST_F(TcpPeer, WaitingDataIsReadEvenPastTheDeadline) {
  open(Script().send("abc").read_until_close());
  wait_readable();
  ErrorInfo err{};
  // The deadline has passed on entry, yet three bytes are expected: the read has to try the socket
  // before it looks at the clock.
  ASSERT_EQ(stream_read(conn_.s, buf_, sizeof buf_, deadline_after_ms(0), &err), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf_), 3), "abc");
  // Nothing more is waiting: now the passed deadline counts.
  EXPECT_EQ(stream_read(conn_.s, buf_, sizeof buf_, deadline_after_ms(0), &err), -1);
  EXPECT_EQ(err.code, mv_timeout_error);
}

TEST_F(TcpPeer, PeerCloseReadsAsZero) {
  open(Script().close());
  ErrorInfo err{};
  EXPECT_EQ(stream_read(conn_.s, buf_, sizeof buf_, deadline_after_ms(5000), &err), 0);
  EXPECT_EQ(err.code, mv_ok);
  // The end of the stream is lasting: a second read reports 0 again, neither waiting nor failing.
  EXPECT_EQ(stream_read(conn_.s, buf_, sizeof buf_, deadline_after_ms(5000), &err), 0);
}

TEST_F(TcpPeer, WriteToAClosedPeerFailsWithoutSigpipe) {
  open(Script().close());
  // Makes sure the peer's close has arrived before the first write, so the loop below only has to
  // wait for the reset that answers a write.
  wait_readable();
  // The first writes may still be taken by the kernel; once the peer's reset has arrived, a
  // write fails with EPIPE or ECONNRESET. SIGPIPE would end this test process.
  std::vector<uint8_t> block(65536, 'x');
  ErrorInfo err{};
  bool failed = false;
  // At most 200 rounds with 5 ms pauses, about a second of sleeping, for the reset to come back.
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = !stream_write_all(conn_.s, block.data(), block.size(), deadline_after_ms(5000), &err);
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(err.code, mv_io_error);
  EXPECT_EQ(err.phase, Phase::write);
  std::string epipe = "write failed (" + std::to_string(EPIPE) + ")";
  std::string reset = "write failed (" + std::to_string(ECONNRESET) + ")";
  EXPECT_TRUE(err.message == epipe || err.message == reset) << err.message;
}

TEST_F(TcpPeer, WriteDeadlineWhilePeerDoesNotRead) {
  open(Script().pause(3000));
  // Far more than the socket buffers on both sides hold.
  std::vector<uint8_t> big(64u << 20, 'x');
  ErrorInfo err{};
  uint64_t t0 = monotonic_ms();
  EXPECT_FALSE(stream_write_all(conn_.s, big.data(), big.size(), deadline_after_ms(300), &err));
  EXPECT_LT(elapsed_since(t0), 300 + kSlackMs);
  EXPECT_EQ(err.code, mv_timeout_error);
  EXPECT_EQ(err.phase, Phase::write);
  // Either the socket's wait ran out, or the deadline had passed between two partial writes.
  EXPECT_STREQ(err.message, "the total deadline of 0.3 s expired");
}

// The same exchange run blocking and stepped (deadline_no_wait, poll on StreamFact::wait_for)
// must move the same bytes both ways, and a failure must stay the real failure.
TEST(Tcp, SteppedExchangeMatchesBlocking) {
  const std::string big(32u << 20, 'b');  // more than both loopback socket buffers hold
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\nabcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* name;
    std::string request;
    Script script;
    ErrorCode code;       // how the exchange ends
    std::string received; // what the client reads
    bool must_block;      // the stepped run has to meet a wait
  };
  const Case cases[] = {
      {"slow response", "GET / HTTP/1.1\r\n\r\n",
       Script().read_bytes(18).send_slowly(response, 7, 15), mv_ok, response, true},
      {"write larger than the socket buffers", big,
       Script().pause(200).read_bytes(big.size()).send("done"), mv_ok, "done", true},
      {"reset after a partial response", "x",
       Script().read_bytes(1).send("part").pause(50).reset(), mv_io_error, "part", true},
  };
  for (const Case& c : cases) {
    for (bool stepped : {false, true}) {
      SCOPED_TRACE(test::step_label(c.name, stepped));
      ScriptServer server(c.script);
      ASSERT_TRUE(server.ok());
      Conn conn;
      ASSERT_TRUE(connect_to(server, &conn));
      test::Exchange x = test::run_exchange(conn.s, c.request, stepped);
      EXPECT_EQ(x.err.code, c.code) << x.err.message;
      EXPECT_EQ(x.received, c.received);
      if (stepped) {
        EXPECT_EQ(c.must_block, x.wouldblocks > 0);
        EXPECT_LT(x.longest_step_ms, 50);
      }
      conn.reset();
      std::string got = server.received(0);
      EXPECT_EQ(got.size(), c.request.size());
      EXPECT_TRUE(got == c.request);
    }
  }
}

// A no-wait read with nothing to read returns at once and names the socket and direction; the
// bytes that arrive later are all there. A write that is refused took nothing.
TEST_F(TcpPeer, NoWaitRefusesPromptlyAndLosesNothing) {
  open(Script().pause(150).send("late").read_bytes(3).read_until_close());
  ErrorInfo err{};
  StreamWait wait{};
  EXPECT_FALSE(stream_query(conn_.s, StreamFact::wait_for, &wait, sizeof wait));
  uint64_t t0 = monotonic_ms();
  EXPECT_EQ(stream_read(conn_.s, buf_, sizeof buf_, deadline_no_wait(), &err), -1);
  EXPECT_LT(elapsed_since(t0), 20);
  EXPECT_EQ(err.code, mv_wouldblock);
  EXPECT_EQ(err.phase, Phase::none);
  ASSERT_TRUE(stream_query(conn_.s, StreamFact::wait_for, &wait, sizeof wait));
  EXPECT_EQ(wait.sock, conn_.state()->sock);
  EXPECT_EQ(wait.for_write, 0);
  EXPECT_FALSE(stream_query(conn_.s, StreamFact::wait_for, &wait, sizeof wait - 1));
  ASSERT_TRUE(test::step_poll(conn_.s));
  error_clear(&err);
  ASSERT_EQ(stream_read(conn_.s, buf_, sizeof buf_, deadline_no_wait(), &err), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf_), 4), "late");
  // A transfer that moved bytes leaves nothing to wait for.
  EXPECT_FALSE(stream_query(conn_.s, StreamFact::wait_for, &wait, sizeof wait));

  // stream_write_all under no-wait stops at the first refusal instead of spinning, and says how
  // much the socket took.
  std::vector<uint8_t> big(64u << 20, 'x');
  uint64_t taken = 0;
  t0 = monotonic_ms();
  EXPECT_FALSE(stream_write_all(conn_.s, big.data(), big.size(), deadline_no_wait(), &err, &taken));
  EXPECT_LT(elapsed_since(t0), 1000);
  EXPECT_EQ(err.code, mv_wouldblock);
  EXPECT_EQ(err.phase, Phase::none);
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, big.size());
  ASSERT_TRUE(stream_query(conn_.s, StreamFact::wait_for, &wait, sizeof wait));
  EXPECT_EQ(wait.for_write, 1);
}

TEST(Tcp, Probe) {
  struct Case {
    const char* name;
    Script script;
    int32_t wait_ms;
    int32_t want;
  };
  const Case cases[] = {
      {"quiet, no wait", Script().read_until_close(), 0, 0},
      {"quiet for the wait", Script().read_until_close(), 50, 0},
      {"peer sent bytes", Script().send("x").read_until_close(), 3000, 1},
      {"peer closed", Script().close(), 3000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    ASSERT_TRUE(server.ok());
    Conn conn;
    ASSERT_TRUE(connect_to(server, &conn));
    EXPECT_EQ(stream_probe(conn.s, c.wait_ms), c.want);
    stream_close(conn.s);
    EXPECT_EQ(stream_probe(conn.s, 0), 1);  // a closed stream is never reused
    stream_close(conn.s);                   // a second close does nothing
  }
  ByteStream bare{nullptr, nullptr};
  ScriptServer server{Script()};
  Conn conn;
  ASSERT_TRUE(connect_to(server, &conn));
  bare.ops = conn.s->ops;
  EXPECT_EQ(stream_probe(&bare, 0), -1);  // no TcpSocket behind it
  char ip[64];
  EXPECT_FALSE(tcp_remote_ip(&bare, ip, sizeof ip));
}

// Has to be a real function: with SIG_IGN the signal would be dropped and would not interrupt a
// poll.
void ignore_signal(int) {}

TEST_F(TcpPeer, SignalsDuringAWaitAreRetriedSilently) {
  // A handler installed without SA_RESTART makes every poll fail with EINTR while it runs.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  open(Script().pause(300).send("late").read_until_close());
  // pthread_kill aims at the reading thread. A signal sent to the whole process could be delivered
  // to the pester thread and leave the read undisturbed.
  pthread_t reader = pthread_self();
  std::atomic<bool> done{false};
  // Started after open(), so only the read is disturbed. With one signal about every 10 ms, the
  // 300 ms pause sees some 30 of them.
  std::thread pester([&] {
    while (!done) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ErrorInfo err{};
  int64_t r = stream_read(conn_.s, buf_, sizeof buf_, deadline_after_ms(5000), &err);
  // The order matters: the thread is stopped and joined before the old handler returns, since the
  // default action of SIGUSR1 ends the process. The ASSERT comes last because it may return early,
  // and destroying a thread that was not joined calls std::terminate.
  done = true;
  pester.join();
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_EQ(r, 4) << err.message;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf_), 4), "late");
  EXPECT_EQ(err.code, mv_ok);
}

// The scripted server is shared by other tests; these cases pin down what they rely on.
class ScriptServerTest : public TcpPeer {
 protected:
  void write(const std::string& text) {
    ErrorInfo err{};
    ASSERT_TRUE(stream_write_all(conn_.s, reinterpret_cast<const uint8_t*>(text.data()),
                                 text.size(), deadline_after_ms(5000), &err))
        << err.message;
  }
  // Returns an empty string for a close and for a failure alike, and at most 64 bytes per call,
  // the size of buf_.
  std::string read_some() {
    ErrorInfo err{};
    int64_t r = stream_read(conn_.s, buf_, sizeof buf_, deadline_after_ms(5000), &err);
    return r > 0 ? std::string(reinterpret_cast<char*>(buf_), static_cast<size_t>(r)) : "";
  }
};

TEST_F(ScriptServerTest, ReadRequestWaitsForEachWholeRequest) {
  const std::string sized = "POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  const std::string chunked =
      "POST /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\nX-T: 1\r\n\r\n";
  open(Script().read_request().send("one").read_request().send("two"));
  // The head alone is not a whole request while a body is announced.
  write(sized.substr(0, sized.size() - 3));
  EXPECT_EQ(stream_probe(conn_.s, 150), 0);
  write("abc");
  EXPECT_EQ(read_some(), "one");
  // Holds back the last CRLF, the empty line that ends the trailers after X-T. The zero chunk
  // alone must not count as the end.
  write(chunked.substr(0, chunked.size() - 2));
  EXPECT_EQ(stream_probe(conn_.s, 150), 0);
  write("\r\n");
  EXPECT_EQ(read_some(), "two");
  EXPECT_EQ(server_->received(0), sized + chunked);
}

TEST_F(ScriptServerTest, SendsSlowlyInPieces) {
  open(Script().send_slowly("abcdef", 2, 60));
  uint64_t t0 = monotonic_ms();
  std::string got;
  int reads = 0;
  // The loop ends at the empty string read_some() gives once the script is over and the peer has
  // closed.
  for (std::string piece; !(piece = read_some()).empty(); ++reads) got += piece;
  EXPECT_EQ(got, "abcdef");
  // Six bytes in pieces of 2 make three pieces. Two of them may arrive in one read, so two reads
  // are enough; the gaps of 60 ms add up to 120 ms, and 110 leaves room for rounding.
  EXPECT_GE(reads, 2);
  EXPECT_GE(elapsed_since(t0), 110);
}

TEST_F(ScriptServerTest, ResetIsAReadFailure) {
  open(Script().reset());
  wait_readable();
  ErrorInfo err{};
  // A reset must not look like the orderly close in PeerCloseReadsAsZero: the result is -1, not 0.
  EXPECT_EQ(stream_read(conn_.s, buf_, sizeof buf_, deadline_after_ms(5000), &err), -1);
  EXPECT_EQ(err.code, mv_io_error);
  EXPECT_EQ(err.phase, Phase::read);
  EXPECT_EQ(std::string(err.message), "read failed (" + std::to_string(ECONNRESET) + ")");
}

TEST(ScriptServer, ScriptsPerConnectionAndCounts) {
  // Two scripts for three connections: the last script is used again for further ones, hence
  // "later" twice.
  ScriptServer server(std::vector<Script>{Script().send("first"), Script().send("later")});
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(server.accepted(), 0);
  for (const char* want : {"first", "later", "later"}) {
    Conn conn;
    ErrorInfo err{};
    ASSERT_EQ(tcp_connect(&conn.s, server.host(), server.port(), deadline_after_ms(5000), nullptr,
                          &err),
              mv_ok);
    EXPECT_EQ(read_to_end(conn.s, &err), want);
  }
  EXPECT_EQ(server.accepted(), 3);
  // Three connections were served, so wait_done(2) holds while wait_done(3, 50) gives up. The
  // argument counts from 0, as in received(0), and 3 would be a fourth connection.
  EXPECT_TRUE(server.wait_done(2));
  EXPECT_FALSE(server.wait_done(3, 50));
}

TEST(Tcp, ConnectUnderAllocationFailure) {
  ScriptServer server(std::vector<Script>{});
  ASSERT_TRUE(server.ok());
  // The lambda runs many times, so each run has to clean up after itself. Whichever allocation
  // fails, the code must be mv_memory_error, not a dns or connect error that would hide the cause.
  test::for_each_allocation_failure([&] {
    ByteStream* out = nullptr;
    ErrorInfo err{};
    ErrorCode code =
        tcp_connect(&out, "127.0.0.1", server.port(), deadline_after_ms(5000), nullptr, &err);
    if (code == mv_ok) {
      ASSERT_NE(out, nullptr);
      stream_close(out);
      stream_destroy(out);
    } else {
      EXPECT_EQ(code, mv_memory_error);
      EXPECT_EQ(out, nullptr);
    }
  });
}

}  // namespace
}  // namespace mv
