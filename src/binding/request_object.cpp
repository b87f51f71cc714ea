#include "binding/request_object.h"

#include <cmath>
#include <cstring>

#include "binding/request_fields.h"
#include "core/ascii.h"

namespace mv::binding {

namespace {

// Where mv_request() puts each field; a field added later by a builder sits at the end, and is
// found by the scan.
namespace at {
enum : R_xlen_t {
  url,
  method,
  headers,
  body,
  body_type,
  body_kind,
  body_source,
  timeout,
  redirects,
  verify,
  body_limit,
  user_agent,
  decompress,
  proxy,
  tls,
  http_version,
  secret_params,
  secret_headers,
  trace,
  pool,
  error_on_status,
  retry,
  sealed,
  end,
};
}  // namespace at

// What the sealed store of a request holds (url, headers, proxy, body as sent), or null for an
// object made without one.
SEXP sealed_value(SEXP req) {
  SEXP store = list_element(req, "sealed", at::sealed);
  if (TYPEOF(store) != CLOSXP) return nullptr;
  SEXP value = Rf_findVarInFrame(CLOENV(store), Rf_install("value"));
  if (TYPEOF(value) == PROMSXP) value = Rf_eval(value, CLOENV(store));
  return TYPEOF(value) == VECSXP ? value : nullptr;
}

bool is_number(SEXP x) {
  return (TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) && XLENGTH(x) == 1;
}

// Seconds as whole milliseconds, rounded as R rounds (half to even); an int the library reads as
// "none" when the value is past what an int holds.
int milliseconds_of(double seconds) {
  double ms = std::nearbyint(seconds * 1000.0);
  if (std::isnan(ms) || ms > 2147483647.0 || ms < -2147483647.0) return NA_INTEGER;
  return static_cast<int>(ms);
}

double seconds_of(SEXP x) { return TYPEOF(x) == INTSXP ? INTEGER(x)[0] : REAL(x)[0]; }

// The total time: none when it is not set or infinite.
SEXP total_ms_of(SEXP x) {
  if (Rf_isNull(x)) return Rf_ScalarInteger(0);
  if (!is_number(x)) return x;
  double seconds = seconds_of(x);
  if (std::isinf(seconds) || (TYPEOF(x) == INTSXP && INTEGER(x)[0] == NA_INTEGER)) {
    return Rf_ScalarInteger(0);
  }
  return Rf_ScalarInteger(milliseconds_of(seconds));
}

// A connect or idle limit: 0 (the library's default) when not set, NA (no limit) when infinite.
SEXP limit_ms_of(SEXP x) {
  if (Rf_isNull(x)) return Rf_ScalarInteger(0);
  if (!is_number(x)) return x;
  double seconds = seconds_of(x);
  if (std::isinf(seconds)) return Rf_ScalarInteger(NA_INTEGER);
  return Rf_ScalarInteger(milliseconds_of(seconds));
}

// The header fields sent: the request's own, and the body's Content-Type unless one of them is
// a Content-Type already. Writes the names and the values into fields.
void set_headers(SEXP fields, SEXP headers, SEXP body_type) {
  R_xlen_t n = TYPEOF(headers) == STRSXP ? XLENGTH(headers) : 0;
  SEXP names = n > 0 ? Rf_getAttrib(headers, R_NamesSymbol) : R_NilValue;
  if (n > 0 && TYPEOF(names) != STRSXP) {
    // Not a request the builders made: left for the shape check to name.
    SET_VECTOR_ELT(fields, field::header_names, names);
    SET_VECTOR_ELT(fields, field::header_values, headers);
    return;
  }
  if (!Rf_isNull(headers) && TYPEOF(headers) != STRSXP) {
    SET_VECTOR_ELT(fields, field::header_names, headers);
    return;
  }
  bool add_type = TYPEOF(body_type) == STRSXP && XLENGTH(body_type) == 1;
  for (R_xlen_t i = 0; add_type && i < n; ++i) {
    SEXP name = STRING_ELT(names, i);
    if (name != NA_STRING && ascii_casecmp(R_CHAR(name), "content-type") == 0) add_type = false;
  }
  if (n == 0 && !add_type) return;
  // The values go without their names, and the names without the values' other attributes.
  R_xlen_t count = n + (add_type ? 1 : 0);
  SEXP all_names = names;
  if (add_type) {
    all_names = Rf_allocVector(STRSXP, count);
    SET_VECTOR_ELT(fields, field::header_names, all_names);
    for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(all_names, i, STRING_ELT(names, i));
    SET_STRING_ELT(all_names, n, Rf_mkChar("Content-Type"));
  }
  SET_VECTOR_ELT(fields, field::header_names, all_names);
  SEXP all_values = Rf_allocVector(STRSXP, count);
  SET_VECTOR_ELT(fields, field::header_values, all_values);
  for (R_xlen_t i = 0; i < n; ++i) SET_STRING_ELT(all_values, i, STRING_ELT(headers, i));
  if (add_type) SET_STRING_ELT(all_values, n, STRING_ELT(body_type, 0));
}

SEXP body_limit_of(SEXP limit, bool unbounded) {
  if (!Rf_isNull(limit)) {
    if (TYPEOF(limit) == INTSXP && XLENGTH(limit) == 1) {
      return Rf_ScalarReal(INTEGER(limit)[0] == NA_INTEGER ? NA_REAL : INTEGER(limit)[0]);
    }
    return limit;
  }
  return Rf_ScalarReal(unbounded ? R_PosInf : 0.0);
}

// The request's TLS options, with the client key's passphrase from the sealed store (where
// mv_tls() keeps it, out of every display) joined to a copy of them.
SEXP tls_options_of(SEXP req, SEXP real) {
  SEXP tls = list_element(req, "tls", at::tls);
  SEXP password = real != req ? list_element(real, "key_password", -1) : R_NilValue;
  if (TYPEOF(tls) != VECSXP || Rf_isNull(password)) return tls;
  R_xlen_t n = XLENGTH(tls);
  SEXP names = Rf_getAttrib(tls, R_NamesSymbol);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n + 1));
  SEXP out_names = PROTECT(Rf_allocVector(STRSXP, n + 1));
  for (R_xlen_t i = 0; i < n; ++i) {
    SET_VECTOR_ELT(out, i, VECTOR_ELT(tls, i));
    SET_STRING_ELT(out_names, i, TYPEOF(names) == STRSXP ? STRING_ELT(names, i) : R_BlankString);
  }
  SET_VECTOR_ELT(out, n, password);
  SET_STRING_ELT(out_names, n, Rf_mkChar("key_password"));
  Rf_setAttrib(out, R_NamesSymbol, out_names);
  UNPROTECT(2);
  return out;
}

