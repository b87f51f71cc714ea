#include "binding/name_vectors.h"

#include "binding/scratch.h"

namespace mv::binding {

const char* const* read_name_vector(SEXP x) {
  if (Rf_isNull(x) || (Rf_isVector(x) && XLENGTH(x) == 0)) return nullptr;
  if (TYPEOF(x) != STRSXP) Rf_error("expected a character vector");
  R_xlen_t n = XLENGTH(x);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (STRING_ELT(x, i) == NA_STRING) Rf_error("NA is not a valid name");
  }
  const char** names = reinterpret_cast<const char**>(
      scratch_alloc((static_cast<size_t>(n) + 1) * sizeof(char*)));
  for (R_xlen_t i = 0; i < n; ++i) names[i] = R_CHAR(STRING_ELT(x, i));
  names[n] = nullptr;
  return names;
}

SEXP names_vector(const char* const* names, int n) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(out, i, Rf_mkChar(names[i]));
  UNPROTECT(1);
  return out;
}

}  // namespace mv::binding
