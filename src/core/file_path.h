// File paths as the process sees them now: a relative path means one file today and another after
// the current directory changes, so whatever is kept past the moment a path is given (a cache, a
// pooled connection's key) keeps the absolute form.
#pragma once

#include <cstdint>

namespace mv {

// The most bytes an absolute path may take here, its terminator included.
constexpr uint64_t kPathBytes = 4096;

// Writes path made absolute against the current directory (unchanged when it already is) into
// out. False, with out emptied, when path is null or empty, the current directory cannot be
// read, or the result needs more than capacity bytes.
bool path_absolute(const char* path, char* out, uint64_t capacity);

}  // namespace mv