bool is_string(SEXP x, const char* text) {
  return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING &&
         std::strcmp(R_CHAR(STRING_ELT(x, 0)), text) == 0;
}

}  // namespace

SEXP list_element(SEXP list, const char* name, R_xlen_t hint) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  R_xlen_t n = XLENGTH(list);
  if (hint >= 0 && hint < n && std::strcmp(R_CHAR(STRING_ELT(names, hint)), name) == 0) {
    return VECTOR_ELT(list, hint);
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    if (std::strcmp(R_CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

SEXP request_added_element(SEXP req, const char* name) {
  // A request as mv_request() made it ends its own fields with "sealed"; what builders add comes
  // after, and a field that is absent is then looked for there only.
  SEXP names = TYPEOF(req) == VECSXP ? Rf_getAttrib(req, R_NamesSymbol) : R_NilValue;
  if (TYPEOF(names) != STRSXP || XLENGTH(req) < at::end ||
      std::strcmp(R_CHAR(STRING_ELT(names, at::sealed)), "sealed") != 0) {
    return list_element(req, name, -1);
  }
  for (R_xlen_t i = at::end; i < XLENGTH(req); ++i) {
    if (std::strcmp(R_CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(req, i);
  }
  return R_NilValue;
}

SEXP request_own_element(SEXP req, RequestField which) {
  static const struct {
    const char* name;
    R_xlen_t at;
  } kOwn[] = {{"retry", at::retry}, {"body_kind", at::body_kind}, {"pool", at::pool}};
  return list_element(req, kOwn[static_cast<int>(which)].name, kOwn[static_cast<int>(which)].at);
}

SEXP request_fields_from_object(SEXP req, const RequestExtras* extras) {
  SEXP real = sealed_value(req);
  if (real == nullptr) real = req;
  SEXP fields = PROTECT(Rf_allocVector(VECSXP, field::count));
  Rf_setAttrib(fields, R_NamesSymbol, request_field_names());

  SEXP method = list_element(req, "method", at::method);
  SEXP body_kind = list_element(req, "body_kind", at::body_kind);
  if (Rf_isNull(method)) method = Rf_mkString(Rf_isNull(body_kind) ? "GET" : "POST");
  SET_VECTOR_ELT(fields, field::method, method);
  SET_VECTOR_ELT(fields, field::url, list_element(real, "url", at::url));
  set_headers(fields, list_element(real, "headers", at::headers),
              list_element(req, "body_type", at::body_type));
  SET_VECTOR_ELT(fields, field::body, list_element(real, "body", 3));
  SET_VECTOR_ELT(fields, field::timeout_ms, total_ms_of(list_element(req, "timeout", at::timeout)));
  SET_VECTOR_ELT(fields, field::max_redirects, list_element(req, "redirects", at::redirects));
  SET_VECTOR_ELT(fields, field::verify, list_element(req, "verify", at::verify));
  bool unbounded = !Rf_isNull(extras->download_path) || extras->stream ||
                   !Rf_isNull(extras->body_callback);
  SET_VECTOR_ELT(fields, field::max_body_bytes,
                 body_limit_of(list_element(req, "body_limit", at::body_limit), unbounded));
  SET_VECTOR_ELT(fields, field::user_agent, list_element(req, "user_agent", at::user_agent));
  SET_VECTOR_ELT(fields, field::decompress, list_element(req, "decompress", at::decompress));
  SET_VECTOR_ELT(fields, field::pool, extras->pool_handle);
  SET_VECTOR_ELT(fields, field::download_path, extras->download_path);
  SET_VECTOR_ELT(fields, field::body_callback, extras->body_callback);
  SET_VECTOR_ELT(fields, field::proxy, list_element(real, "proxy", 2));
  SET_VECTOR_ELT(fields, field::tls, tls_options_of(req, real));
  SET_VECTOR_ELT(fields, field::trace, list_element(req, "trace", at::trace));
  SEXP secrets = Rf_allocVector(VECSXP, 2);
  SET_VECTOR_ELT(fields, field::secret_names, secrets);
  SET_VECTOR_ELT(secrets, 0, list_element(req, "secret_params", at::secret_params));
  SET_VECTOR_ELT(secrets, 1, list_element(req, "secret_headers", at::secret_headers));
  SEXP version = list_element(req, "http_version", at::http_version);
  SET_VECTOR_ELT(fields, field::http_version, is_string(version, "auto") ? R_NilValue : version);
  SET_VECTOR_ELT(fields, field::stream, Rf_ScalarLogical(extras->stream ? TRUE : FALSE));
  SET_VECTOR_ELT(fields, field::body_function, extras->body_function);
  SEXP stream_timeout = extras->stream_timeout;
  SET_VECTOR_ELT(fields, field::stream_timeout_ms,
                 is_number(stream_timeout)
                     ? Rf_ScalarInteger(milliseconds_of(seconds_of(stream_timeout)))
                     : Rf_ScalarInteger(0));
  SET_VECTOR_ELT(fields, field::connect_timeout_ms,
                 limit_ms_of(request_added_element(req, "connect_timeout")));
  SET_VECTOR_ELT(fields, field::idle_timeout_ms,
                 limit_ms_of(request_added_element(req, "idle_timeout")));
  // The jar object of mv_cookies() holds the handle.
  SEXP jar = request_added_element(req, "cookies");
  SET_VECTOR_ELT(fields, field::cookies,
                 TYPEOF(jar) == VECSXP ? list_element(jar, "handle", 0) : jar);
  // Digest credentials live only in the sealed store.
  SET_VECTOR_ELT(fields, field::digest_auth,
                 real != req ? list_element(real, "digest", -1) : R_NilValue);
  SET_VECTOR_ELT(fields, field::verbose, request_added_element(req, "verbose"));
  request_fields_check(fields);
  UNPROTECT(1);
  return fields;
}

}  // namespace mv::binding

extern "C" SEXP C_mv_call_args(SEXP req, SEXP pool_handle, SEXP download, SEXP stream,
                               SEXP stream_timeout, SEXP body_callback, SEXP body_function) {
  mv::binding::RequestExtras extras = {
      pool_handle, download, Rf_asLogical(stream) == TRUE, stream_timeout,
      body_callback, body_function,
  };
  return mv::binding::request_fields_from_object(req, &extras);
}
