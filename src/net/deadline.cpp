#include "net/deadline.h"

#include <time.h>

namespace mv {

uint64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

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

void sleep_ms(int32_t ms) {
  if (ms <= 0) return;
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
}

}  // namespace mv
