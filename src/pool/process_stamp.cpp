/*
 * Compares a stored process id with the current one; a record without a stored id never counts as
 * forked.
 */
#include "pool/process_stamp.h"

#include "pool/process_stamp_platform.h"

namespace mv {

void process_stamp_set(ProcessStamp* stamp) {
  if (stamp == nullptr) return;
  stamp->pid = process_current_pid();
  stamp->valid = 1;
}

bool process_stamp_forked(const ProcessStamp* stamp) {
  return stamp != nullptr && stamp->valid != 0 && stamp->pid != process_current_pid();
}

}  // namespace mv
