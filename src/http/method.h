// Request methods: which ones may be sent again after a failure (RFC 9110 section 9.2.2). The one
// list the engine's stale retry and the R layer's retry policy both read.
#pragma once

#include <cstdint>

namespace mv {

// The idempotent methods, in RFC 9110 order. Method names are case-sensitive (section 9.1), so
// "get" is not GET.
extern const char* const kIdempotentMethods[];
extern const uint64_t kIdempotentMethodCount;

// True when the method is in kIdempotentMethods; a null method is GET.
bool method_is_idempotent(const char* method);

}  // namespace mv
