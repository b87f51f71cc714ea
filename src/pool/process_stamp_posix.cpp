/*
 * Narrows getpid's signed result to the unsigned form that stamps store and compare.
 */
#include "pool/process_stamp_platform.h"

#include <unistd.h>

namespace mv {

uint32_t process_current_pid() { return static_cast<uint32_t>(getpid()); }

}  // namespace mv
