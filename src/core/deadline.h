// The monotonic clock and the one absolute time limit that bounds every blocking step of a
// request. A Deadline is passed by value; copies share one overall limit.
#pragma once

#include <cstdint>

namespace mv {

// Milliseconds of a clock that never goes back.
uint64_t monotonic_ms();

struct Deadline {
  int64_t at_ms;     // the monotonic_ms value at which it passes; meaningless when infinite
  int32_t infinite;  // non-zero: never passes
};

// Non-zero cancels the current wait; every blocking step consults it between wait slices.
using CancelFn = int (*)(void* data);

// The default length of one wait between cancellation checks.
constexpr int32_t kWaitSliceMs = 100;

Deadline deadline_infinite();
// ms < 0 gives an infinite deadline; otherwise now + ms.
Deadline deadline_after_ms(int64_t ms);
bool deadline_expired(Deadline d);
// The earlier of the two; equal deadlines give a, two infinite ones give b.
Deadline deadline_earliest(Deadline a, Deadline b);
// How long one wait may last: at most slice (100 when slice <= 0), never past the deadline; 0 once
// it has passed.
int32_t deadline_wait_ms(Deadline d, int32_t slice_ms);
// Sleeps for ms milliseconds, or less when a signal arrives (the caller then checks for an
// interrupt); for callers that must wait without a socket to poll.
void sleep_ms(int32_t ms);

}  // namespace mv
