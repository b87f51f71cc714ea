// The one platform call under process stamps; process_stamp_posix.cpp and process_stamp_win.cpp
// each define it, so that the stamp logic in process_stamp.cpp is shared.
#pragma once

#include <cstdint>

namespace mv {

// The id of the calling process.
uint32_t process_current_pid();

}  // namespace mv
