#include "core/fiber_platform.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define MV_FIBER_ASAN 1
#endif

namespace mv {

// Enough for the deepest request path (a TLS handshake under a proxy tunnel, with the 16 KiB read
// buffers of the HTTP/2 pump on the stack) several times over; pages are only committed as used.
constexpr size_t kFiberStackBytes = 512 * 1024;
// Freed contexts kept for the next exchanges, so that a batch does not map a stack per request.
constexpr int kSpareContexts = 16;

struct FiberContext {
  ucontext_t self;
  ucontext_t caller;
  void* mapping;        // the guard page, then the stack
  size_t mapping_bytes;
  void (*entry)();
#ifdef MV_FIBER_ASAN
  void* fake_stack;          // ASan's record of the stack being left
  const void* caller_bottom; // the scheduler's stack, learnt at the first switch into the fiber
  size_t caller_size;
#endif
};

namespace {

thread_local FiberContext* g_spare[kSpareContexts];
thread_local int g_spare_count = 0;
// makecontext passes only ints, so a context learns who it is from the enter that starts it.
thread_local FiberContext* g_starting = nullptr;

void context_start() {
  FiberContext* c = g_starting;
#ifdef MV_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &c->caller_bottom, &c->caller_size);
#endif
  c->entry();
}

// Prepares c to run its entry from the top of its stack.
bool context_reset(FiberContext* c) {
  if (getcontext(&c->self) != 0) return false;
  long page = sysconf(_SC_PAGESIZE);
  c->self.uc_stack.ss_sp = static_cast<uint8_t*>(c->mapping) + page;
  c->self.uc_stack.ss_size = c->mapping_bytes - static_cast<size_t>(page);
  c->self.uc_link = nullptr;
  makecontext(&c->self, context_start, 0);
  return true;
}

}  // namespace

FiberContext* fiber_context_create(void (*entry)()) {
  FiberContext* c = nullptr;
  if (g_spare_count > 0) {
    c = g_spare[--g_spare_count];
  } else {
    c = static_cast<FiberContext*>(std::calloc(1, sizeof(FiberContext)));
    if (c == nullptr) return nullptr;
    long page = sysconf(_SC_PAGESIZE);
    c->mapping_bytes = kFiberStackBytes + static_cast<size_t>(page);
    c->mapping = mmap(nullptr, c->mapping_bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (c->mapping == MAP_FAILED || mprotect(c->mapping, static_cast<size_t>(page), PROT_NONE) != 0) {
      if (c->mapping != MAP_FAILED) munmap(c->mapping, c->mapping_bytes);
      std::free(c);
      return nullptr;
    }
  }
  c->entry = entry;
  if (!context_reset(c)) {
    munmap(c->mapping, c->mapping_bytes);
    std::free(c);
    return nullptr;
  }
  return c;
}

void fiber_context_enter(FiberContext* c) {
  g_starting = c;
#ifdef MV_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, c->self.uc_stack.ss_sp, c->self.uc_stack.ss_size);
  swapcontext(&c->caller, &c->self);
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
  swapcontext(&c->caller, &c->self);
#endif
}

void fiber_context_leave(FiberContext* c, bool finished) {
#ifdef MV_FIBER_ASAN
  // A finished fiber's stack is never returned to, so ASan may forget its fake frames.
  __sanitizer_start_switch_fiber(finished ? nullptr : &c->fake_stack, c->caller_bottom,
                                 c->caller_size);
  swapcontext(&c->self, &c->caller);
  __sanitizer_finish_switch_fiber(c->fake_stack, &c->caller_bottom, &c->caller_size);
#else
  (void)finished;
  swapcontext(&c->self, &c->caller);
#endif
}

void fiber_context_free(FiberContext* c) {
  if (c == nullptr) return;
  if (g_spare_count < kSpareContexts) {
    g_spare[g_spare_count++] = c;
    return;
  }
  munmap(c->mapping, c->mapping_bytes);
  std::free(c);
}

}  // namespace mv
