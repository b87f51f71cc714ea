// The monotonic clock and the time limits that bound every blocking step of a request. A Deadline
// is passed by value; copies share one absolute limit. Besides that limit it carries the idle
// limit of the request, which no single wait for a byte may outlast, and which limit it is, so
// that a failure can say which one expired.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace mv {

// Milliseconds of a clock that never goes back.
uint64_t monotonic_ms();
// Microseconds of the same clock, for measuring steps that take less than a millisecond (the
// timings of a request); limits and waits stay in milliseconds.
uint64_t monotonic_us();

// Which limit a deadline's at_ms is: the whole request's, the connect phase's, one idle wait's, or
// one read of a streamed body's. no_wait is no limit but a refusal to wait at all: a stream
// operation given it does what it can at once and, where it would wait, fails with mv_wouldblock
// (phase none, nothing consumed), so that an event loop can poll many streams together.
enum class DeadlineKind : int32_t { total = 0, connect = 1, idle = 2, read_wait = 3, no_wait = 4 };

struct Deadline {
  int64_t at_ms;      // the monotonic_ms value at which it passes; meaningless when infinite
  int32_t infinite;   // non-zero: never passes
  DeadlineKind kind;  // the limit at_ms stands for
  int32_t limit_ms;   // that limit's length, for the message
  int32_t idle_ms;    // > 0: no wait for a byte in either direction may last longer
};

// Non-zero cancels the current wait; every blocking step consults it between wait slices.
using CancelFn = int (*)(void* data);

// The default length of one wait between cancellation checks.
constexpr int32_t kWaitSliceMs = 100;

Deadline deadline_infinite();
// The deadline that never waits (DeadlineKind::no_wait). It never expires: the step it bounds
// fails with mv_wouldblock where it would wait, and the caller's own loop owns the time limits.
Deadline deadline_no_wait();
bool deadline_is_no_wait(Deadline d);
// ms < 0 gives an infinite deadline; otherwise now + ms, a total deadline.
Deadline deadline_after_ms(int64_t ms);
// The same for the given kind of limit.
Deadline deadline_limit_ms(int64_t ms, DeadlineKind kind);
// d with the idle limit idle_ms (<= 0: none).
Deadline deadline_with_idle(Deadline d, int32_t idle_ms);
bool deadline_expired(Deadline d);
// The earlier of the two; equal deadlines give a, two infinite ones give b. The idle limit is the
// shorter of the two. When either refuses to wait, so does the result.
Deadline deadline_earliest(Deadline a, Deadline b);
// The deadline of one wait for a byte starting now: d, or the end of the idle limit when that
// comes first.
Deadline deadline_for_wait(Deadline d);
// How long one wait may last: at most slice (100 when slice <= 0), never past the deadline; 0 once
// it has passed, and always 0 for a deadline that refuses to wait.
int32_t deadline_wait_ms(Deadline d, int32_t slice_ms);
// Writes the name and length of d's limit, as in "the idle limit of 30 s", into buf.
void deadline_describe(Deadline d, char* buf, uint64_t size);
// Fills err with mv_timeout_error and a message naming the limit of d that expired, such as
// "the idle limit of 30 s expired: no byte was sent or received".
void deadline_error_set(ErrorInfo* err, Phase phase, Deadline d);
// Sleeps for ms milliseconds, or less when a signal arrives (the caller then checks for an
// interrupt); for callers that must wait without a socket to poll.
void sleep_ms(int32_t ms);

}  // namespace mv
