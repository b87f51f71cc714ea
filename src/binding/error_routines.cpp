// C_mv_error_codes, C_mv_code_retryable and C_mv_condition_classes: the error-code table as R
// sees it.
#include "binding/routines.h"
#include "core/error.h"

namespace {

// Doubles fail here even when whole: 3L passes, 3 does not. NA_integer_ does pass, as the smallest
// int, so the callers' lookups receive it.
int32_t single_integer(SEXP code) {
  if (!Rf_isInteger(code) || XLENGTH(code) != 1) Rf_error("code must be a single integer");
  return INTEGER(code)[0];
}

}  // namespace

// Codes run from 0 without gaps, so each value equals its C index; from R, code 0 is element 1.
extern "C" SEXP C_mv_error_codes(void) {
  SEXP codes = PROTECT(Rf_allocVector(INTSXP, mv::kPublicCodeCount));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, mv::kPublicCodeCount));
  for (int32_t code = 0; code < mv::kPublicCodeCount; ++code) {
    INTEGER(codes)[code] = code;
    SET_STRING_ELT(names, code, Rf_mkChar(mv::error_code_name(static_cast<uint32_t>(code))));
  }
  Rf_setAttrib(codes, R_NamesSymbol, names);
  UNPROTECT(2);
  return codes;
}

extern "C" SEXP C_mv_code_retryable(SEXP code) {
  int32_t value = single_integer(code);
  return Rf_ScalarLogical(mv::error_is_retryable(static_cast<uint32_t>(value)) ? TRUE : FALSE);
}

extern "C" SEXP C_mv_condition_classes(SEXP code) {
  int32_t value = single_integer(code);
  const char* chain[5];
  int n = mv::error_class_chain(value, chain, 5);
  if (n == 0) Rf_error("unknown morvel error code: %d", value);
  // The two extra places hold the classes every R error condition ends with: a chain of 3 gives 5
  // strings, "error" at index 3 and "condition" at 4.
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, n + 2));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(classes, i, Rf_mkChar(chain[i]));
  SET_STRING_ELT(classes, n, Rf_mkChar("error"));
  SET_STRING_ELT(classes, n + 1, Rf_mkChar("condition"));
  UNPROTECT(1);
  return classes;
}
