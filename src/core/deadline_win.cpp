#include "core/deadline.h"

#include <windows.h>

namespace mv {

// GetTickCount64 counts milliseconds since start-up and never wraps in practice (it is 64-bit);
// its resolution is the system timer's, usually 10 to 16 ms, which every wait already tolerates.
uint64_t monotonic_ms() { return static_cast<uint64_t>(GetTickCount64()); }

// The tick count is too coarse for timings, so they come from the performance counter, whose
// frequency is fixed at boot. Whole seconds and the remainder are scaled apart so that the product
// cannot overflow however long the machine has been up.
uint64_t monotonic_us() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? static_cast<uint64_t>(f.QuadPart) : 1u;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

void sleep_ms(int32_t ms) {
  if (ms <= 0) return;
  Sleep(static_cast<DWORD>(ms));
}

}  // namespace mv
