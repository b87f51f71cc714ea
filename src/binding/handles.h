// External pointer handles: pools (tag mv_pool), streams (tag mv_stream) and cookie jars (tag
// mv_cookie_jar).
#pragma once

#include "binding/r_api.h"

namespace mv::binding {

// Installs the tag symbols; called once at load.
void handles_init();

SEXP pool_tag();
SEXP stream_tag();
SEXP cookie_jar_tag();

// The handle rule: an external pointer whose tag is the given symbol (by identity) and whose
// address is not null. Anything else is "not usable".
bool handle_is_usable(SEXP x, SEXP tag);
// The address of a usable handle, or null.
void* handle_address(SEXP x, SEXP tag);

}  // namespace mv::binding
