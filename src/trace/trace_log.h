// Request tracing: a fixed-size log of what happened during one request. Recording never
// allocates (except for redacting a URL detail), never fails, and does nothing on a null log.
#pragma once

#include <cstdint>

#include "trace/redact.h"

namespace mv {

enum TraceEventId : int32_t {
  kTraceRequestStart = 0,
  kTraceDnsStart = 1,
  kTraceDnsDone = 2,
  kTraceConnectStart = 3,
  kTraceConnectDone = 4,
  kTraceTlsStart = 5,
  kTraceTlsDone = 6,
  kTraceRequestSent = 7,
  kTraceHeadersReceived = 8,
  kTraceBodyChunk = 9,
  kTraceRedirectFollowed = 10,
  kTraceConnectionReused = 11,
  kTraceRequestDone = 12,
};

constexpr uint64_t kTraceCapacity = 256;
constexpr int kTraceDetailBytes = 256;

struct TraceEvent {
  int32_t event;
  int64_t at_us;  // microseconds since the log was started
  uint64_t n;     // meaning depends on the event; 0 when none
  char detail[kTraceDetailBytes];
};

// Told of each event as it is recorded, a dropped one included (a live display of the request);
// event is valid for the call only.
using TraceObserveFn = void (*)(void* data, const TraceEvent* event);

struct TraceLog {
  uint64_t start_us;
  uint64_t count;    // at most kTraceCapacity
  uint32_t dropped;  // events that arrived when the log was full
  TraceEvent events[kTraceCapacity];
  TraceObserveFn observe;  // null: nobody is told
  void* observe_data;
};

// Zeroes the log (no observer) and starts its clock.
void trace_init(TraceLog* log);
// Sets the observer that trace_add tells of every event; fn may be null.
void trace_observe(TraceLog* log, TraceObserveFn fn, void* data);
// Records one event; a detail longer than 255 bytes is cut on a UTF-8 boundary and ends in "...".
void trace_add(TraceLog* log, int32_t event, const char* detail, uint64_t n);
// Records an event whose detail is the URL after redaction ("<redacted>" when that fails).
void trace_add_redacted(TraceLog* log, int32_t event, const SecretNames* names, const char* url,
                        uint64_t n);
// The event's name; "?" for an unknown id.
const char* trace_event_name(int32_t event);

}  // namespace mv
