// C_mv_idempotent_methods: the library's list of idempotent methods, so that the R layer's retry
// policy and the engine's stale-connection retry agree on which requests may be sent again.
#include "binding/routines.h"
#include "http/method.h"

extern "C" SEXP C_mv_idempotent_methods(void) {
  R_xlen_t n = static_cast<R_xlen_t>(mv::kIdempotentMethodCount);
  SEXP methods = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(methods, i, Rf_mkChar(mv::kIdempotentMethods[i]));
  UNPROTECT(1);
  return methods;
}
