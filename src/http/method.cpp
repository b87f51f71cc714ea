#include "http/method.h"

#include <cstring>

namespace mv {

const char* const kIdempotentMethods[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
const uint64_t kIdempotentMethodCount = sizeof kIdempotentMethods / sizeof kIdempotentMethods[0];

bool method_is_idempotent(const char* method) {
  if (method == nullptr) return true;
  for (uint64_t i = 0; i < kIdempotentMethodCount; ++i) {
    if (std::strcmp(method, kIdempotentMethods[i]) == 0) return true;
  }
  return false;
}

}  // namespace mv
