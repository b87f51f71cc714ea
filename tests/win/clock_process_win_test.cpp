// The tick-count clock and the process id behind fork detection, on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include "core/deadline.h"
#include "pool/process_stamp.h"

namespace mv {
namespace {

TEST(ClockWin, MonotonicClockMovesForwardAndNeverBack) {
  uint64_t start = monotonic_ms();
  EXPECT_GT(start, 0u);
  uint64_t last = start;
  for (int i = 0; i < 100000; ++i) {
    uint64_t now = monotonic_ms();
    ASSERT_GE(now, last) << "after " << i << " readings";
    last = now;
  }
  sleep_ms(60);
  // The tick count advances in steps of the system timer (about 16 ms), hence the slack.
  EXPECT_GE(monotonic_ms() - start, 40u);
}

TEST(ClockWin, DeadlinesFollowTheClock) {
  EXPECT_TRUE(deadline_expired(deadline_after_ms(0)));
  EXPECT_FALSE(deadline_expired(deadline_after_ms(-1)));
  Deadline soon = deadline_after_ms(30);
  int32_t wait = deadline_wait_ms(soon, 0);
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 30);
  sleep_ms(60);
  EXPECT_TRUE(deadline_expired(soon));
  EXPECT_EQ(deadline_wait_ms(soon, 100), 0);
}

TEST(ProcessStampWin, RecordsThisProcessAndStaysStable) {
  ProcessStamp stamp{};
  EXPECT_FALSE(process_stamp_forked(&stamp));  // never set
  process_stamp_set(&stamp);
  EXPECT_EQ(stamp.valid, 1);
  EXPECT_NE(stamp.pid, 0u);
  EXPECT_EQ(stamp.pid, static_cast<uint32_t>(GetCurrentProcessId()));
  ProcessStamp again{};
  process_stamp_set(&again);
  EXPECT_EQ(again.pid, stamp.pid);
  EXPECT_FALSE(process_stamp_forked(&stamp));

  ProcessStamp other = stamp;
  other.pid += 4;  // process ids are multiples of four; this one is another process's
  EXPECT_TRUE(process_stamp_forked(&other));
  EXPECT_FALSE(process_stamp_forked(nullptr));
  process_stamp_set(nullptr);
}

}  // namespace
}  // namespace mv
