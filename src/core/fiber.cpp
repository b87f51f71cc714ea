#include "core/fiber.h"

#include "core/alloc.h"
#include "core/deadline.h"
#include "core/fiber_platform.h"

namespace mv {

struct Fiber {
  FiberContext* context;
  void (*fn)(void*);
  void* data;
  int32_t started;
  int32_t finished;
  int32_t woken;       // fiber_wake since the last resume
  int32_t cancelled;
  uint64_t resumed_ms;  // monotonic_ms of the last resume
  FiberWait wait;
  FiberWake how;       // what the pending fiber_wait returns
  void (*call_fn)(void*);  // a call asked for with fiber_call_on_main, made by fiber_resume
  void* call_data;
};

namespace {

// Fibers run on one thread at a time; each thread that schedules has its own current fiber.
thread_local Fiber* g_current = nullptr;

void fiber_entry() {
  Fiber* f = g_current;
  f->fn(f->data);
  f->finished = 1;
  fiber_context_leave(f->context, true);
}

}  // namespace

Fiber* fiber_current() { return g_current; }

FiberWake fiber_wait(int64_t sock, bool for_write, int32_t ms) {
  Fiber* f = g_current;
  if (f == nullptr) {
    sleep_ms(ms > 0 ? ms : 0);
    return FiberWake::timed_out;
  }
  // A wake that came while the fiber was running ends its next wait at once: it may be about
  // something the fiber looked at before it decided to wait.
  if (f->woken) {
    f->woken = 0;
    return FiberWake::woken;
  }
  f->wait.sock = sock;
  f->wait.for_write = for_write ? 1 : 0;
  f->wait.wake_at_ms = monotonic_ms() + static_cast<uint64_t>(ms > 0 ? ms : 0);
  fiber_context_leave(f->context, false);
  return f->how;
}

void fiber_give_way_if_due() {
  Fiber* f = g_current;
  if (f != nullptr && monotonic_ms() - f->resumed_ms >= kFiberRunSliceMs) fiber_wait(-1, false, 0);
}

void fiber_wake(Fiber* f) {
  if (f != nullptr) f->woken = 1;
}

void fiber_cancel(Fiber* f) {
  if (f == nullptr) return;
  f->cancelled = 1;
  f->woken = 1;
}

bool fiber_is_cancelled(const Fiber* f) { return f != nullptr && f->cancelled != 0; }

void fiber_call_on_main(void (*fn)(void*), void* data) {
  Fiber* f = g_current;
  if (f == nullptr) {
    fn(data);
    return;
  }
  f->call_fn = fn;
  f->call_data = data;
  fiber_context_leave(f->context, false);
}

ErrorCode fiber_create(Fiber** out, void (*fn)(void* data), void* data, ErrorInfo* err) {
  *out = nullptr;
  auto* f = static_cast<Fiber*>(counted_calloc(1, sizeof(Fiber)));
  if (f != nullptr) f->context = fiber_context_create(fiber_entry);
  if (f == nullptr || f->context == nullptr) {
    counted_free(f);
    error_set(err, mv_memory_error, Phase::none, "out of memory: no stack for another exchange");
    return mv_memory_error;
  }
  f->fn = fn;
  f->data = data;
  f->wait.sock = -1;
  *out = f;
  return mv_ok;
}

bool fiber_resume(Fiber* f, FiberWake how) {
  if (f == nullptr || f->finished || g_current != nullptr) return false;
  f->how = how;
  f->woken = 0;
  f->started = 1;
  f->resumed_ms = monotonic_ms();
  for (;;) {
    g_current = f;
    fiber_context_enter(f->context);
    g_current = nullptr;
    if (f->call_fn == nullptr) break;
    void (*fn)(void*) = f->call_fn;
    f->call_fn = nullptr;
    fn(f->call_data);
  }
  return !f->finished;
}

const FiberWait* fiber_wait_of(const Fiber* f) { return &f->wait; }

bool fiber_is_woken(const Fiber* f) { return f->woken != 0; }

void fiber_destroy(Fiber* f) {
  if (f == nullptr) return;
  fiber_context_free(f->context);
  counted_free(f);
}

}  // namespace mv
