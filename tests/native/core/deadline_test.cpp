#include "core/deadline.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

Deadline finite_in(int64_t ms) { return Deadline{static_cast<int64_t>(monotonic_ms()) + ms, 0}; }

TEST(Deadline, ClockNeverGoesBack) {
  uint64_t last = monotonic_ms();
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = monotonic_ms();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(Deadline, InfiniteAndAfter) {
  Deadline inf = deadline_infinite();
  EXPECT_NE(inf.infinite, 0);
  EXPECT_EQ(inf.at_ms, 0);
  EXPECT_FALSE(deadline_expired(inf));

  EXPECT_TRUE(deadline_expired(deadline_after_ms(0)));
  Deadline never = deadline_after_ms(-1);
  EXPECT_NE(never.infinite, 0);
  EXPECT_FALSE(deadline_expired(never));
  Deadline later = deadline_after_ms(60000);
  EXPECT_EQ(later.infinite, 0);
  EXPECT_FALSE(deadline_expired(later));
  // The comparison is signed: a limit before the clock's epoch has long passed.
  EXPECT_TRUE(deadline_expired(Deadline{-5, 0}));
}

TEST(Deadline, Earliest) {
  struct Case {
    const char* name;
    Deadline a, b;
    Deadline want;
  };
  const Case cases[] = {
      {"a earlier", {100, 0}, {200, 0}, {100, 0}},
      {"b earlier", {300, 0}, {200, 0}, {200, 0}},
      {"equal finite", {100, 0}, {100, 0}, {100, 0}},
      {"finite then infinite", {100, 0}, {5, 1}, {100, 0}},
      {"infinite then finite", {5, 1}, {100, 0}, {100, 0}},
      // at_ms of an infinite deadline is meaningless, but it shows which argument came back.
      {"two infinite give b", {5, 1}, {7, 1}, {7, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deadline got = deadline_earliest(c.a, c.b);
    EXPECT_EQ(got.at_ms, c.want.at_ms);
    EXPECT_EQ(got.infinite, c.want.infinite);
  }
}

TEST(Deadline, WaitSlices) {
  struct Case {
    const char* name;
    Deadline d;
    int32_t slice;
    int32_t low, high;  // the answer's range; a finite deadline is a few ms off by the time it runs
  };
  const Case cases[] = {
      {"infinite, slice 0", deadline_infinite(), 0, 100, 100},
      {"infinite, negative slice", deadline_infinite(), -5, 100, 100},
      {"infinite, slice 250", deadline_infinite(), 250, 250, 250},
      {"30 ms away, slice 0", finite_in(30), 0, 20, 30},
      {"far away, slice 0", finite_in(60000), 0, 100, 100},
      {"far away, slice 40", finite_in(60000), 40, 40, 40},
      {"passed", finite_in(-10), 100, 0, 0},
      {"passing now", finite_in(0), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t got = deadline_wait_ms(c.d, c.slice);
    EXPECT_GE(got, c.low);
    EXPECT_LE(got, c.high);
  }
}

}  // namespace
}  // namespace mv
