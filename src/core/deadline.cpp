#include "core/deadline.h"

#include <cstdio>

// The clock and the sleep are the platform's (deadline_posix.cpp, deadline_win.cpp); the
// arithmetic over them is the same everywhere.

namespace mv {

namespace {

int32_t clamp_limit(int64_t ms) { return ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms); }

}  // namespace

Deadline deadline_infinite() { return Deadline{0, 1, DeadlineKind::total, 0, 0}; }

Deadline deadline_no_wait() { return Deadline{0, 1, DeadlineKind::no_wait, 0, 0}; }

bool deadline_is_no_wait(Deadline d) { return d.kind == DeadlineKind::no_wait; }

Deadline deadline_after_ms(int64_t ms) { return deadline_limit_ms(ms, DeadlineKind::total); }

Deadline deadline_limit_ms(int64_t ms, DeadlineKind kind) {
  if (ms < 0) return deadline_infinite();
  return Deadline{static_cast<int64_t>(monotonic_ms()) + ms, 0, kind, clamp_limit(ms), 0};
}

Deadline deadline_with_idle(Deadline d, int32_t idle_ms) {
  d.idle_ms = idle_ms > 0 ? idle_ms : 0;
  return d;
}

bool deadline_expired(Deadline d) {
  return !d.infinite && static_cast<int64_t>(monotonic_ms()) >= d.at_ms;
}

Deadline deadline_earliest(Deadline a, Deadline b) {
  int32_t idle = a.idle_ms;
  if (idle <= 0 || (b.idle_ms > 0 && b.idle_ms < idle)) idle = b.idle_ms;
  Deadline out = (!a.infinite && (b.infinite || b.at_ms >= a.at_ms)) ? a : b;
  if (deadline_is_no_wait(a) || deadline_is_no_wait(b)) out = deadline_no_wait();
  out.idle_ms = idle;
  return out;
}

Deadline deadline_for_wait(Deadline d) {
  if (d.idle_ms <= 0) return d;
  return deadline_earliest(d, deadline_limit_ms(d.idle_ms, DeadlineKind::idle));
}

int32_t deadline_wait_ms(Deadline d, int32_t slice_ms) {
  if (deadline_is_no_wait(d)) return 0;
  if (slice_ms <= 0) {
    if (d.infinite) return kWaitSliceMs;
    slice_ms = kWaitSliceMs;
  }
  if (d.infinite) return slice_ms;
  int64_t left = d.at_ms - static_cast<int64_t>(monotonic_ms());
  if (left <= 0) return 0;
  return left < slice_ms ? static_cast<int32_t>(left) : slice_ms;
}

void deadline_describe(Deadline d, char* buf, uint64_t size) {
  if (buf == nullptr || size == 0) return;
  if (deadline_is_no_wait(d)) {
    std::snprintf(buf, static_cast<size_t>(size), "the no-wait step");
    return;
  }
  // Whole seconds read best; a limit set in milliseconds keeps them.
  char length[32];
  if (d.limit_ms % 1000 == 0) {
    std::snprintf(length, sizeof length, "%d s", static_cast<int>(d.limit_ms / 1000));
  } else {
    std::snprintf(length, sizeof length, "%.3g s", d.limit_ms / 1000.0);
  }
  const char* name = "total deadline";
  switch (d.kind) {
    case DeadlineKind::connect: name = "connect deadline"; break;
    case DeadlineKind::idle: name = "idle limit"; break;
    case DeadlineKind::read_wait: name = "read wait"; break;
    case DeadlineKind::total:
    case DeadlineKind::no_wait: break;
  }
  std::snprintf(buf, static_cast<size_t>(size), "the %s of %s", name, length);
}

void deadline_error_set(ErrorInfo* err, Phase phase, Deadline d) {
  char limit[64];
  deadline_describe(d, limit, sizeof limit);
  const char* why = "";
  if (d.kind == DeadlineKind::idle) why = ": no byte was sent or received";
  if (d.kind == DeadlineKind::read_wait) why = ": no body bytes arrived";
  error_set(err, mv_timeout_error, phase, "%s expired%s", limit, why);
}

}  // namespace mv
