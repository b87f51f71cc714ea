// C_mv_cookie_jar_new, C_mv_cookie_jar_valid and C_mv_cookie_jar_list: cookie jars behind
// handles tagged mv_cookie_jar. The handle owns its CookieStore; requests borrow it for the
// length of a perform, and the request object that names the jar keeps the handle alive.
#include <cstring>

#include "binding/conditions.h"
#include "binding/handles.h"
#include "binding/name_vectors.h"
#include "binding/routines.h"
#include "core/error.h"
#include "engine/cookie_store.h"

namespace {

constexpr int kColumnCount = 8;
const char* const kColumnNames[kColumnCount] = {
    "domain", "host_only", "path", "secure", "http_only", "expires", "name", "value",
};

void cookie_jar_finalizer(SEXP handle) {
  auto* store = static_cast<mv::CookieStore*>(R_ExternalPtrAddr(handle));
  if (store == nullptr) return;
  R_ClearExternalPtr(handle);
  mv::cookie_store_free(store);
}

mv::CookieStore* store_of(SEXP handle) {
  return static_cast<mv::CookieStore*>(
      mv::binding::handle_address(handle, mv::binding::cookie_jar_tag()));
}

SEXP utf8(const char* s) { return Rf_mkCharCE(s, CE_UTF8); }

}  // namespace

extern "C" SEXP C_mv_cookie_jar_new(SEXP path) {
  const char* native = nullptr;
  if (!Rf_isNull(path)) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING) {
      Rf_error("path must be NULL or a single non-NA string");
    }
    native = Rf_translateChar(STRING_ELT(path, 0));
  }
  // Made, with its finalizer, before the store exists, so that no R allocation failure can leak it.
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, mv::binding::cookie_jar_tag(), R_NilValue));
  R_RegisterCFinalizerEx(handle, cookie_jar_finalizer, TRUE);
  mv::CookieStore* store = nullptr;
  mv::ErrorInfo err;
  mv::error_clear(&err);
  // Lines that are not cookies are skipped quietly, as curl skips them.
  if (mv::cookie_store_open(&store, native, mv::cookie_store_now(), nullptr, &err) != mv::mv_ok) {
    UNPROTECT(1);
    mv::binding::raise_request_error(&err, nullptr);
  }
  R_SetExternalPtrAddr(handle, store);
  UNPROTECT(1);
  return handle;
}

extern "C" SEXP C_mv_cookie_jar_valid(SEXP handle) {
  return Rf_ScalarLogical(store_of(handle) != nullptr ? TRUE : FALSE);
}

extern "C" SEXP C_mv_cookie_jar_list(SEXP handle) {
  mv::CookieStore* store = store_of(handle);
  if (store == nullptr) Rf_error("the cookie jar is no longer usable");
  mv::CookieJar* jar = &store->jar;
  mv::cookie_jar_purge(jar, mv::cookie_store_now());
  R_xlen_t n = static_cast<R_xlen_t>(jar->count);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, kColumnCount));
  Rf_setAttrib(out, R_NamesSymbol, mv::binding::names_vector(kColumnNames, kColumnCount));
  const SEXPTYPE types[kColumnCount] = {STRSXP, LGLSXP, STRSXP, LGLSXP,
                                        LGLSXP, REALSXP, STRSXP, STRSXP};
  for (int i = 0; i < kColumnCount; ++i) SET_VECTOR_ELT(out, i, Rf_allocVector(types[i], n));
  // No R allocation below can run the jar's finalizer: the handle is the caller's argument.
  for (R_xlen_t i = 0; i < n; ++i) {
    const mv::Cookie& c = jar->cookies[i];
    SET_STRING_ELT(VECTOR_ELT(out, 0), i, utf8(c.domain));
    LOGICAL(VECTOR_ELT(out, 1))[i] = c.host_only ? TRUE : FALSE;
    SET_STRING_ELT(VECTOR_ELT(out, 2), i, utf8(c.path));
    LOGICAL(VECTOR_ELT(out, 3))[i] = c.secure ? TRUE : FALSE;
    LOGICAL(VECTOR_ELT(out, 4))[i] = c.http_only ? TRUE : FALSE;
    REAL(VECTOR_ELT(out, 5))[i] = c.persistent ? static_cast<double>(c.expires) : NA_REAL;
    SET_STRING_ELT(VECTOR_ELT(out, 6), i, utf8(c.name));
    SET_STRING_ELT(VECTOR_ELT(out, 7), i, utf8(c.value));
  }
  UNPROTECT(1);
  return out;
}
