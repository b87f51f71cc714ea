// The process that owns a record, so that a forked child can tell that it inherited connections
// (their sockets are shared with the parent and must not be used or closed in order by the child).
#pragma once

#include <cstdint>

namespace mv {

// The process a record belongs to.
struct ProcessStamp {
  uint32_t pid;   // the process id recorded by process_stamp_set
  int32_t valid;  // 1 once a pid has been recorded
};

// Records the current process id; null is accepted.
void process_stamp_set(ProcessStamp* stamp);
// True when the stamp is valid and names another process than the current one (we are a forked
// child of its owner); false for null or a stamp never set.
bool process_stamp_forked(const ProcessStamp* stamp);

}  // namespace mv
