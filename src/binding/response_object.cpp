#include "binding/response_object.h"

#include <cstring>

#include "binding/name_vectors.h"
#include "binding/request_object.h"
#include "binding/routines.h"
#include "trace/redact.h"

namespace mv::binding {

namespace {

// Where the result list keeps its headers, and where a request keeps its secret names.
constexpr R_xlen_t kResultHeaders = 1;
constexpr R_xlen_t kRequestUrl = 0;
constexpr R_xlen_t kRequestSecretParams = 16;
constexpr R_xlen_t kRequestSecretHeaders = 17;

// The headers with the values of secret fields replaced, or headers itself when none is secret.
SEXP redacted_headers(SEXP headers, SEXP extra) {
  SEXP names = Rf_getAttrib(headers, R_NamesSymbol);
  if (TYPEOF(headers) != STRSXP || TYPEOF(names) != STRSXP) return headers;
  SecretNames secrets = {read_name_vector(extra), nullptr};
  SEXP out = headers;
  int protected_count = 0;
  for (R_xlen_t i = 0; i < XLENGTH(headers); ++i) {
    SEXP name = STRING_ELT(names, i);
    if (name == NA_STRING) continue;
    const char* text = Rf_translateCharUTF8(name);
    if (!is_secret_header(&secrets, text, std::strlen(text))) continue;
    if (out == headers) {
      out = PROTECT(Rf_duplicate(headers));
      protected_count = 1;
    }
    SET_STRING_ELT(out, i, Rf_mkCharCE(kRedacted, CE_UTF8));
  }
  UNPROTECT(protected_count);
  return out;
}

// Texts every response uses, made once for the session: a response is built for every request,
// and making them anew each time cost as much as the rest of the object.
enum Kept { kKeptHeaders, kKeptSealedClass, kKeptResponseClass, kKeptCount };
SEXP kept_text(Kept which) {
  static SEXP kept = nullptr;
  if (kept == nullptr) {
    SEXP made = PROTECT(Rf_allocVector(VECSXP, kKeptCount));
    SET_VECTOR_ELT(made, kKeptHeaders, Rf_mkString("headers"));
    SET_VECTOR_ELT(made, kKeptSealedClass, Rf_mkString("mv_sealed"));
    SET_VECTOR_ELT(made, kKeptResponseClass, Rf_mkString("mv_response"));
    R_PreserveObject(made);
    UNPROTECT(1);
    kept = made;
  }
  return VECTOR_ELT(kept, which);
}

}  // namespace

SEXP sealed_store(SEXP value) {
  SEXP env = PROTECT(R_NewEnv(R_BaseEnv, FALSE, 1));
  Rf_defineVar(Rf_install("value"), value, env);
  SEXP store = PROTECT(Rf_allocSExp(CLOSXP));
  SET_FORMALS(store, R_NilValue);
  SET_BODY(store, Rf_install("value"));
  SET_CLOENV(store, env);
  Rf_setAttrib(store, R_ClassSymbol, kept_text(kKeptSealedClass));
  UNPROTECT(2);
  return store;
}

SEXP response_object(SEXP result, SEXP req, SEXP download, SEXP attempts) {
  if (TYPEOF(result) != VECSXP) Rf_error("`result` must be a result list");
  SEXP result_names = Rf_getAttrib(result, R_NamesSymbol);
  R_xlen_t n = XLENGTH(result);
  SEXP headers = n > kResultHeaders ? VECTOR_ELT(result, kResultHeaders) : R_NilValue;
  SEXP secret_headers = list_element(req, "secret_headers", kRequestSecretHeaders);
  // The fields as received, before the visible ones are redacted.
  SEXP held = PROTECT(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(held, 0, headers);
  Rf_setAttrib(held, R_NamesSymbol, kept_text(kKeptHeaders));
  SEXP sealed = PROTECT(sealed_store(held));
  const struct {
    const char* name;
    SEXP value;
  } added[] = {
      {"request_url", list_element(req, "url", kRequestUrl)},
      {"secret_params", list_element(req, "secret_params", kRequestSecretParams)},
      {"secret_headers", secret_headers},
      {"download", download},
      {"sealed", sealed},
      {"attempts", attempts},
  };
  R_xlen_t extra = 0;
  for (const auto& a : added) extra += Rf_isNull(a.value) ? 0 : 1;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n + extra));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n + extra));
  for (R_xlen_t i = 0; i < n; ++i) {
    SET_VECTOR_ELT(out, i, VECTOR_ELT(result, i));
    SET_STRING_ELT(names, i, TYPEOF(result_names) == STRSXP ? STRING_ELT(result_names, i)
                                                            : R_BlankString);
  }
  R_xlen_t at = n;
  for (const auto& a : added) {
    if (Rf_isNull(a.value)) continue;
    SET_VECTOR_ELT(out, at, a.value);
    SET_STRING_ELT(names, at, Rf_mkChar(a.name));
    ++at;
  }
  if (Rf_xlength(headers) > 0) {
    SET_VECTOR_ELT(out, kResultHeaders, redacted_headers(headers, secret_headers));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  Rf_setAttrib(out, R_ClassSymbol, kept_text(kKeptResponseClass));
  UNPROTECT(4);
  return out;
}

}  // namespace mv::binding

extern "C" SEXP C_mv_seal(SEXP value) { return mv::binding::sealed_store(value); }

extern "C" SEXP C_mv_as_response(SEXP result, SEXP req, SEXP download, SEXP attempts) {
  return mv::binding::response_object(result, req, download, attempts);
}
