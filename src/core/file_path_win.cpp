#include "core/file_path.h"

#include <windows.h>

namespace mv {

bool path_absolute(const char* path, char* out, uint64_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  if (path == nullptr || path[0] == '\0' || capacity > 0x7fffffffu) return false;
  // GetFullPathNameA takes drive-relative and UNC forms into account, in the process's code page
  // like the paths the library is given.
  DWORD n = GetFullPathNameA(path, static_cast<DWORD>(capacity), out, nullptr);
  if (n == 0 || n >= capacity) {
    out[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace mv
