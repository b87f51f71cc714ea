// Reading R character vectors of names (extra secret names) into borrowed C arrays.
#pragma once

#include "binding/r_api.h"

namespace mv::binding {

// The name-vector rule: NULL or a zero-length vector gives null (no names); anything but a
// character vector fails with "expected a character vector"; an NA element fails with "NA is not
// a valid name". Otherwise a null-terminated R_alloc array of the elements' bytes, unconverted,
// valid for the rest of the routine call. Raises R errors: call before acquiring library memory.
const char* const* read_name_vector(SEXP x);

// A new character vector of the n strings of names (not protected), for the names of a list.
SEXP names_vector(const char* const* names, int n);

}  // namespace mv::binding
