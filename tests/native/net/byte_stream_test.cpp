#include "net/byte_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace mv {
namespace {

// A layer whose behaviour each test chooses; it records what the wrappers passed it.
struct FakeLayer {
  // A result of 0 stands for a closed peer. A would-block and a real failure both return -1 and
  // differ by the code left in ErrorInfo.
  enum class Write { take_one, take_all, wouldblock_then_take, zero, fail };
  Write mode = Write::take_all;
  int wouldblocks_left = 0;
  int write_calls = 0;
  int close_calls = 0;
  int destroy_calls = 0;
  uint64_t last_capacity = 0;
  Deadline last_deadline{};
  std::string taken;
};

FakeLayer* layer_of(ByteStream* s) { return static_cast<FakeLayer*>(s->impl); }

// Leaves the buffer alone, so a test can pass a capacity far beyond its 8-byte array. The deadline
// is copied, not kept as a pointer, so it can be checked after the call has returned.
int64_t fake_read(ByteStream* s, uint8_t*, uint64_t capacity, const Deadline* d, ErrorInfo*) {
  layer_of(s)->last_capacity = capacity;
  layer_of(s)->last_deadline = *d;
  return 7;
}

int64_t fake_write(ByteStream* s, const uint8_t* bytes, uint64_t len, const Deadline* d,
                   ErrorInfo* err) {
  FakeLayer* f = layer_of(s);
  ++f->write_calls;
  f->last_capacity = len;
  f->last_deadline = *d;
  switch (f->mode) {
    case FakeLayer::Write::take_one:
      f->taken.push_back(static_cast<char>(bytes[0]));
      return 1;
    case FakeLayer::Write::take_all:
      f->taken.append(reinterpret_cast<const char*>(bytes), len);
      return static_cast<int64_t>(len);
    case FakeLayer::Write::wouldblock_then_take:
      if (f->wouldblocks_left > 0) {
        --f->wouldblocks_left;
        error_set(err, mv_wouldblock, Phase::write, "would block");
        return -1;
      }
      f->taken.append(reinterpret_cast<const char*>(bytes), len);
      return static_cast<int64_t>(len);
    case FakeLayer::Write::zero:
      return 0;
    case FakeLayer::Write::fail:
      error_set(err, mv_io_error, Phase::write, "write failed (%d)", 104);
      return -1;
  }
  return -1;
}

void fake_close(ByteStream* s) { ++layer_of(s)->close_calls; }
void fake_destroy(ByteStream* s) { ++layer_of(s)->destroy_calls; }
// The answer depends on wait_ms, which shows that the wrapper passes it on.
int32_t fake_probe(ByteStream*, int32_t wait_ms) { return wait_ms > 0 ? 1 : 0; }

constexpr ByteStreamOps kFullOps = {"fake", fake_read, fake_write, fake_close, fake_destroy,
                                    fake_probe, nullptr};
// The shape of an HTTP/2 session: only what the pool needs.
constexpr ByteStreamOps kSessionOps = {"h2", nullptr, nullptr, fake_close, nullptr, nullptr, nullptr};

class ByteStreamTest : public ::testing::Test {
 protected:
  // Streams made here share layer_, so its counters add up across them until a test resets it.
  ByteStream stream_for(const ByteStreamOps* ops) { return ByteStream{ops, &layer_}; }
  FakeLayer layer_;
  ErrorInfo err_{};
  const std::string text_ = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(text_.data()); }
};

