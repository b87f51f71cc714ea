// Fibers: each exchange of the engine runs as a routine on its own stack, so that one request
// routine, written once as a sequence of steps, serves one request or many at once. A fiber is
// suspended only at a wait, never inside a protocol or TLS call: where a step would wait for a
// socket, the clock or another exchange, the fiber hands that wait to the scheduler that resumed
// it, and the scheduler waits for every suspended fiber with one poll. Only the scheduler's
// thread runs fibers, and the host's callbacks (R) never run on a fiber's stack: a fiber that must
// call the host asks for the call to be made on the scheduler's stack (fiber_call_on_main).
//
// Outside a fiber every function here behaves as the plain blocking code expects: fiber_current
// is null and fiber_call_on_main calls at once, so a lower layer can always call them.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace mv {

struct Fiber;

// How a fiber's wait ended.
enum class FiberWake : int32_t {
  ready = 0,      // the socket became ready (or has an error or a hang-up)
  timed_out = 1,  // the wait's time passed
  woken = 2,      // fiber_wake: something the fiber waits for may have changed
};

// What a suspended fiber waits for. sock < 0: no socket, only the time or a wake.
struct FiberWait {
  int64_t sock;
  int32_t for_write;
  uint64_t wake_at_ms;  // monotonic_ms at which the wait times out
};

// The fiber running now; null on the scheduler's (the ordinary) stack.
Fiber* fiber_current();

// Suspends the current fiber until sock is readable (writable when for_write), ms have passed, or
// fiber_wake; ms < 0 counts as 0. Must be called in a fiber.
FiberWake fiber_wait(int64_t sock, bool for_write, int32_t ms);

// How long a fiber may run before it gives way to the others, when none of its steps has to wait
// (a peer that sends faster than the request takes the bytes in, say).
constexpr uint64_t kFiberRunSliceMs = 2;

// In a fiber that has run kFiberRunSliceMs since it was resumed: a wait of no time, so that the
// scheduler runs the others and looks at their sockets first. Does nothing otherwise.
void fiber_give_way_if_due();

// Ends f's current wait early with FiberWake::woken, or makes its next wait end at once when it is
// not waiting now; null is accepted.
void fiber_wake(Fiber* f);

// Marks f cancelled for good and wakes it: every wait it makes from now on should end its step
// with mv_cancelled_error. null is accepted.
void fiber_cancel(Fiber* f);
// True when f (may be null: false) was cancelled.
bool fiber_is_cancelled(const Fiber* f);

// Runs fn(data) on the scheduler's stack when called in a fiber, and at once otherwise. The fiber
// is suspended for the length of the call; fn must not resume fibers.
void fiber_call_on_main(void (*fn)(void*), void* data);

// The scheduler's side.

// A new fiber that will run fn(data) when first resumed. mv_ok, or mv_memory_error when no stack
// could be had. The stack is not from the counting allocator: it is mapped with a guard page below
// it, so that an overflow faults instead of overwriting memory.
ErrorCode fiber_create(Fiber** out, void (*fn)(void* data), void* data, ErrorInfo* err);

// Runs f from where it stopped until it waits again (true) or its routine has returned (false).
// how is what fiber_wait returns in f; it is ignored for the first run. Calls f asks for with
// fiber_call_on_main are made in between. Must not be called in a fiber.
bool fiber_resume(Fiber* f, FiberWake how);

// What f waits for; meaningful only after fiber_resume returned true.
const FiberWait* fiber_wait_of(const Fiber* f);
// True once fiber_wake has been called for f since it last resumed.
bool fiber_is_woken(const Fiber* f);

// Frees a fiber whose routine has returned, or one never resumed; null is accepted. A fiber
// suspended in a wait must be resumed to its end first: freeing it would skip its clean-up.
void fiber_destroy(Fiber* f);

}  // namespace mv
