/*
 * Drives the growable byte buffer through its C-style functions and reads its data, length,
 * capacity and limit fields in between. A buffer here goes through buffer_init, then appends or
 * reservations, then buffer_free, which also takes a buffer that holds no storage. The tests pin
 * down the growth sizes, the refusal at a limit or on overflow, and what stays intact after a
 * refusal. The last one repeats its steps while allocations fail, so growth is seen both
 * succeeding and failing.
 */
#include "core/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/alloc.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

std::string content(const ByteBuffer& buf) {
  return std::string(reinterpret_cast<const char*>(buf.data), static_cast<size_t>(buf.length));
}

// Capacity grows by half of itself, rounded down, until the need fits. From 64, a need of 65 gives
// 64 + 32 = 96; from 324, a need of 1000 passes 486 and 729 and stops at 1093.
TEST(ByteBuffer, GrowthRuleAddsHalfFromSixtyFour) {
  test::LiveBlocks live;
  ByteBuffer buf;
  ASSERT_TRUE(buffer_init(&buf, 0, 0));
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.capacity, 0u);
  ASSERT_TRUE(buffer_append_byte(&buf, 'x'));
  EXPECT_EQ(buf.capacity, 64u);
  const struct {
    uint64_t need;
    uint64_t capacity;
  } steps[] = {{64, 64}, {65, 96}, {100, 144}, {145, 216}, {217, 324}, {1000, 1093}};
  // The rows share one buffer, so each starts from the capacity the previous row left; reordering
  // them changes the expected sizes.
  for (const auto& step : steps) {
    ASSERT_TRUE(buffer_reserve(&buf, step.need)) << step.need;
    EXPECT_EQ(buf.capacity, step.capacity) << "reserving " << step.need;
  }
  buffer_free(&buf);
  EXPECT_TRUE(live.leak_free());
}

TEST(ByteBuffer, LimitCapsCapacityAndRefusesPastIt) {
  test::LiveBlocks live;
  ByteBuffer small;
  ASSERT_TRUE(buffer_init(&small, 100, 32));
  EXPECT_EQ(small.capacity, 32u);
  buffer_free(&small);

  ByteBuffer buf;
  ASSERT_TRUE(buffer_init(&buf, 0, 100));
  std::string fifty(50, 'a');
  ASSERT_TRUE(buffer_append(&buf, fifty.data(), 50));
  // A need of 100 takes 64 past 96 to 144, and the limit cuts that to 100.
  ASSERT_TRUE(buffer_append(&buf, fifty.data(), 50));
  EXPECT_EQ(buf.capacity, 100u);  // growth stops at the limit, not past it
  EXPECT_EQ(buffer_limit_hit(&buf), 0);
  EXPECT_FALSE(buffer_append_byte(&buf, 'z'));
  EXPECT_EQ(buf.length, 100u);
  EXPECT_EQ(content(buf), fifty + fifty);
  EXPECT_EQ(buffer_limit_hit(&buf), 1);
  buffer_clear(&buf);
  EXPECT_EQ(buffer_limit_hit(&buf), 1);  // only init clears it
  buffer_free(&buf);
  EXPECT_EQ(buf.limit, 100u);
  EXPECT_EQ(buffer_limit_hit(&buf), 1);
  EXPECT_TRUE(live.leak_free());
}

TEST(ByteBuffer, OverflowingLengthsFailWithoutChange) {
  ByteBuffer buf;
  ASSERT_TRUE(buffer_init(&buf, 0, 0));
  ASSERT_TRUE(buffer_append_str(&buf, "ab"));
  // Length 2 plus UINT64_MAX wraps round to 1, which would seem to fit, so the sum has to be
  // checked before the source is read.
  EXPECT_FALSE(buffer_append(&buf, "x", UINT64_MAX));
  EXPECT_FALSE(buffer_reserve(&buf, UINT64_MAX));
  EXPECT_EQ(content(buf), "ab");
  buffer_free(&buf);
}

