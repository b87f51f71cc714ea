// Fibers on the system's fibers, and the engine's kind of wait: exchanges that each wait inside
// a TCP read hand their sockets to one WSAPoll over all of them.
#include "core/fiber.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/deadline.h"
#include "loopback_server.h"
#include "net/tcp.h"

namespace mv {
namespace {

using test::LoopbackServer;

// Answers each connection's first bytes after a pause, so that every client waits in its read.
void late_echo(SOCKET c) {
  char buf[64];
  int n = recv(c, buf, sizeof buf, 0);
  if (n <= 0) return;
  Sleep(200);
  send(c, buf, n, 0);
}

struct Exchange {
  uint16_t port = 0;
  std::string sent;
  std::string received;
  ErrorCode rc = mv_ok;
  int main_calls = 0;
};

void on_main(void* data) {
  auto* x = static_cast<Exchange*>(data);
  if (fiber_current() == nullptr) ++x->main_calls;
}

void run_exchange(void* data) {
  auto* x = static_cast<Exchange*>(data);
  ByteStream* s = nullptr;
  ErrorInfo err{};
  x->rc = tcp_connect(&s, "127.0.0.1", x->port, deadline_after_ms(5000), nullptr, &err);
  if (x->rc != mv_ok) return;
  fiber_call_on_main(on_main, x);
  stream_write(s, reinterpret_cast<const uint8_t*>(x->sent.data()), x->sent.size(),
               deadline_after_ms(5000), &err);
  uint8_t buf[64];
  int64_t n = stream_read(s, buf, sizeof buf, deadline_after_ms(5000), &err);
  if (n > 0) x->received.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  if (n <= 0) x->rc = static_cast<ErrorCode>(err.code);
  stream_close(s);
  stream_destroy(s);
}

TEST(FiberWin, ExchangesWaitTogetherInOnePoll) {
  LoopbackServer server(late_echo);
  constexpr int kCount = 4;
  std::vector<Exchange> xs(kCount);
  std::vector<Fiber*> fibers(kCount, nullptr);
  ErrorInfo err{};
  for (int i = 0; i < kCount; ++i) {
    xs[i].port = server.port();
    xs[i].sent = "ping " + std::to_string(i);
    ASSERT_EQ(fiber_create(&fibers[i], run_exchange, &xs[i], &err), mv_ok);
  }
  uint64_t t0 = monotonic_ms();
  std::vector<bool> running(kCount, true);
  for (int i = 0; i < kCount; ++i) running[i] = fiber_resume(fibers[i], FiberWake::ready);
  for (int rounds = 0; rounds < 1000; ++rounds) {
    std::vector<SocketWaitItem> waits;
    std::vector<int> owner;
    for (int i = 0; i < kCount; ++i) {
      if (!running[i]) continue;
      const FiberWait* w = fiber_wait_of(fibers[i]);
      waits.push_back({static_cast<SocketHandle>(w->sock), w->for_write, 0});
      owner.push_back(i);
    }
    if (waits.empty()) break;
    int error = 0;
    ASSERT_GE(socket_wait_any(waits.data(), waits.size(), 100, &error), 0) << error;
    for (size_t k = 0; k < waits.size(); ++k) {
      int i = owner[k];
      FiberWake how = waits[k].ready ? FiberWake::ready : FiberWake::timed_out;
      running[i] = fiber_resume(fibers[i], how);
    }
  }
  int64_t took = static_cast<int64_t>(monotonic_ms() - t0);
  for (int i = 0; i < kCount; ++i) {
    EXPECT_FALSE(running[i]);
    EXPECT_EQ(xs[i].rc, mv_ok);
    EXPECT_EQ(xs[i].received, xs[i].sent);
    EXPECT_EQ(xs[i].main_calls, 1);
    fiber_destroy(fibers[i]);
  }
  // One after another the four pauses take 800 ms.
  EXPECT_LT(took, 600);
}

}  // namespace
}  // namespace mv
