#include "binding/body_vector.h"

#include <R_ext/Altrep.h>

#include "core/alloc.h"

namespace mv::binding {

namespace {

R_altrep_class_t body_class;

// data1 is an external pointer to the bytes (its finalizer frees them); data2 the length as a
// double, exact for every length a raw vector can have.
void* body_data(SEXP x) { return R_ExternalPtrAddr(R_altrep_data1(x)); }

R_xlen_t body_length(SEXP x) { return static_cast<R_xlen_t>(REAL(R_altrep_data2(x))[0]); }

// R may write through the pointer (x[i] <- ...) only on a vector nothing else refers to, so
// handing out the one buffer for writing is as safe as for an ordinary vector.
void* body_dataptr(SEXP x, Rboolean) { return body_data(x); }

const void* body_dataptr_or_null(SEXP x) { return body_data(x); }

Rboolean body_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" morvel response body (%.0f bytes)\n", static_cast<double>(body_length(x)));
  return TRUE;
}

void free_body(SEXP ptr) {
  void* data = R_ExternalPtrAddr(ptr);
  if (data != nullptr) {
    counted_free(data);
    R_ClearExternalPtr(ptr);
  }
}

}  // namespace

void body_vector_init(DllInfo* dll) {
  body_class = R_make_altraw_class("morvel_body", "morvel", dll);
  R_set_altrep_Length_method(body_class, body_length);
  R_set_altrep_Inspect_method(body_class, body_inspect);
  R_set_altvec_Dataptr_method(body_class, body_dataptr);
  R_set_altvec_Dataptr_or_null_method(body_class, body_dataptr_or_null);
  // No serialization or duplication methods: R then writes and copies the bytes as those of an
  // ordinary raw vector, so saved bodies read back without this package.
}

SEXP body_vector_take(ByteBuffer* buf) {
  if (buf->length == 0) return Rf_allocVector(RAWSXP, 0);
  SEXP length = PROTECT(Rf_ScalarReal(static_cast<double>(buf->length)));
  SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(ptr, free_body, TRUE);
  // From here on nothing allocates until the vector exists, so the storage moves in one step.
  // Slack beyond the length is kept: giving it back would mean a reallocation, perhaps a copy.
  R_SetExternalPtrAddr(ptr, buf->data);
  buf->data = nullptr;
  buf->length = 0;
  buf->capacity = 0;
  SEXP out = R_new_altrep(body_class, ptr, length);
  UNPROTECT(2);
  return out;
}

}  // namespace mv::binding