TEST(ByteBuffer, AppendEdgeCases) {
  ByteBuffer buf;
  ASSERT_TRUE(buffer_init(&buf, 0, 0));
  EXPECT_TRUE(buffer_append(&buf, nullptr, 0));
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_FALSE(buffer_append(&buf, nullptr, 1));
  EXPECT_FALSE(buffer_append_str(&buf, nullptr));
  EXPECT_TRUE(buffer_append_str(&buf, ""));
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_FALSE(buffer_append(nullptr, "a", 1));
  EXPECT_FALSE(buffer_init(nullptr, 0, 0));
  EXPECT_FALSE(buffer_reserve(nullptr, 1));
  EXPECT_EQ(buffer_limit_hit(nullptr), 0);
  buffer_consume(nullptr, 1);
  buffer_clear(nullptr);
  buffer_free(nullptr);
  buffer_free(&buf);
}

TEST(ByteBuffer, DecimalDigits) {
  const struct {
    uint64_t value;
    const char* text;
  } cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {4294967296u, "4294967296"},
               {UINT64_MAX, "18446744073709551615"}};
  for (const auto& c : cases) {
    ByteBuffer buf;
    ASSERT_TRUE(buffer_init(&buf, 0, 0));
    ASSERT_TRUE(buffer_append_str(&buf, "n="));
    ASSERT_TRUE(buffer_append_u64(&buf, c.value));
    EXPECT_EQ(content(buf), std::string("n=") + c.text);
    buffer_free(&buf);
  }
}

TEST(ByteBuffer, ConsumeMovesTheRestToTheFront) {
  ByteBuffer buf;
  ASSERT_TRUE(buffer_init(&buf, 0, 0));
  ASSERT_TRUE(buffer_append_str(&buf, "hello world"));
  uint64_t capacity = buf.capacity;
  buffer_consume(&buf, 6);
  EXPECT_EQ(content(buf), "world");
  buffer_consume(&buf, 0);
  EXPECT_EQ(content(buf), "world");
  // Consuming 99 with 5 bytes left empties the buffer instead of wrapping the length below zero,
  // and the storage is kept.
  buffer_consume(&buf, 99);
  EXPECT_EQ(buf.length, 0u);
  EXPECT_EQ(buf.capacity, capacity);
  buffer_free(&buf);
}

TEST(ByteBuffer, CstrTerminatesWithoutChangingLength) {
  ByteBuffer buf;
  // A limit of 4 leaves room for three characters and the terminator, but not for a fourth
  // character as well.
  ASSERT_TRUE(buffer_init(&buf, 0, 4));
  ASSERT_TRUE(buffer_append_str(&buf, "abc"));
  char* s = nullptr;
  ASSERT_TRUE(buffer_cstr(&buf, &s));
  EXPECT_STREQ(s, "abc");
  EXPECT_EQ(buf.length, 3u);
  ASSERT_TRUE(buffer_append_byte(&buf, 'd'));
  // The terminator would pass the limit.
  EXPECT_FALSE(buffer_cstr(&buf, &s));
  EXPECT_FALSE(buffer_cstr(&buf, nullptr));
  EXPECT_FALSE(buffer_cstr(nullptr, &s));
  buffer_free(&buf);

  ByteBuffer empty;
  ASSERT_TRUE(buffer_init(&empty, 0, 0));
  ASSERT_TRUE(buffer_cstr(&empty, &s));
  EXPECT_STREQ(s, "");
  buffer_free(&empty);
}

TEST(ByteBuffer, FailedGrowthLeavesContentUnderInjection) {
  test::for_each_allocation_failure([] {
    ByteBuffer buf;
    if (!buffer_init(&buf, 8, 0)) {
      EXPECT_EQ(buf.data, nullptr);
      return;
    }
    // The first reservation is never below 64 bytes.
    EXPECT_EQ(buf.capacity, 64u);
    ASSERT_TRUE(buffer_append_str(&buf, "12345678"));
    std::string more(200, 'm');
    // A need of 208 takes 64 through 96 and 144 to 216. If that allocation fails, the old block
    // must still hold its 8 bytes.
    if (!buffer_append(&buf, more.data(), more.size())) {
      EXPECT_EQ(content(buf), "12345678");
      EXPECT_EQ(buf.capacity, 64u);
    } else {
      EXPECT_EQ(buf.length, 208u);
    }
    buffer_free(&buf);
  });
}

}  // namespace
}  // namespace mv
