#include "core/deadline.h"

// The clock and the sleep are the platform's (deadline_posix.cpp, deadline_win.cpp); the
// arithmetic over them is the same everywhere.

namespace mv {

Deadline deadline_infinite() { return Deadline{0, 1}; }

Deadline deadline_after_ms(int64_t ms) {
  if (ms < 0) return deadline_infinite();
  return Deadline{static_cast<int64_t>(monotonic_ms()) + ms, 0};
}

bool deadline_expired(Deadline d) {
  return !d.infinite && static_cast<int64_t>(monotonic_ms()) >= d.at_ms;
}

Deadline deadline_earliest(Deadline a, Deadline b) {
  if (!a.infinite && (b.infinite || b.at_ms >= a.at_ms)) return a;
  return b;
}

int32_t deadline_wait_ms(Deadline d, int32_t slice_ms) {
  if (slice_ms <= 0) {
    if (d.infinite) return kWaitSliceMs;
    slice_ms = kWaitSliceMs;
  }
  if (d.infinite) return slice_ms;
  int64_t left = d.at_ms - static_cast<int64_t>(monotonic_ms());
  if (left <= 0) return 0;
  return left < slice_ms ? static_cast<int32_t>(left) : slice_ms;
}

}  // namespace mv
