#include "pool/process_stamp.h"

#include <windows.h>

namespace mv {

namespace {
// Windows has no fork, so a stamp never names another process here; the contract stays the same
// so that the pool and the streamed responses need no platform test of their own.
uint32_t current_pid() { return static_cast<uint32_t>(GetCurrentProcessId()); }
}  // namespace

void process_stamp_set(ProcessStamp* stamp) {
  if (stamp == nullptr) return;
  stamp->pid = current_pid();
  stamp->valid = 1;
}

bool process_stamp_forked(const ProcessStamp* stamp) {
  return stamp != nullptr && stamp->valid != 0 && stamp->pid != current_pid();
}

}  // namespace mv
