// Name resolution on Windows: the helper thread answers through the wait, an address literal is
// answered without it, and a wait given up leaves the thread to finish and free on its own.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "core/deadline.h"
#include "net/tcp_platform.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

int never(void*) { return 0; }
int at_once(void*) { return 1; }

TEST(ResolverWin, ThreadAndLiteralAnswers) {
  ASSERT_TRUE(socket_library_start());
  test::LiveBlocks live;
  const char* hosts[] = {"localhost", "127.0.0.1", "::1"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    addrinfo* list = nullptr;
    ASSERT_EQ(socket_resolve(host, "80", deadline_after_ms(10000), never, nullptr, 100, &list),
              ResolveResult::done);
    ASSERT_NE(list, nullptr);
    char ip[64];
    EXPECT_TRUE(socket_numeric_address(list, ip, sizeof ip));
    socket_free_addresses(list);
  }
  EXPECT_TRUE(live.leak_free());
}

// Whether the thread or the waiter is done first is a race either way round; every ending must
// be clean, and the threads left behind must finish without the waiter.
TEST(ResolverWin, WaitsGivenUpLeaveNothingBehind) {
  ASSERT_TRUE(socket_library_start());
  test::LiveBlocks live;
  for (int i = 0; i < 50; ++i) {
    addrinfo* list = nullptr;
    ResolveResult r = i % 2 == 0
        ? socket_resolve("localhost", "80", deadline_after_ms(0), never, nullptr, 100, &list)
        : socket_resolve("localhost", "80", deadline_after_ms(10000), at_once, nullptr, 100, &list);
    EXPECT_TRUE(r == ResolveResult::done || r == ResolveResult::timed_out ||
                r == ResolveResult::cancelled);
    if (r == ResolveResult::done) {
      EXPECT_NE(list, nullptr);
      socket_free_addresses(list);
    } else {
      EXPECT_EQ(list, nullptr);
    }
  }
  Sleep(500);
  EXPECT_TRUE(live.leak_free());
}

}  // namespace
}  // namespace mv
