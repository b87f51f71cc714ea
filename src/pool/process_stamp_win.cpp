#include "pool/process_stamp_platform.h"

#include <windows.h>

namespace mv {

// Windows has no fork, so a stamp never names another process here; the contract stays the same
// so that the pool and the streamed responses need no platform test of their own.
uint32_t process_current_pid() { return static_cast<uint32_t>(GetCurrentProcessId()); }

}  // namespace mv
