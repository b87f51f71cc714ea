// The host's TLS option list (the tls argument of C_mv_perform and C_mv_tls_check) read into a
// TlsOptions record.
#pragma once

#include "binding/r_api.h"
#include "tls/options.h"

namespace mv::binding {

// Starts *out from the TlsOptions defaults and, when tls is a list (Rf_isVectorList), applies its
// named elements in order: "ca_file" and "ca_extra" (character, length 1; paths in the native
// encoding; ca_file also sets trust_source 1), "pins" (character, length >= 1; UTF-8, an R_alloc
// array), "revocation" (TRUE gives 1, anything else 0), "resume" (FALSE gives 0, anything else
// keeps 1) and "min_version" (kept only when it is 12 or 13). A list without names, NULL elements, other names and other shapes are ignored; a later
// element overrides an earlier one of the same name; NA strings read as "NA". Returns whether tls
// was a list. Every string and the pin array are R memory that lives until the calling routine
// returns. Raises only what R's own conversions raise.
bool read_tls_option_list(SEXP tls, TlsOptions* out);

}  // namespace mv::binding
