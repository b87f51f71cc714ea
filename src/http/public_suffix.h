// Which domains are public suffixes: names under which unrelated parties register their own
// (com, co.uk, github.io). A cookie may never be scoped to one, or every site below it would
// share it (RFC 6265 section 5.3, step 5).
#pragma once

#include <cstdint>

namespace mv {

// True when domain (lower case, no leading or trailing dot, len bytes) is a public suffix. Built
// with libpsl (MV_HAVE_PSL), by the whole Public Suffix List as libpsl has it (the newer of its
// built-in copy and the system's file, with the list's implicit "*" rule). Otherwise, or when
// libpsl has no list: a single label (the implicit rule, which covers every top-level domain), or
// a name in the embedded list of the suffixes below the top level that are in common use.
bool public_suffix_is(const char* domain, uint64_t len);

}  // namespace mv
