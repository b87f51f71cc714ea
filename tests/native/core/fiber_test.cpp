#include "core/fiber.h"

#include <gtest/gtest.h>

#include <string>

#include "core/alloc.h"

namespace mv {
namespace {

struct Trail {
  std::string steps;
  FiberWake seen[4]{};
  int waits = 0;
  Fiber* self = nullptr;
};

void waits_three_times(void* data) {
  auto* t = static_cast<Trail*>(data);
  t->self = fiber_current();
  t->steps += "a";
  t->seen[t->waits++] = fiber_wait(-1, false, 5);
  t->steps += "b";
  t->seen[t->waits++] = fiber_wait(7, true, 0);
  t->steps += "c";
  t->seen[t->waits++] = fiber_wait(-1, false, 1000);
  t->steps += "d";
}

TEST(Fiber, RunsToEachWaitAndPassesHowItEnded) {
  Trail t;
  Fiber* f = nullptr;
  ErrorInfo err{};
  ASSERT_EQ(fiber_create(&f, waits_three_times, &t, &err), mv_ok);
  EXPECT_EQ(fiber_current(), nullptr);
  ASSERT_TRUE(fiber_resume(f, FiberWake::ready));
  EXPECT_EQ(t.steps, "a");
  EXPECT_EQ(t.self, f);
  EXPECT_EQ(fiber_current(), nullptr);
  EXPECT_EQ(fiber_wait_of(f)->sock, -1);
  ASSERT_TRUE(fiber_resume(f, FiberWake::timed_out));
  EXPECT_EQ(fiber_wait_of(f)->sock, 7);
  EXPECT_EQ(fiber_wait_of(f)->for_write, 1);
  fiber_wake(f);
  EXPECT_TRUE(fiber_is_woken(f));
  ASSERT_TRUE(fiber_resume(f, FiberWake::ready));
  EXPECT_FALSE(fiber_is_woken(f));
  EXPECT_FALSE(fiber_resume(f, FiberWake::woken));
  EXPECT_EQ(t.steps, "abcd");
  EXPECT_EQ(t.seen[0], FiberWake::timed_out);
  EXPECT_EQ(t.seen[1], FiberWake::ready);
  EXPECT_EQ(t.seen[2], FiberWake::woken);
  EXPECT_FALSE(fiber_resume(f, FiberWake::ready));  // a finished fiber stays finished
  fiber_destroy(f);
}

// A wake that arrives while the fiber runs (from a frame it processed itself, say) must end its
// next wait at once, or the news would sleep until the wait's time ran out.
void wakes_itself_then_waits(void* data) {
  auto* t = static_cast<Trail*>(data);
  fiber_wake(fiber_current());
  t->seen[0] = fiber_wait(-1, false, 60000);
}

TEST(Fiber, AWakeBeforeTheWaitEndsItAtOnce) {
  Trail t;
  Fiber* f = nullptr;
  ErrorInfo err{};
  ASSERT_EQ(fiber_create(&f, wakes_itself_then_waits, &t, &err), mv_ok);
  EXPECT_FALSE(fiber_resume(f, FiberWake::ready));
  EXPECT_EQ(t.seen[0], FiberWake::woken);
  fiber_destroy(f);
}

struct MainCall {
  Fiber* seen_in_call = reinterpret_cast<Fiber*>(1);
  int calls = 0;
  char deep[64]{};
};

void on_main(void* data) {
  auto* m = static_cast<MainCall*>(data);
  m->seen_in_call = fiber_current();
  ++m->calls;
}

// Deep frames with large locals, as a TLS handshake or an HTTP/2 read makes them.
int recurse(int depth, MainCall* m) {
  volatile char pad[8192];
  pad[0] = static_cast<char>(depth);
  if (depth == 0) {
    fiber_call_on_main(on_main, m);
    return pad[0];
  }
  return recurse(depth - 1, m) + pad[0];
}

void calls_main_from_deep(void* data) { recurse(20, static_cast<MainCall*>(data)); }

TEST(Fiber, CallsOnMainRunOffTheFiberStack) {
  MainCall m;
  fiber_call_on_main(on_main, &m);  // outside a fiber: at once
  EXPECT_EQ(m.calls, 1);
  EXPECT_EQ(m.seen_in_call, nullptr);
  m.seen_in_call = reinterpret_cast<Fiber*>(1);
  Fiber* f = nullptr;
  ErrorInfo err{};
  ASSERT_EQ(fiber_create(&f, calls_main_from_deep, &m, &err), mv_ok);
  EXPECT_FALSE(fiber_resume(f, FiberWake::ready));
  EXPECT_EQ(m.calls, 2);
  EXPECT_EQ(m.seen_in_call, nullptr);
  fiber_destroy(f);
}

// Many fibers alive at once, interleaved, each with its own stack; freed ones are reused.
void counts(void* data) {
  auto* n = static_cast<int*>(data);
  for (int i = 0; i < 3; ++i) {
    int before = *n;
    fiber_wait(-1, false, 0);
    *n = before + 1;
  }
}

TEST(Fiber, ManyInterleavedFibersKeepTheirOwnState) {
  constexpr int kCount = 40;
  Fiber* fibers[kCount];
  int values[kCount] = {};
  ErrorInfo err{};
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kCount; ++i) {
      values[i] = i * 10;
      ASSERT_EQ(fiber_create(&fibers[i], counts, &values[i], &err), mv_ok);
    }
    bool any = true;
    while (any) {
      any = false;
      for (Fiber* f : fibers) any = fiber_resume(f, FiberWake::ready) || any;
    }
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(values[i], i * 10 + 3);
      fiber_destroy(fibers[i]);
    }
  }
}

TEST(Fiber, OutsideAFiberAWaitSleepsAndNullIsAccepted) {
  EXPECT_EQ(fiber_wait(-1, false, 1), FiberWake::timed_out);
  fiber_wake(nullptr);
  fiber_destroy(nullptr);
  EXPECT_FALSE(fiber_resume(nullptr, FiberWake::ready));
}

}  // namespace
}  // namespace mv
