// ASCII case-insensitive comparison, for the protocol names every layer matches (schemes, host
// names, header and parameter names). Only A-Z fold; bytes past ASCII compare as they are.
#pragma once

#include <cstdint>

namespace mv {

// Three-way comparison after folding A-Z: a shorter input sorts first; callers test for 0.
int ascii_casecmp_n(const char* a, uint64_t a_len, const char* b, uint64_t b_len);
// As above on NUL-terminated texts; a null text sorts before every text and equals only null.
int ascii_casecmp(const char* a, const char* b);

}  // namespace mv
