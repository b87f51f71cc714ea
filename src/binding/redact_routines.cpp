// C_mv_is_secret_header, C_mv_is_secret_param, C_mv_redact_url and C_mv_redact_form: the
// library's secret rules offered to R code for display.
#include <cstring>

#include "binding/conditions.h"
#include "binding/name_vectors.h"
#include "binding/routines.h"
#include "core/buffer.h"
#include "trace/redact.h"

namespace {

// Measured in bytes after translation to UTF-8. Exactly 1048576 bytes is still processed; one more
// gives the placeholder.
constexpr uint64_t kLargestRedactedInput = UINT64_C(1048576);  // 1 MiB
constexpr uint64_t kRedactedOutputLimit = UINT64_C(2097152);   // 2 MiB

using SecretTest = bool (*)(const mv::SecretNames*, const char*, uint64_t);
using Redactor = bool (*)(const mv::SecretNames*, const char*, uint64_t, mv::ByteBuffer*);

// Gives one flag per name, with NA for NA. extra_are_headers decides which list receives the extra
// names; the other stays null, so it must agree with the test passed in.
SEXP secret_flags(SEXP names, SEXP extra, SecretTest test, bool extra_are_headers) {
  if (TYPEOF(names) != STRSXP) Rf_error("names must be a character vector");
  mv::SecretNames secrets = {nullptr, nullptr};
  const char* const* extra_names = mv::binding::read_name_vector(extra);
  if (extra_are_headers) {
    secrets.extra_headers = extra_names;
  } else {
    secrets.extra_params = extra_names;
  }
  R_xlen_t n = XLENGTH(names);
  SEXP flags = PROTECT(Rf_allocVector(LGLSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = STRING_ELT(names, i);
    if (element == NA_STRING) {
      LOGICAL(flags)[i] = NA_LOGICAL;
      continue;
    }
    // The translation may allocate R memory, which is why flags is protected during the loop.
    const char* name = Rf_translateCharUTF8(element);
    LOGICAL(flags)[i] = test(&secrets, name, std::strlen(name)) ? TRUE : FALSE;
  }
  UNPROTECT(1);
  return flags;
}

SEXP redacted_scalar() { return Rf_ScalarString(Rf_mkCharCE(mv::kRedacted, CE_UTF8)); }

// Runs under call_then_cleanup, since both calls allocate and may raise while the buffer is held.
// The int cast fits because the buffer is created with a 2 MiB limit.
SEXP buffer_as_utf8_scalar(void* data) {
  const mv::ByteBuffer* buf = static_cast<const mv::ByteBuffer*>(data);
  return Rf_ScalarString(Rf_mkCharLenCE(reinterpret_cast<const char*>(buf->data),
                                        static_cast<int>(buf->length), CE_UTF8));
}

void free_buffer(void* data) { mv::buffer_free(static_cast<mv::ByteBuffer*>(data)); }

// NA stays NA. Text that is too long, or that the redactor rejects, is replaced as a whole by the
// placeholder, so a failure does not hand back the input.
SEXP redact_scalar(SEXP x, SEXP extra, Redactor redact) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1) Rf_error("expected a single string");
  SEXP element = STRING_ELT(x, 0);
  if (element == NA_STRING) return Rf_ScalarString(NA_STRING);
  const char* text = Rf_translateCharUTF8(element);
  uint64_t len = std::strlen(text);
  if (len > kLargestRedactedInput) return redacted_scalar();
  mv::SecretNames secrets = {nullptr, mv::binding::read_name_vector(extra)};
  // Every R allocation that can fail happens before the buffer exists, or under the clean-up
  // that frees it.
  SEXP token = PROTECT(R_MakeUnwindCont());
  mv::ByteBuffer buf;
  // Starts with 32 bytes more than the input, as room for replacements that lengthen it.
  if (!mv::buffer_init(&buf, len + 32, kRedactedOutputLimit)) Rf_error("out of memory");
  if (!redact(&secrets, text, len, &buf)) {
    // Freed before redacted_scalar allocates, so an R error there cannot leak the buffer.
    mv::buffer_free(&buf);
    UNPROTECT(1);
    return redacted_scalar();
  }
  // Frees buf whether the conversion returns or raises. token must stay protected until this call
  // is over.
  SEXP result = mv::binding::call_then_cleanup(buffer_as_utf8_scalar, &buf, free_buffer, &buf, token);
  UNPROTECT(1);
  return result;
}

}  // namespace

extern "C" SEXP C_mv_is_secret_header(SEXP names, SEXP extra) {
  return secret_flags(names, extra, mv::is_secret_header, true);
}

extern "C" SEXP C_mv_is_secret_param(SEXP names, SEXP extra) {
  return secret_flags(names, extra, mv::is_secret_param, false);
}

extern "C" SEXP C_mv_redact_url(SEXP x, SEXP extra) {
  return redact_scalar(x, extra, mv::redact_url);
}

extern "C" SEXP C_mv_redact_form(SEXP x, SEXP extra) {
  return redact_scalar(x, extra, mv::redact_form);
}
