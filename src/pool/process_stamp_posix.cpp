#include "pool/process_stamp_platform.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace mv {

namespace {

// The pool asks on every hand-out and hand-back, and getpid is a system call each time: the id is
// kept, and a forked child forgets the parent's in a fork handler before it runs anything else.
std::atomic<uint32_t> g_pid{0};

void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }

}  // namespace

uint32_t process_current_pid() {
  uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forget_pid); });
  pid = static_cast<uint32_t>(getpid());
  g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace mv
