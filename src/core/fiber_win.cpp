#include "core/fiber_platform.h"

#include <windows.h>

#include <cstdlib>

namespace mv {

constexpr SIZE_T kFiberStackBytes = 512 * 1024;

struct FiberContext {
  LPVOID self;
  LPVOID caller;
  void (*entry)();
};

namespace {

void CALLBACK context_start(LPVOID arg) {
  static_cast<FiberContext*>(arg)->entry();
}

// The scheduler's thread must itself be a fiber to switch to one; it is converted once and stays
// so, since the host may have made it a fiber already.
LPVOID scheduler_fiber() {
  if (IsThreadAFiber()) return GetCurrentFiber();
  return ConvertThreadToFiber(nullptr);
}

}  // namespace

FiberContext* fiber_context_create(void (*entry)()) {
  if (scheduler_fiber() == nullptr) return nullptr;
  auto* c = static_cast<FiberContext*>(std::calloc(1, sizeof(FiberContext)));
  if (c == nullptr) return nullptr;
  c->entry = entry;
  c->self = CreateFiber(kFiberStackBytes, context_start, c);
  if (c->self == nullptr) {
    std::free(c);
    return nullptr;
  }
  return c;
}

void fiber_context_enter(FiberContext* c) {
  c->caller = scheduler_fiber();
  if (c->caller != nullptr) SwitchToFiber(c->self);
}

void fiber_context_leave(FiberContext* c, bool) { SwitchToFiber(c->caller); }

void fiber_context_free(FiberContext* c) {
  if (c == nullptr) return;
  DeleteFiber(c->self);
  std::free(c);
}

}  // namespace mv
