#include "trace/trace_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/alloc.h"
#include "core/deadline.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

// The log is a little over 68 KiB: too big for a comfortable stack frame in every test.
std::unique_ptr<TraceLog> fresh_log() {
  auto log = std::make_unique<TraceLog>();
  trace_init(log.get());
  return log;
}

// Tracing is on every request's path, mostly with no log: a null log must cost nothing, not even
// the redaction of a URL that would be thrown away. With a log, only redaction may allocate.
TEST(TraceLog, RecordingAllocatesOnlyToRedact) {
  auto allocations = [] {
    AllocStats now{};
    alloc_stats_get(&now);
    return now.total_allocs;
  };
  const uint64_t before = allocations();
  trace_init(nullptr);
  trace_add(nullptr, kTraceDnsStart, "host", 1);
  trace_add_redacted(nullptr, kTraceRequestStart, nullptr, "http://u:p@h/", 0);
  EXPECT_EQ(allocations(), before) << "a null log allocated";

  auto log = fresh_log();
  const std::string long_detail(1000, 'd');
  trace_add(log.get(), kTraceDnsStart, long_detail.c_str(), 1);
  EXPECT_EQ(allocations(), before) << "trace_add allocated";
  EXPECT_STREQ(log->events[0].detail, (std::string(252, 'd') + "...").c_str());
}

TEST(TraceLog, RecordsInOrder) {
  auto log = fresh_log();
  uint64_t now = monotonic_us();
  EXPECT_LE(log->start_us, now);
  EXPECT_GE(log->start_us + 1000000, now);
  trace_add(log.get(), kTraceDnsStart, "example.com", 0);
  trace_add(log.get(), kTraceRequestSent, "GET", 123);
  trace_add(log.get(), kTraceRequestDone, nullptr, 200);
  ASSERT_EQ(log->count, 3u);
  EXPECT_EQ(log->dropped, 0u);
  EXPECT_EQ(log->events[0].event, kTraceDnsStart);
  EXPECT_STREQ(log->events[0].detail, "example.com");
  EXPECT_EQ(log->events[1].n, 123u);
  EXPECT_STREQ(log->events[1].detail, "GET");
  EXPECT_STREQ(log->events[2].detail, "");
  EXPECT_EQ(log->events[2].n, 200u);
  for (uint64_t i = 0; i < log->count; ++i) {
    EXPECT_GE(log->events[i].at_us, 0);
    EXPECT_LT(log->events[i].at_us, 1000000);
  }
}

TEST(TraceLog, InitZeroesAnEarlierLog) {
  auto log = fresh_log();
  for (int i = 0; i < 300; ++i) trace_add(log.get(), kTraceBodyChunk, "body", 1);
  trace_init(log.get());
  EXPECT_EQ(log->count, 0u);
  EXPECT_EQ(log->dropped, 0u);
  EXPECT_EQ(log->events[0].event, 0);
  EXPECT_STREQ(log->events[0].detail, "");
}

TEST(TraceLog, FullLogOnlyCounts) {
  auto log = fresh_log();
  for (uint64_t i = 0; i < 300; ++i) trace_add(log.get(), kTraceBodyChunk, "body", i);
  EXPECT_EQ(log->count, 256u);
  EXPECT_EQ(log->dropped, 44u);
  // The stored events are the first 256, untouched by the ones that came later.
  EXPECT_EQ(log->events[255].n, 255u);
  EXPECT_EQ(log->events[0].n, 0u);
}

// The observer sees every event as it is recorded, also those a full log only counts.
TEST(TraceLog, TheObserverSeesEveryEvent) {
  struct Seen {
    uint64_t calls = 0;
    uint64_t last_n = 0;
    std::string last_detail;
  } seen;
  auto log = fresh_log();
  trace_observe(log.get(), [](void* data, const TraceEvent* ev) {
    auto* s = static_cast<Seen*>(data);
    ++s->calls;
    s->last_n = ev->n;
    s->last_detail = ev->detail;
  }, &seen);
  for (uint64_t i = 0; i < 300; ++i) trace_add(log.get(), kTraceBodyChunk, "body", i);
  trace_add_redacted(log.get(), kTraceRedirectFollowed, nullptr, "http://u:pw@h/x", 7);
  EXPECT_EQ(seen.calls, 301u);
  EXPECT_EQ(seen.last_n, 7u);
  EXPECT_EQ(seen.last_detail, "http://h/x");
  EXPECT_EQ(log->count, 256u);
  EXPECT_EQ(log->dropped, 45u);
  EXPECT_EQ(log->events[255].n, 255u);
  trace_init(log.get());
  EXPECT_EQ(log->observe, nullptr);
}

