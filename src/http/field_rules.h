// Byte-level rules for HTTP field names and values (RFC 7230 section 3.2) and UTF-8
// well-formedness. Pure functions: no allocation, no state. The case-insensitive comparison that
// field names use is core/ascii.h.
#pragma once

#include <cstdint>

#include "core/ascii.h"

namespace mv {

// True when the bytes are a non-empty RFC 7230 token (every byte a tchar).
bool is_token(const uint8_t* bytes, uint64_t len);
// True when no byte is a control other than HTAB and none is 0x7F; the empty value passes.
// A null pointer is allowed only with len 0.
bool is_field_value(const uint8_t* bytes, uint64_t len);
// True when the bytes are strictly well-formed UTF-8 (no overlongs, surrogates, or values past
// U+10FFFF, nothing cut short). A null pointer is allowed only with len 0.
bool is_utf8(const uint8_t* bytes, uint64_t len);
// Moves *bytes past leading spaces and tabs and shortens *len past trailing ones.
void trim_ows(const uint8_t** bytes, uint64_t* len);
// True and the value when the input is one or more decimal digits that fit in 64 bits.
bool parse_decimal(const uint8_t* bytes, uint64_t len, uint64_t* out);

}  // namespace mv
