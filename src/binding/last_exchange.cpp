#include "binding/last_exchange.h"

#include "binding/routines.h"

namespace mv::binding {

namespace {

enum LastSlot { kLastRequest, kLastResponse, kLastCount };

// A list preserved for the session; its elements are replaced, so what it held before is left to
// the collector.
SEXP last_slots() {
  static SEXP slots = nullptr;
  if (slots == nullptr) {
    SEXP made = PROTECT(Rf_allocVector(VECSXP, kLastCount));
    R_PreserveObject(made);
    UNPROTECT(1);
    slots = made;
  }
  return slots;
}

}  // namespace

void last_exchange_begin(SEXP req) {
  SEXP slots = last_slots();
  SET_VECTOR_ELT(slots, kLastRequest, req);
  SET_VECTOR_ELT(slots, kLastResponse, R_NilValue);
}

void last_exchange_end(SEXP resp) { SET_VECTOR_ELT(last_slots(), kLastResponse, resp); }

}  // namespace mv::binding

using namespace mv::binding;

extern "C" SEXP C_mv_last_exchange(SEXP which) {
  if (TYPEOF(which) != INTSXP || XLENGTH(which) != 1 || INTEGER(which)[0] < 0 ||
      INTEGER(which)[0] >= kLastCount) {
    Rf_error("`which` must be 0 (the request) or 1 (the response)");
  }
  return VECTOR_ELT(last_slots(), INTEGER(which)[0]);
}

extern "C" SEXP C_mv_last_exchange_begin(SEXP req) {
  last_exchange_begin(req);
  return R_NilValue;
}

extern "C" SEXP C_mv_last_exchange_end(SEXP resp) {
  last_exchange_end(resp);
  return R_NilValue;
}
