/*
 * Tests the counting allocator: its overflow-checked arithmetic, its counters and its injected
 * failures. The counters and the failure countdown outlive a single test, so the tests compare
 * snapshots taken before and after their own calls instead of expecting absolute values, except
 * right after a reset. Blocks are released with counted_free, which keeps the live counts balanced
 * for the next test.
 */
#include "core/alloc.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace mv {
namespace {

class AllocTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, so an armed countdown can't make allocations
  // fail in later tests.
  void TearDown() override { alloc_fail_after(-1); }
};

TEST_F(AllocTest, SafeArithmeticRefusesOverflow) {
  uint64_t out = 7;
  EXPECT_TRUE(safe_add(UINT64_MAX - 1, 1, &out));
  EXPECT_EQ(out, UINT64_MAX);
  // The sentinel 7 shows that a refused addition leaves the output unwritten.
  out = 7;
  EXPECT_FALSE(safe_add(UINT64_MAX, 1, &out));
  EXPECT_EQ(out, 7u);
  EXPECT_TRUE(safe_mul(0, UINT64_MAX, &out));
  EXPECT_EQ(out, 0u);
  // 2^32 * (2^32 - 1) is 2^64 - 2^32, which still fits; one more 2^32 makes 2^64, which doesn't.
  EXPECT_TRUE(safe_mul(UINT64_C(1) << 32, (UINT64_C(1) << 32) - 1, &out));
  EXPECT_FALSE(safe_mul(UINT64_C(1) << 32, UINT64_C(1) << 32, &out));
}

TEST_F(AllocTest, HugeRequestsFailWithoutTouchingCounters) {
  AllocStats before{}, after{};
  alloc_stats_get(&before);
  // UINT64_MAX - 15 is the smallest size that wraps to 0 when 16 is added.
  const uint64_t sizes[] = {UINT64_MAX - 15, UINT64_MAX - 16, UINT64_MAX};
  for (uint64_t n : sizes) {
    EXPECT_EQ(counted_alloc(n), nullptr) << n;
  }
  void* block = counted_alloc(8);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(counted_realloc(block, UINT64_MAX - 16), nullptr);
  counted_free(block);
  alloc_stats_get(&after);
  EXPECT_EQ(after.live_count, before.live_count);
  // Only the 8-byte block counts; the refused requests and the refused resize add nothing.
  EXPECT_EQ(after.total_allocs, before.total_allocs + 1);
}

TEST_F(AllocTest, CountersFollowAllocResizeFree) {
  AllocStats before{}, mid{}, after{};
  alloc_stats_get(&before);
  void* block = counted_alloc(10);
  ASSERT_NE(block, nullptr);
  block = counted_realloc(block, 100);
  ASSERT_NE(block, nullptr);
  alloc_stats_get(&mid);
  EXPECT_EQ(mid.live_count, before.live_count + 1);
  EXPECT_EQ(mid.live_bytes, before.live_bytes + 100);
  counted_free(block);
  alloc_stats_get(&after);
  EXPECT_EQ(after.live_count, before.live_count);
  EXPECT_EQ(after.live_bytes, before.live_bytes);
  EXPECT_EQ(after.total_allocs, before.total_allocs + 1);
  EXPECT_EQ(after.total_frees, before.total_frees + 1);
  // The peak may stem from an earlier, larger use, so only a lower bound holds.
  EXPECT_GE(after.peak_bytes, before.live_bytes + 100);
}

TEST_F(AllocTest, ZeroByteBlocksAreDistinctAndAligned) {
  void* a = counted_alloc(0);
  void* b = counted_alloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  counted_free(a);
  counted_free(b);
  counted_free(nullptr);
}

TEST_F(AllocTest, CountdownLetsNAllocationsThroughThenFailsEverything) {
  alloc_fail_after(2);
  void* a = counted_alloc(1);
  void* b = counted_alloc(1);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(counted_alloc(1), nullptr);
  EXPECT_EQ(counted_alloc(1), nullptr);
  // Resizes count against the countdown too, and a failed resize leaves the block alone.
  EXPECT_EQ(counted_realloc(a, 64), nullptr);
  EXPECT_EQ(counted_calloc(2, 2), nullptr);
  // Block a survived the failed resize, so it can still be grown; that uses up the single
  // allowance and the resize to 128 fails.
  alloc_fail_after(1);
  void* grown = counted_realloc(a, 64);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(counted_realloc(grown, 128), nullptr);
  alloc_fail_after(-1);
  counted_free(grown);
  counted_free(b);
}

TEST_F(AllocTest, ResetClearsCountersAndCountdown) {
  AllocStats saved{};
  alloc_stats_get(&saved);
  // With 0 the very next allocation would fail, so the later success proves the reset disarmed the
  // countdown.
  alloc_fail_after(0);
  alloc_stats_reset();
  AllocStats now{};
  alloc_stats_get(&now);
  EXPECT_EQ(now.live_count, 0u);
  EXPECT_EQ(now.peak_bytes, 0u);
  void* block = counted_alloc(3);
  EXPECT_NE(block, nullptr);
  counted_free(block);
}

TEST_F(AllocTest, CallocZeroFillsAndRefusesOverflowingProducts) {
  unsigned char* p = static_cast<unsigned char*>(counted_calloc(4, 8));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(p[i], 0) << i;
  counted_free(p);
  // The product is 2^66, which would wrap to 0 in 64 bits.
  EXPECT_EQ(counted_calloc(UINT64_C(1) << 33, UINT64_C(1) << 33), nullptr);
}

TEST_F(AllocTest, StrndupCopiesAndTerminates) {
  char* s = counted_strndup("abcdef", 3);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");
  counted_free(s);
  EXPECT_EQ(counted_strdup(nullptr), nullptr);
}

}  // namespace
}  // namespace mv