TEST(TraceLog, EventTimesAreInMicroseconds) {
  auto log = fresh_log();
  // 1.5 ms before now: a clock of whole milliseconds would give 1 or 2.
  log->start_us = monotonic_us() - 1500;
  trace_add(log.get(), kTraceDnsDone, "h", 0);
  EXPECT_GE(log->events[0].at_us, 1500);
  EXPECT_LT(log->events[0].at_us, 1000000);
}

TEST(TraceLog, LongDetailsAreCutOnCharacterBoundaries) {
  const std::string two_byte = "\xC3\xA9";        // é
  const std::string three_byte = "\xE2\x82\xAC";  // €
  struct Case {
    const char* name;
    std::string detail;
    std::string want;
  };
  const Case cases[] = {
      {"255 bytes stored whole", std::string(255, 'a'), std::string(255, 'a')},
      {"256 bytes cut at 252", std::string(256, 'a'), std::string(252, 'a') + "..."},
      {"a character starting at 252 is dropped whole", std::string(252, 'a') + two_byte + "zzz",
       std::string(252, 'a') + "..."},
      {"byte 252 continues a two-byte character", std::string(251, 'a') + two_byte + "zzzz",
       std::string(251, 'a') + "..."},
      {"byte 252 is the last of a three-byte character",
       std::string(250, 'a') + three_byte + "zzzz", std::string(250, 'a') + "..."},
      {"continuation bytes down to index 1",
       "\xC3" + std::string(299, '\x80'), "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = fresh_log();
    trace_add(log.get(), kTraceRedirectFollowed, c.detail.c_str(), 0);
    EXPECT_EQ(std::string(log->events[0].detail), c.want);
    EXPECT_LE(std::strlen(log->events[0].detail), 255u);
  }
}

TEST(TraceLog, RedactedDetails) {
  const char* const extra_params[] = {"session", nullptr};
  const SecretNames with_session{nullptr, extra_params};
  struct Case {
    const char* name;
    const SecretNames* names;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"password and secret query", nullptr, "https://user:hunter2@example.com/p?token=abc&q=1",
       "https://example.com/p?token=<redacted>&q=1"},
      {"nothing secret", nullptr, "http://example.com/a?b=c", "http://example.com/a?b=c"},
      {"caller's parameter names", &with_session, "http://h/?session=s1&token=t",
       "http://h/?session=<redacted>&token=<redacted>"},
      {"no URL", nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LiveBlocks live;
    auto log = fresh_log();
    trace_add_redacted(log.get(), kTraceRequestStart, c.names, c.url, 4);
    ASSERT_EQ(log->count, 1u);
    EXPECT_EQ(log->events[0].event, kTraceRequestStart);
    EXPECT_EQ(log->events[0].n, 4u);
    EXPECT_STREQ(log->events[0].detail, c.want);
    EXPECT_TRUE(live.leak_free());
  }
}

TEST(TraceLog, RedactedDetailThatCannotBeBuiltIsAPlaceholder) {
  // Past the 64 KiB limit of the redaction buffer the text is never shown, not even cut.
  std::string huge = "http://user:hunter2@example.com/?q=" + std::string(70000, 'x');
  auto log = fresh_log();
  trace_add_redacted(log.get(), kTraceRedirectFollowed, nullptr, huge.c_str(), 1);
  EXPECT_STREQ(log->events[0].detail, "<redacted>");

  // Long but within the limit: redacted, then cut like any detail.
  std::string long_url = "http://user:hunter2@example.com/?q=" + std::string(1000, 'x');
  trace_add_redacted(log.get(), kTraceRedirectFollowed, nullptr, long_url.c_str(), 2);
  EXPECT_EQ(std::string(log->events[1].detail),
            "http://example.com/?q=" + std::string(252 - 22, 'x') + "...");
}

TEST(TraceLog, RedactedDetailUnderAllocationFailure) {
  auto log = fresh_log();
  test::for_each_allocation_failure([&] {
    trace_init(log.get());
    trace_add_redacted(log.get(), kTraceRequestStart, nullptr,
                       "https://user:hunter2@example.com/p?password=pw1&q=1", 0);
    ASSERT_EQ(log->count, 1u);
    std::string detail = log->events[0].detail;
    EXPECT_TRUE(detail == "<redacted>" ||
                detail == "https://example.com/p?password=<redacted>&q=1")
        << detail;
  });
}

TEST(TraceLog, EventNames) {
  const char* const names[] = {
      "request.start", "dns.start",        "dns.done",          "connect.start",
      "connect.done",  "tls.start",        "tls.done",          "request.sent",
      "headers.received", "body.chunk",    "redirect.followed", "connection.reused",
      "request.done",
  };
  for (int32_t id = 0; id <= 12; ++id) EXPECT_STREQ(trace_event_name(id), names[id]) << id;
  for (int32_t id : {13, 14, 1000, -1}) EXPECT_STREQ(trace_event_name(id), "?") << id;
}

}  // namespace
}  // namespace mv
