// The platform's part of fibers (core/fiber.h): a stack and a saved context, and the two switches
// between the scheduler's stack and a fiber's. fiber_posix.cpp builds them on ucontext with mapped
// stacks, fiber_win.cpp on the system's fibers.
#pragma once

namespace mv {

struct FiberContext;

// A context that will run entry() on its own stack when first entered; null when no stack could
// be had. entry must never return: its last act is fiber_context_leave.
FiberContext* fiber_context_create(void (*entry)());
// From the scheduler's stack into c, until c leaves.
void fiber_context_enter(FiberContext* c);
// From c, running now, back to the scheduler's stack at the point where c was entered.
void fiber_context_leave(FiberContext* c, bool finished);
void fiber_context_free(FiberContext* c);

}  // namespace mv
