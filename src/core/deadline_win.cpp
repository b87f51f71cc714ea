#include "core/deadline.h"

#include <windows.h>

namespace mv {

// GetTickCount64 counts milliseconds since start-up and never wraps in practice (it is 64-bit);
// its resolution is the system timer's, usually 10 to 16 ms, which every wait already tolerates.
uint64_t monotonic_ms() { return static_cast<uint64_t>(GetTickCount64()); }

void sleep_ms(int32_t ms) {
  if (ms <= 0) return;
  Sleep(static_cast<DWORD>(ms));
}

}  // namespace mv
