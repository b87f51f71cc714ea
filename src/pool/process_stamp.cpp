#include "pool/process_stamp.h"

#include <unistd.h>

namespace mv {

namespace {
uint32_t current_pid() { return static_cast<uint32_t>(getpid()); }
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
