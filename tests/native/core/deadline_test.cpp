#include "core/deadline.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

Deadline at(int64_t at_ms, int32_t infinite, int32_t idle_ms = 0) {
  return Deadline{at_ms, infinite, DeadlineKind::total, 0, idle_ms};
}

Deadline finite_in(int64_t ms) { return at(static_cast<int64_t>(monotonic_ms()) + ms, 0); }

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
  EXPECT_TRUE(deadline_expired(at(-5, 0)));
}

TEST(Deadline, Earliest) {
  struct Case {
    const char* name;
    Deadline a, b;
    Deadline want;
  };
  const Case cases[] = {
      {"a earlier", at(100, 0), at(200, 0), at(100, 0)},
      {"b earlier", at(300, 0), at(200, 0), at(200, 0)},
      {"equal finite", at(100, 0), at(100, 0), at(100, 0)},
      {"finite then infinite", at(100, 0), at(5, 1), at(100, 0)},
      {"infinite then finite", at(5, 1), at(100, 0), at(100, 0)},
      // at_ms of an infinite deadline is meaningless, but it shows which argument came back.
      {"two infinite give b", at(5, 1), at(7, 1), at(7, 1)},
      // The idle limit is the shorter one that is set, whichever deadline comes first.
      {"idle of the later one kept", at(100, 0), at(200, 0, 50), at(100, 0, 50)},
      {"shorter idle wins", at(100, 0, 70), at(200, 0, 50), at(100, 0, 50)},
      {"idle of the infinite one kept", at(5, 1, 30), at(100, 0), at(100, 0, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deadline got = deadline_earliest(c.a, c.b);
    EXPECT_EQ(got.at_ms, c.want.at_ms);
    EXPECT_EQ(got.infinite, c.want.infinite);
    EXPECT_EQ(got.idle_ms, c.want.idle_ms);
  }
}

// A wait is bounded by the idle limit when that ends before the deadline, and says so.
TEST(Deadline, ForWait) {
  Deadline none = deadline_for_wait(deadline_infinite());
  EXPECT_NE(none.infinite, 0);

  Deadline idle = deadline_for_wait(deadline_with_idle(deadline_infinite(), 200));
  EXPECT_EQ(idle.infinite, 0);
  EXPECT_EQ(idle.kind, DeadlineKind::idle);
  EXPECT_EQ(idle.limit_ms, 200);
  EXPECT_GE(deadline_wait_ms(idle, 1000), 150);

  Deadline total = deadline_for_wait(deadline_with_idle(deadline_after_ms(50), 200));
  EXPECT_EQ(total.kind, DeadlineKind::total);
  EXPECT_LE(deadline_wait_ms(total, 1000), 50);
}

// Refusing to wait survives every combination a caller makes with its own limits, so a no-wait
// step passed through a layer that adds an idle or read-wait limit still never waits.
TEST(Deadline, NoWaitSurvivesCombination) {
  struct Case {
    const char* name;
    Deadline d;
  };
  const Case cases[] = {
      {"alone", deadline_no_wait()},
      {"earliest with a later limit", deadline_earliest(deadline_no_wait(), deadline_after_ms(50))},
      {"earliest with a passed limit",
       deadline_earliest(deadline_limit_ms(0, DeadlineKind::read_wait), deadline_no_wait())},
      {"earliest with infinite", deadline_earliest(deadline_infinite(), deadline_no_wait())},
      {"one wait under an idle limit",
       deadline_for_wait(deadline_with_idle(deadline_no_wait(), 200))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(deadline_is_no_wait(c.d));
    EXPECT_FALSE(deadline_expired(c.d));
    EXPECT_EQ(deadline_wait_ms(c.d, 100), 0);
  }
  EXPECT_FALSE(deadline_is_no_wait(deadline_infinite()));
  char text[64];
  deadline_describe(deadline_no_wait(), text, sizeof text);
  EXPECT_STREQ(text, "the no-wait step");
}

TEST(Deadline, Messages) {
  struct Case {
    Deadline d;
    const char* message;
  };
  const Case cases[] = {
      {deadline_after_ms(5000), "the total deadline of 5 s expired"},
      {deadline_after_ms(1500), "the total deadline of 1.5 s expired"},
      {deadline_limit_ms(10000, DeadlineKind::connect), "the connect deadline of 10 s expired"},
      {deadline_limit_ms(30000, DeadlineKind::idle),
       "the idle limit of 30 s expired: no byte was sent or received"},
      {deadline_limit_ms(250, DeadlineKind::read_wait),
       "the read wait of 0.25 s expired: no body bytes arrived"},
  };
  for (const Case& c : cases) {
    ErrorInfo err;
    error_clear(&err);
    deadline_error_set(&err, Phase::connect, c.d);
    EXPECT_EQ(err.code, mv_timeout_error);
    EXPECT_EQ(err.phase, Phase::connect);
    EXPECT_STREQ(err.message, c.message);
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
