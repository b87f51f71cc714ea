#include "trace/trace_log.h"

#include <cstring>

#include "core/buffer.h"
#include "core/deadline.h"

namespace mv {

namespace {

constexpr const char* kEventNames[] = {
    "request.start", "dns.start",    "dns.done",   "connect.start",     "connect.done",
    "tls.start",     "tls.done",     "request.sent", "headers.received", "body.chunk",
    "redirect.followed", "connection.reused", "request.done",
};
constexpr int32_t kEventCount = static_cast<int32_t>(sizeof kEventNames / sizeof kEventNames[0]);

// A cut detail keeps at most this many bytes before the "..." marker, so that it fits in 255.
constexpr uint64_t kCutAt = kTraceDetailBytes - 4;
constexpr uint64_t kDetailMax = kTraceDetailBytes - 1;

// The redaction buffer starts at the size of a stored detail; a URL whose redacted form would pass
// the limit is recorded as the placeholder.
constexpr uint64_t kRedactInitialBytes = 256;
constexpr uint64_t kRedactLimitBytes = 65536;

bool is_utf8_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

void store_detail(char* dst, const char* detail) {
  if (detail == nullptr) {
    dst[0] = '\0';
    return;
  }
  // Bounded scan: only whether the text is longer than 255 bytes matters.
  uint64_t len = strnlen(detail, kDetailMax + 1);
  if (len <= kDetailMax) {
    std::memcpy(dst, detail, len + 1);
    return;
  }
  // Move back from the cut point to the first byte that starts a character, so no UTF-8
  // sequence is split; a run of continuation bytes down to index 1 leaves nothing.
  uint64_t j = kCutAt;
  while (j > 0 && is_utf8_continuation(static_cast<unsigned char>(detail[j]))) --j;
  std::memcpy(dst, detail, j);
  std::memcpy(dst + j, "...", 4);
}

}  // namespace

void trace_init(TraceLog* log) {
  if (log == nullptr) return;
  std::memset(log, 0, sizeof *log);
  log->start_us = monotonic_us();
}

void trace_observe(TraceLog* log, TraceObserveFn fn, void* data) {
  if (log == nullptr) return;
  log->observe = fn;
  log->observe_data = data;
}

void trace_add(TraceLog* log, int32_t event, const char* detail, uint64_t n) {
  if (log == nullptr) return;
  TraceEvent dropped_event;
  TraceEvent* ev = &dropped_event;
  if (log->count >= kTraceCapacity) {
    ++log->dropped;
    // A log that is full still shows the event to its observer.
    if (log->observe == nullptr) return;
  } else {
    ev = &log->events[log->count];
    ++log->count;
  }
  ev->event = event;
  ev->n = n;
  ev->at_us = static_cast<int64_t>(monotonic_us() - log->start_us);
  store_detail(ev->detail, detail);
  if (log->observe != nullptr) log->observe(log->observe_data, ev);
}

void trace_add_redacted(TraceLog* log, int32_t event, const SecretNames* names, const char* url,
                        uint64_t n) {
  if (log == nullptr) return;
  if (url == nullptr) {
    trace_add(log, event, nullptr, n);
    return;
  }
  const SecretNames none{};
  if (names == nullptr) names = &none;
  ByteBuffer buf{};
  if (!buffer_init(&buf, kRedactInitialBytes, kRedactLimitBytes)) {
    buffer_free(&buf);
    trace_add(log, event, kRedacted, n);
    return;
  }
  char* text = nullptr;
  if (redact_url(names, url, std::strlen(url), &buf) && buffer_cstr(&buf, &text)) {
    trace_add(log, event, text, n);
  } else {
    // Never fall back to the raw URL: a detail that cannot be redacted is not shown.
    trace_add(log, event, kRedacted, n);
  }
  buffer_free(&buf);
}

const char* trace_event_name(int32_t event) {
  if (event < 0 || event >= kEventCount) return "?";
  return kEventNames[event];
}

}  // namespace mv