TEST_F(ByteStreamTest, WriteAllGathersEveryPiece) {
  struct Case {
    const char* name;
    FakeLayer::Write mode;
    int wouldblocks;
    int want_calls;
  };
  // text_ is 27 bytes, hence 27 calls at one byte each. Two would-blocks and the write that takes
  // it all make 3.
  const Case cases[] = {
      {"one write", FakeLayer::Write::take_all, 0, 1},
      {"one byte per call", FakeLayer::Write::take_one, 0, 27},
      {"would block twice, then all", FakeLayer::Write::wouldblock_then_take, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layer_ = FakeLayer{};
    layer_.mode = c.mode;
    layer_.wouldblocks_left = c.wouldblocks;
    ByteStream s = stream_for(&kFullOps);
    ErrorInfo err{};
    EXPECT_TRUE(stream_write_all(&s, bytes(), text_.size(), deadline_after_ms(10000), &err));
    EXPECT_EQ(layer_.taken, text_);
    EXPECT_EQ(layer_.write_calls, c.want_calls);
    EXPECT_EQ(err.code, mv_ok) << err.message;  // a would-block is cleared, not left behind
  }
}

TEST_F(ByteStreamTest, WriteAllOfNothingNeverWrites) {
  ByteStream s = stream_for(&kFullOps);
  // Not even an expired deadline is looked at.
  EXPECT_TRUE(stream_write_all(&s, bytes(), 0, deadline_after_ms(0), &err_));
  EXPECT_EQ(layer_.write_calls, 0);
  EXPECT_EQ(err_.code, mv_ok);
}

TEST_F(ByteStreamTest, WriteAllFailures) {
  struct Case {
    const char* name;
    FakeLayer::Write mode;
    Deadline deadline;
    int32_t want_code;
    const char* want_message;
    int want_calls;
  };
  const Case cases[] = {
      {"expired before the first write", FakeLayer::Write::take_all, deadline_after_ms(0),
       mv_timeout_error, "the total deadline of 0 s expired", 0},
      {"peer closed", FakeLayer::Write::zero, deadline_infinite(), mv_closed,
       "connection closed while writing", 1},
      {"layer error passes through", FakeLayer::Write::fail, deadline_infinite(), mv_io_error,
       "write failed (104)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layer_ = FakeLayer{};
    layer_.mode = c.mode;
    ByteStream s = stream_for(&kFullOps);
    ErrorInfo err{};
    EXPECT_FALSE(stream_write_all(&s, bytes(), text_.size(), c.deadline, &err));
    EXPECT_EQ(err.code, c.want_code);
    EXPECT_EQ(err.phase, Phase::write);
    EXPECT_STREQ(err.message, c.want_message);
    EXPECT_EQ(layer_.write_calls, c.want_calls);
  }
}

TEST_F(ByteStreamTest, ReadAndWriteHandTheLayerItsOwnDeadlineCopy) {
  ByteStream s = stream_for(&kFullOps);
  uint8_t buf[8];
  Deadline d = deadline_infinite();
  d.at_ms = 12345;
  d.infinite = 0;
  EXPECT_EQ(stream_read(&s, buf, UINT64_MAX, d, &err_), 7);
  // A capacity past the signed range is handed down as the largest signed count.
  EXPECT_EQ(layer_.last_capacity, UINT64_C(0x7FFFFFFFFFFFFFFF));
  EXPECT_EQ(layer_.last_deadline.at_ms, 12345);
  EXPECT_EQ(stream_write(&s, bytes(), 3, d, &err_), 3);
  EXPECT_EQ(layer_.last_capacity, 3u);
}

TEST_F(ByteStreamTest, MissingSlots) {
  ByteStream session = stream_for(&kSessionOps);
  ByteStream no_ops{nullptr, &layer_};
  uint8_t buf[8];
  struct Case {
    const char* name;
    ByteStream* s;
  };
  const Case cases[] = {{"h2 session", &session}, {"no table", &no_ops}, {"null", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorInfo err{};
    EXPECT_EQ(stream_read(c.s, buf, sizeof buf, deadline_infinite(), &err), -1);
    EXPECT_EQ(err.code, mv_io_error);
    EXPECT_EQ(err.phase, Phase::read);
    EXPECT_STREQ(err.message, "stream is not readable");
    EXPECT_EQ(stream_write(c.s, bytes(), 1, deadline_infinite(), &err), -1);
    EXPECT_EQ(err.code, mv_io_error);
    EXPECT_EQ(err.phase, Phase::write);
    EXPECT_STREQ(err.message, "stream is not writable");
    EXPECT_EQ(stream_probe(c.s, 0), -1);
    char ip[8];
    EXPECT_FALSE(stream_query(c.s, StreamFact::remote_ip, ip, sizeof ip));
    stream_close(c.s);
    stream_destroy(c.s);
  }
  // Only the session's table has a close: destroy falls back to it.
  EXPECT_EQ(layer_.close_calls, 2);
  EXPECT_EQ(stream_read(&session, buf, sizeof buf, deadline_infinite(), nullptr), -1);
}

TEST_F(ByteStreamTest, DestroyPrefersDestroyAndProbePassesThrough) {
  ByteStream s = stream_for(&kFullOps);
  stream_destroy(&s);
  EXPECT_EQ(layer_.destroy_calls, 1);
  EXPECT_EQ(layer_.close_calls, 0);
  // Closing after destroy works in this test because fake_destroy just counts and leaves layer_
  // alive.
  stream_close(&s);
  EXPECT_EQ(layer_.close_calls, 1);
  EXPECT_EQ(stream_probe(&s, 0), 0);
  EXPECT_EQ(stream_probe(&s, 5), 1);
}

TEST_F(ByteStreamTest, OwnedStreamClosesAndDestroysOnceUnlessReleased) {
  {
    ByteStream s = stream_for(&kFullOps);
    OwnedStream owned(&s);
  }
  EXPECT_EQ(layer_.close_calls, 1);
  EXPECT_EQ(layer_.destroy_calls, 1);
  ByteStream s = stream_for(&kFullOps);
  {
    OwnedStream owned(&s);
    EXPECT_EQ(owned.release(), &s) << "a stream handed on is the new owner's";
  }
  EXPECT_EQ(layer_.close_calls, 1);
  EXPECT_EQ(layer_.destroy_calls, 1);
}

}  // namespace
}  // namespace mv
