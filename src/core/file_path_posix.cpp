#include "core/file_path.h"

#include <unistd.h>

#include <cstdio>

namespace mv {

bool path_absolute(const char* path, char* out, uint64_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  if (path == nullptr || path[0] == '\0') return false;
  int n = 0;
  if (path[0] == '/') {
    n = std::snprintf(out, static_cast<size_t>(capacity), "%s", path);
  } else {
    char cwd[kPathBytes];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    // The directory's own path never ends in "/" except for the root itself.
    const char* sep = cwd[0] != '\0' && cwd[1] == '\0' ? "" : "/";
    n = std::snprintf(out, static_cast<size_t>(capacity), "%s%s%s", cwd, sep, path);
  }
  if (n < 0 || static_cast<uint64_t>(n) >= capacity) {
    out[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace mv
