#include "http/body_sink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/alloc.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

const uint8_t* bytes_of(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// A sink kind that records its calls and fails when told to.
struct Recorder {
  int writes = 0;
  int finishes = 0;
  int aborts = 0;
  int destroys = 0;
  ErrorCode write_result = mv_ok;
  std::string taken;
};

ErrorCode recorder_write(BodySink* sink, const uint8_t* bytes, uint64_t n, ErrorInfo*) {
  Recorder* r = static_cast<Recorder*>(sink->ctx);
  r->writes += 1;
  if (r->write_result == mv_ok) r->taken.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  return r->write_result;
}
ErrorCode recorder_finish(BodySink* sink, ErrorInfo* err) {
  static_cast<Recorder*>(sink->ctx)->finishes += 1;
  error_set(err, mv_io_error, Phase::read, "finish ran");
  return mv_io_error;
}
void recorder_abort(BodySink* sink) { static_cast<Recorder*>(sink->ctx)->aborts += 1; }
void recorder_destroy(BodySink* sink) { static_cast<Recorder*>(sink->ctx)->destroys += 1; }

BodySink recorder_sink(Recorder* r) {
  BodySink sink{};
  sink.write = recorder_write;
  sink.finish = recorder_finish;
  sink.abort = recorder_abort;
  sink.destroy = recorder_destroy;
  sink.ctx = r;
  return sink;
}

TEST(SinkWrite, CountsOnlyBytesTheSinkTook) {
  Recorder r;
  BodySink sink = recorder_sink(&r);
  ErrorInfo err{};
  EXPECT_EQ(sink_write(&sink, bytes_of("abc"), 3, &err), mv_ok);
  EXPECT_EQ(sink.delivered, 3u);
  // Zero bytes never reach the kind's write.
  EXPECT_EQ(sink_write(&sink, bytes_of("x"), 0, &err), mv_ok);
  EXPECT_EQ(sink_write(&sink, nullptr, 0, &err), mv_ok);
  EXPECT_EQ(r.writes, 1);
  EXPECT_EQ(sink.delivered, 3u);
  r.write_result = mv_io_error;
  EXPECT_EQ(sink_write(&sink, bytes_of("defg"), 4, &err), mv_io_error);
  EXPECT_EQ(sink.delivered, 3u);
  EXPECT_EQ(r.taken, "abc");

  BodySink empty{};
  EXPECT_EQ(sink_write(&empty, bytes_of("abc"), 3, &err), mv_ok);
  EXPECT_EQ(empty.delivered, 0u);
  EXPECT_EQ(sink_write(nullptr, bytes_of("abc"), 3, &err), mv_ok);
}

TEST(SinkLifecycle, SlotsRunWhenPresent) {
  test::LiveBlocks live;
  Recorder r;
  BodySink* sink = static_cast<BodySink*>(counted_calloc(1, sizeof(BodySink)));
  ASSERT_NE(sink, nullptr);
  *sink = recorder_sink(&r);
  ErrorInfo err{};
  EXPECT_EQ(sink_finish(sink, &err), mv_io_error);
  EXPECT_STREQ(err.message, "finish ran");
  sink_abort(sink);
  sink_release(sink);
  EXPECT_EQ(r.finishes, 1);
  EXPECT_EQ(r.aborts, 1);
  EXPECT_EQ(r.destroys, 1);
  EXPECT_TRUE(live.leak_free());

  BodySink* bare = static_cast<BodySink*>(counted_calloc(1, sizeof(BodySink)));
  ASSERT_NE(bare, nullptr);
  error_clear(&err);
  EXPECT_EQ(sink_finish(bare, &err), mv_ok);
  EXPECT_EQ(err.code, 0);
  sink_abort(bare);
  sink_release(bare);
  EXPECT_TRUE(live.leak_free());

  EXPECT_EQ(sink_finish(nullptr, &err), mv_ok);
  sink_abort(nullptr);
  sink_release(nullptr);
}

TEST(MemorySink, AppendsToTheBuffer) {
  test::LiveBlocks live;
  ByteBuffer buf;
  ASSERT_TRUE(buffer_init(&buf, 0, 0));
  BodySink sink;
  std::memset(&sink, 0xA5, sizeof sink);
  memory_sink_init(&sink, &buf);
  EXPECT_EQ(sink.delivered, 0u);
  EXPECT_EQ(sink.stopped, 0);
  EXPECT_EQ(sink.finish, nullptr);
  EXPECT_EQ(sink.abort, nullptr);
  EXPECT_EQ(sink.destroy, nullptr);
  ErrorInfo err{};
  EXPECT_EQ(sink_write(&sink, bytes_of("hello "), 6, &err), mv_ok);
  EXPECT_EQ(sink_write(&sink, bytes_of("world"), 5, &err), mv_ok);
  EXPECT_EQ(sink.delivered, 11u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data), static_cast<size_t>(buf.length)), "hello world");
  EXPECT_EQ(sink_finish(&sink, &err), mv_ok);
  buffer_free(&buf);
  EXPECT_TRUE(live.leak_free());
}

TEST(MemorySink, GrowthFailureIsReported) {
  const struct {
    const char* name;
    uint64_t limit;
    int32_t fail_after;
  } cases[] = {{"allocation fails", 0, 0}, {"buffer limit", 8, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LiveBlocks live;
    ByteBuffer buf;
    ASSERT_TRUE(buffer_init(&buf, 0, c.limit));
    BodySink sink;
    memory_sink_init(&sink, &buf);
    ErrorInfo err{};
    alloc_fail_after(c.fail_after);
    ErrorCode rc = sink_write(&sink, bytes_of("more than eight bytes"), 21, &err);
    alloc_fail_after(-1);
    EXPECT_EQ(rc, mv_memory_error);
    EXPECT_STREQ(err.message, "out of memory buffering the response body");
    EXPECT_EQ(err.phase, Phase::read);
    EXPECT_EQ(sink.delivered, 0u);
    EXPECT_EQ(buf.length, 0u);
    buffer_free(&buf);
    EXPECT_TRUE(live.leak_free());
  }
}

}  // namespace
}  // namespace mv
