#include "binding/body_vector.h"

#include <R_ext/Altrep.h>

#include "binding/routines.h"
#include "core/alloc.h"

namespace mv::binding {

namespace {

R_altrep_class_t body_class;

// Only R's thread takes, frees and reclaims bodies, so plain counters suffice.
struct BodyMemory {
  uint64_t outstanding_bytes;  // capacity of the buffers held by vectors not yet collected
  uint64_t live_mark_bytes;    // lowest outstanding since the last collection made here
  uint64_t collections;        // collections made by body_vector_reclaim
};
BodyMemory body_memory = {0, 0, 0};

uint64_t reclaim_threshold() {
  uint64_t grown = body_memory.live_mark_bytes + body_memory.live_mark_bytes / 2;
  return grown > kBodyReclaimFloorBytes ? grown : kBodyReclaimFloorBytes;
}

// data1 is an external pointer to the bytes (its finalizer frees them), whose tag holds the
// buffer's capacity for the accounting; data2 the length as a double, exact for every length a
// raw vector can have.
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
    uint64_t capacity = static_cast<uint64_t>(REAL(R_ExternalPtrTag(ptr))[0]);
    body_memory.outstanding_bytes -= capacity;
    // A collection R made for its own reasons shows what is still live as well as ours does.
    if (body_memory.outstanding_bytes < body_memory.live_mark_bytes) {
      body_memory.live_mark_bytes = body_memory.outstanding_bytes;
    }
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
  SEXP capacity = PROTECT(Rf_ScalarReal(static_cast<double>(buf->capacity)));
  SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, capacity, R_NilValue));
  R_RegisterCFinalizerEx(ptr, free_body, TRUE);
  // From here on nothing allocates until the vector exists, so the storage moves in one step.
  // Slack beyond the length is kept: giving it back would mean a reallocation, perhaps a copy.
  R_SetExternalPtrAddr(ptr, buf->data);
  body_memory.outstanding_bytes += buf->capacity;
  buf->data = nullptr;
  buf->length = 0;
  buf->capacity = 0;
  SEXP out = R_new_altrep(body_class, ptr, length);
  UNPROTECT(3);
  return out;
}

// A collection of the youngest generation, as gc(full = FALSE) makes: a full one costs tens of
// milliseconds in an ordinary session, this one well under one, and the bodies a loop let go of
// since the last collection are young. R offers no entry point for it but gc() itself.
void collect_young() {
  static SEXP call = nullptr;
  if (call == nullptr) {
    SEXP no = PROTECT(Rf_ScalarLogical(FALSE));
    call = Rf_lang4(Rf_install("gc"), no, no, no);
    R_PreserveObject(call);
    UNPROTECT(1);
  }
  int failed = 0;
  (void)R_tryEvalSilent(call, R_BaseNamespace, &failed);
}

void body_vector_reclaim() {
  if (body_memory.outstanding_bytes < reclaim_threshold()) return;
  collect_young();
  body_memory.collections += 1;
  // Bodies that outlived an earlier collection (the one a caller held then) are old: only a full
  // collection reaches them. What a young one leaves may be old garbage, so only what survives a
  // full one counts as live.
  if (body_memory.outstanding_bytes < reclaim_threshold()) return;
  R_gc();
  // What survived is live: the next collection waits until the held bytes have grown past it.
  body_memory.live_mark_bytes = body_memory.outstanding_bytes;
}

}  // namespace mv::binding

extern "C" SEXP C_mv_body_memory(void) {
  using mv::binding::body_memory;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  REAL(out)[0] = static_cast<double>(body_memory.outstanding_bytes);
  REAL(out)[1] = static_cast<double>(mv::binding::reclaim_threshold());
  REAL(out)[2] = static_cast<double>(body_memory.collections);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("outstanding_bytes"));
  SET_STRING_ELT(names, 1, Rf_mkChar("threshold_bytes"));
  SET_STRING_ELT(names, 2, Rf_mkChar("collections"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}
