// TCP on Winsock over loopback: connect, transfer, refusal (also where WSAPoll is silent about
// it), deadlines and cancellation during a wait or a connect, probing, and allocation failures
// during the connect.
#include "net/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/alloc.h"
#include "engine/records.h"
#include "loopback_server.h"
#include "net/tcp_platform.h"
#include "support/alloc_check.h"
#include "trace/trace_log.h"

namespace mv {
namespace {

using test::LoopbackServer;

// Reads until the client closes, never writing: a peer that keeps a request waiting.
void silent_peer(SOCKET c) {
  char buf[256];
  while (recv(c, buf, sizeof buf, 0) > 0) {
  }
}

// Sends back whatever arrives until the client closes.
void echo_peer(SOCKET c) {
  char buf[256];
  for (;;) {
    int n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (send(c, buf, n, 0) != n) return;
  }
}

struct StreamOwner {
  ByteStream* s = nullptr;
  ~StreamOwner() {
    stream_close(s);
    stream_destroy(s);
  }
};

std::string read_exactly(ByteStream* s, size_t n, ErrorInfo* err) {
  std::string got;
  char buf[64];
  while (got.size() < n) {
    int64_t r = stream_read(s, reinterpret_cast<uint8_t*>(buf), sizeof buf, deadline_after_ms(5000), err);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

TEST(TcpWin, ConnectsAndEchoesARoundTrip) {
  LoopbackServer server(echo_peer);
  TraceLog trace;
  trace_init(&trace);
  Timings timings;
  timings_init(&timings, monotonic_us());
  ConnectOptions opts{};
  opts.trace = &trace;
  opts.timings = &timings;
  StreamOwner conn;
  ErrorInfo err{};
  ASSERT_EQ(tcp_connect(&conn.s, "127.0.0.1", server.port(), deadline_after_ms(5000), &opts, &err), mv_ok)
      << err.message;
  ASSERT_NE(conn.s, nullptr);
  EXPECT_STREQ(conn.s->ops->name, "tcp");

  const TcpSocket* state = static_cast<const TcpSocket*>(conn.s->impl);
  EXPECT_EQ(state->trace, nullptr);
  EXPECT_EQ(state->timings, nullptr);
  EXPECT_EQ(state->poll_slice_ms, kWaitSliceMs);
  EXPECT_GE(timings.dns_us, 0);
  EXPECT_GE(timings.connect_us, 0);
  EXPECT_GE(timings.connect_start_us, timings.dns_start_us + timings.dns_us);
  ASSERT_EQ(trace.count, 4u);
  EXPECT_EQ(trace.events[0].event, kTraceDnsStart);
  EXPECT_EQ(trace.events[3].event, kTraceConnectDone);
  EXPECT_STREQ(trace.events[3].detail, "127.0.0.1");

  char ip[64];
  ASSERT_TRUE(tcp_remote_ip(conn.s, ip, sizeof ip));
  EXPECT_STREQ(ip, "127.0.0.1");

  // Nothing sent yet: a quiet connection.
  EXPECT_EQ(stream_probe(conn.s, 0), 0);

  const std::string message = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(stream_write_all(conn.s, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                               deadline_after_ms(5000), &err))
      << err.message;
  EXPECT_EQ(read_exactly(conn.s, message.size(), &err), message);

  stream_close(conn.s);
  EXPECT_EQ(stream_probe(conn.s, 0), 1);
  stream_close(conn.s);  // a second close does nothing
}

TEST(TcpWin, ProbeSeesThePeerClosing) {
  LoopbackServer server([](SOCKET) {});  // closes at once
  StreamOwner conn;
  ErrorInfo err{};
  ASSERT_EQ(tcp_connect(&conn.s, "127.0.0.1", server.port(), deadline_after_ms(5000), nullptr, &err), mv_ok)
      << err.message;
  EXPECT_EQ(stream_probe(conn.s, 2000), 1);
  uint8_t buf[16];
  EXPECT_EQ(stream_read(conn.s, buf, sizeof buf, deadline_after_ms(2000), &err), 0);
}

// Turns socket_poll_hide_errors_for_test on for one scope.
struct HiddenPollErrors {
  explicit HiddenPollErrors(bool on) { socket_poll_hide_errors_for_test(on); }
  ~HiddenPollErrors() { socket_poll_hide_errors_for_test(false); }
};

TEST(TcpWin, RefusedPortGivesConnectErrorAtOnce) {
  // WSAPoll before Windows 10 2004 never reports a failed non-blocking connect; wine's does, so
  // the second row hides what it reports, as the old WSAPoll would.
  const struct {
    const char* name;
    bool hide_poll_errors;
  } cases[] = {
      {"WSAPoll reports the failure", false},
      {"WSAPoll is silent about it, as before Windows 10 2004", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HiddenPollErrors hidden(c.hide_poll_errors);
    test::RefusingPort refusing;
    ByteStream* s = nullptr;
    ErrorInfo err{};
    uint64_t t0 = monotonic_ms();
    EXPECT_EQ(tcp_connect(&s, "127.0.0.1", refusing.port(), deadline_after_ms(5000), nullptr, &err),
              mv_connect_error);
    uint64_t took = monotonic_ms() - t0;
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(err.code, mv_connect_error) << err.message;
    EXPECT_EQ(err.phase, Phase::connect);
    // The refusal is reported by the connect itself or, once in progress, by SO_ERROR; both name
    // the address and WSAECONNREFUSED.
    const std::string port = std::to_string(refusing.port());
    const std::string in_progress = "connection to 127.0.0.1:" + port + " refused (10061)";
    const std::string at_once = "cannot connect to 127.0.0.1:" + port + " (10061)";
    EXPECT_TRUE(err.message == in_progress || err.message == at_once) << err.message;
    // Windows itself retries a refused SYN for about two seconds; never the whole deadline.
    EXPECT_LT(took, 4000u);
  }
}

// A listener whose accept queue is full, so that a further connect to it stays in progress:
// the kernel (Linux, under wine) drops the SYNs of connects it has no room for. The fillers are connected (or
// connecting) sockets of the test's own.
class FullBacklog {
 public:
  FullBacklog() {
    test::start_winsock();
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 0);
    // Fill until one connect stays pending.
    for (int i = 0; i < kMostFillers && !full_; ++i) {
      SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      u_long on = 1;
      ioctlsocket(c, FIONBIO, &on);
      connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_[filler_count_++] = c;
      // Neither connected nor refused within the time: the SYN was dropped. (A stack that refuses
      // connects to a full queue never gets here, and the test skips.)
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(c, &writable);
      FD_SET(c, &failed);
      timeval limit{0, 200000};
      full_ = select(0, nullptr, &writable, &failed, &limit) == 0;
    }
  }
  ~FullBacklog() {
    for (int i = 0; i < filler_count_; ++i) closesocket(fillers_[i]);
    closesocket(listener_);
  }
  bool full() const { return full_; }
  uint16_t port() const { return port_; }

 private:
  static constexpr int kMostFillers = 16;
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET fillers_[kMostFillers] = {};
  int filler_count_ = 0;
  bool full_ = false;
  uint16_t port_ = 0;
};

struct CancelAfter {
  std::atomic<int> calls{0};
  int allow = 0;  // calls answered "go on" before the one that cancels
  static int check(void* data) {
    CancelAfter* self = static_cast<CancelAfter*>(data);
    return self->calls.fetch_add(1) >= self->allow ? 1 : 0;
  }
};

TEST(TcpWin, ConnectInProgressMeetsItsDeadlineAndCancellation) {
  FullBacklog backlog;
  if (!backlog.full()) GTEST_SKIP() << "the listener's accept queue never filled up";
  ByteStream* s = nullptr;
  ErrorInfo err{};
  uint64_t t0 = monotonic_ms();
  EXPECT_EQ(tcp_connect(&s, "127.0.0.1", backlog.port(), deadline_after_ms(300), nullptr, &err),
            mv_timeout_error);
  uint64_t took = monotonic_ms() - t0;
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.phase, Phase::connect);
  EXPECT_STREQ(err.message, "the total deadline of 0.3 s expired");
  EXPECT_GE(took, 250u);
  EXPECT_LT(took, 300u + 1000u);

  // The host's check is asked between slices of the connect wait as of any other.
  CancelAfter cancel;
  cancel.allow = 3;
  ConnectOptions opts{};
  opts.cancel = CancelAfter::check;
  opts.cancel_data = &cancel;
  opts.poll_slice_ms = 20;
  t0 = monotonic_ms();
  EXPECT_EQ(tcp_connect(&s, "127.0.0.1", backlog.port(), deadline_infinite(), &opts, &err),
            mv_cancelled_error);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.phase, Phase::connect);
  EXPECT_STREQ(err.message, "operation cancelled");
  EXPECT_LT(monotonic_ms() - t0, 2000u);
}

TEST(TcpWin, DeadlineDuringAWaitIsATimeout) {
  LoopbackServer server(silent_peer);
  StreamOwner conn;
  ErrorInfo err{};
  ASSERT_EQ(tcp_connect(&conn.s, "127.0.0.1", server.port(), deadline_after_ms(5000), nullptr, &err), mv_ok)
      << err.message;
  uint8_t buf[16];
  uint64_t t0 = monotonic_ms();
  EXPECT_EQ(stream_read(conn.s, buf, sizeof buf, deadline_after_ms(250), &err), -1);
  uint64_t took = monotonic_ms() - t0;
  EXPECT_EQ(err.code, mv_timeout_error);
  EXPECT_EQ(err.phase, Phase::read);
  EXPECT_STREQ(err.message, "the total deadline of 0.25 s expired");
  // At least most of the deadline (the tick count is coarse), and at most it plus a slice.
  EXPECT_GE(took, 200u);
  EXPECT_LT(took, 250u + 1000u);

  // The idle limit ends a wait in which no byte moves, without any deadline.
  t0 = monotonic_ms();
  EXPECT_EQ(stream_read(conn.s, buf, sizeof buf, deadline_with_idle(deadline_infinite(), 250),
                        &err), -1);
  took = monotonic_ms() - t0;
  EXPECT_EQ(err.code, mv_timeout_error);
  EXPECT_STREQ(err.message, "the idle limit of 0.25 s expired: no byte was sent or received");
  EXPECT_GE(took, 200u);
  EXPECT_LT(took, 250u + 1000u);
}

TEST(TcpWin, CancellationEndsAWaitBetweenSlices) {
  LoopbackServer server(silent_peer);
  CancelAfter cancel;
  cancel.allow = 3;  // the check before the transfer, then two wait slices
  ConnectOptions opts{};
  opts.cancel = CancelAfter::check;
  opts.cancel_data = &cancel;
  opts.poll_slice_ms = 20;
  StreamOwner conn;
  ErrorInfo err{};
  ASSERT_EQ(tcp_connect(&conn.s, "127.0.0.1", server.port(), deadline_after_ms(5000), &opts, &err), mv_ok)
      << err.message;
  cancel.calls = 0;
  uint8_t buf[16];
  uint64_t t0 = monotonic_ms();
  EXPECT_EQ(stream_read(conn.s, buf, sizeof buf, deadline_infinite(), &err), -1);
  EXPECT_EQ(err.code, mv_cancelled_error);
  EXPECT_EQ(err.phase, Phase::read);
  EXPECT_STREQ(err.message, "operation cancelled");
  EXPECT_EQ(cancel.calls.load(), 4);
  EXPECT_LT(monotonic_ms() - t0, 2000u);

  // The same check ends a write wait; a write that has room needs no wait, so it is refused by
  // the check before the transfer.
  cancel.calls = 0;
  cancel.allow = 0;
  const uint8_t byte = 'x';
  EXPECT_EQ(stream_write(conn.s, &byte, 1, deadline_infinite(), &err), -1);
  EXPECT_EQ(err.code, mv_cancelled_error);
  EXPECT_EQ(err.phase, Phase::write);
}

TEST(TcpWin, WaitOnAClosedSocketFailsAsAPollError) {
  TcpSocket s{};
  s.sock = kInvalidSocket;
  s.poll_slice_ms = kWaitSliceMs;
  ErrorInfo err{};
  EXPECT_EQ(tcp_wait(&s, false, deadline_after_ms(100), &err), mv_io_error);
  EXPECT_STREQ(err.message, "poll failed (10038)");
}

TEST(TcpWin, RemoteIpRefusesOtherStreamsAndSmallBuffers) {
  LoopbackServer server(silent_peer);
  StreamOwner conn;
  ErrorInfo err{};
  ASSERT_EQ(tcp_connect(&conn.s, "127.0.0.1", server.port(), deadline_after_ms(5000), nullptr, &err), mv_ok);
  char ip[4];
  ASSERT_TRUE(tcp_remote_ip(conn.s, ip, sizeof ip));
  EXPECT_STREQ(ip, "127");
  EXPECT_FALSE(tcp_remote_ip(conn.s, nullptr, 8));
  EXPECT_FALSE(tcp_remote_ip(conn.s, ip, 0));
  ByteStreamOps other = *conn.s->ops;
  ByteStream foreign{&other, conn.s->impl};
  EXPECT_FALSE(tcp_remote_ip(&foreign, ip, sizeof ip));
}

TEST(TcpWin, ConnectSurvivesEveryAllocationFailure) {
  LoopbackServer server(silent_peer);
  test::for_each_allocation_failure([&] {
    ByteStream* s = nullptr;
    ErrorInfo err{};
    ErrorCode rc = tcp_connect(&s, "127.0.0.1", server.port(), deadline_after_ms(5000), nullptr, &err);
    if (rc == mv_ok) {
      stream_close(s);
      stream_destroy(s);
    } else {
      EXPECT_EQ(rc, mv_memory_error);
      EXPECT_EQ(s, nullptr);
    }
  });
}

}  // namespace
}  // namespace mv
