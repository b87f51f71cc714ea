#include "binding/tls_option_list.h"

#include <cstring>

#include "binding/scratch.h"
#include "core/file_path.h"

namespace mv::binding {

namespace {

bool is_single_string(SEXP x) { return TYPEOF(x) == STRSXP && XLENGTH(x) == 1; }

// Paths stay in the native encoding: file names on this platform are bytes, and a UTF-8 rewrite
// would name a different file in a non-UTF-8 locale.
const char* native_text(SEXP element) {
  return element == NA_STRING ? "NA" : scratch_native(element);
}

// A CA path as the request starts: a relative one names the file in the current directory of
// this moment, for the pool's key and the trust contexts alike, whatever the directory is when
// they are used. A path that cannot be made absolute stays as given.
const char* native_path(SEXP element) {
  const char* given = native_text(element);
  char* absolute = static_cast<char*>(scratch_alloc(kPathBytes));
  return path_absolute(given, absolute, kPathBytes) ? absolute : given;
}

const char* utf8_text(SEXP element) {
  return element == NA_STRING ? "NA" : scratch_utf8(element);
}

void read_pins(SEXP value, TlsOptions* out) {
  R_xlen_t n = XLENGTH(value);
  const char** pins =
      reinterpret_cast<const char**>(scratch_alloc(static_cast<size_t>(n) * sizeof(char*)));
  for (R_xlen_t i = 0; i < n; ++i) pins[i] = utf8_text(STRING_ELT(value, i));
  out->pins = pins;
  out->pin_count = static_cast<uint64_t>(n);
}

}  // namespace

bool read_tls_option_list(SEXP tls, TlsOptions* out) {
  tls_options_init(out);
  if (Rf_isNull(tls) || !Rf_isVectorList(tls)) return false;
  SEXP names = Rf_getAttrib(tls, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return true;
  R_xlen_t n = XLENGTH(tls);
  for (R_xlen_t i = 0; i < n && i < XLENGTH(names); ++i) {
    SEXP value = VECTOR_ELT(tls, i);
    if (Rf_isNull(value)) continue;
    const char* name = utf8_text(STRING_ELT(names, i));
    if (std::strcmp(name, "ca_file") == 0) {
      if (!is_single_string(value)) continue;
      out->ca_file = native_path(STRING_ELT(value, 0));
      out->trust_source = 1;
    } else if (std::strcmp(name, "ca_extra") == 0) {
      if (!is_single_string(value)) continue;
      out->ca_extra = native_path(STRING_ELT(value, 0));
    } else if (std::strcmp(name, "pins") == 0) {
      if (TYPEOF(value) != STRSXP || XLENGTH(value) < 1) continue;
      read_pins(value, out);
    } else if (std::strcmp(name, "revocation") == 0) {
      out->revocation = Rf_asLogical(value) == TRUE ? 1 : 0;
    } else if (std::strcmp(name, "client_cert") == 0) {
      if (!is_single_string(value)) continue;
      out->client_cert = native_path(STRING_ELT(value, 0));
    } else if (std::strcmp(name, "client_key") == 0) {
      if (!is_single_string(value)) continue;
      out->client_key = native_path(STRING_ELT(value, 0));
    } else if (std::strcmp(name, "key_password") == 0) {
      if (!is_single_string(value)) continue;
      out->key_password = utf8_text(STRING_ELT(value, 0));
    } else if (std::strcmp(name, "resume") == 0) {
      out->resume = Rf_asLogical(value) == FALSE ? 0 : 1;
    } else if (std::strcmp(name, "min_version") == 0) {
      int version = Rf_asInteger(value);
      if (version == 12 || version == 13) out->min_version = version;
    }
  }
  return true;
}

}  // namespace mv::binding
