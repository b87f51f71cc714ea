#include "binding/perform_result.h"

#include "binding/body_vector.h"
#include "binding/name_vectors.h"
#include "binding/stream_handle.h"
#include "http/field_rules.h"

namespace mv::binding {

namespace {

constexpr int kResultLength = 19;
const char* const kResultNames[kResultLength] = {
    "status",    "headers",       "body",         "url",        "tls_version",
    "redirects", "tls_cipher",    "remote_ip",    "trust_backend", "reused_connection",
    "proxy_used", "http_minor",   "timings_ms",   "trace",      "http_major",
    "trailers",  "stream",        "method",     "tls_resumed",
};

// The engine's values as they are: dns, connect and tls are durations and the others times since
// the start of the request; the *_start values say where the durations began.
constexpr int kTimingCount = 14;
const char* const kTimingNames[kTimingCount] = {
    "dns", "connect", "tls", "request_write", "ttfb", "response_read", "total",
    "body_bytes_wire", "body_bytes_decoded", "hop_start", "dns_start", "connect_start",
    "tls_start", "request_start",
};

SEXP string_or_null(const char* s) { return s != nullptr ? Rf_mkString(s) : R_NilValue; }

// The names of every result, made once: objects may share a names vector, and R copies it before
// anyone changes it.
SEXP kept_names_vector(SEXP* kept, const char* const* names, int n) {
  if (*kept == nullptr) {
    SEXP made = names_vector(names, n);
    R_PreserveObject(made);
    *kept = made;
  }
  return *kept;
}

// R sees milliseconds, with the microseconds the engine measured as the fraction.
double ms_value(int64_t us) { return us < 0 ? NA_REAL : static_cast<double>(us) / 1000.0; }

SEXP timings_to_r(const Timings& t) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, kTimingCount));
  double* v = REAL(out);
  v[0] = ms_value(t.dns_us);
  v[1] = ms_value(t.connect_us);
  v[2] = ms_value(t.tls_us);
  v[3] = ms_value(t.request_write_us);
  v[4] = ms_value(t.ttfb_us);
  v[5] = ms_value(t.response_read_us);
  v[6] = ms_value(t.total_us);
  v[7] = static_cast<double>(t.body_bytes_wire);
  v[8] = static_cast<double>(t.body_bytes_decoded);
  v[9] = ms_value(t.hop_start_us);
  v[10] = ms_value(t.dns_start_us);
  v[11] = ms_value(t.connect_start_us);
  v[12] = ms_value(t.tls_start_us);
  v[13] = ms_value(t.request_start_us);
  static SEXP kept = nullptr;
  Rf_setAttrib(out, R_NamesSymbol, kept_names_vector(&kept, kTimingNames, kTimingCount));
  UNPROTECT(1);
  return out;
}

}  // namespace

SEXP header_list_to_r(const HeaderList* list) {
  R_xlen_t n = static_cast<R_xlen_t>(header_list_size(list));
  SEXP values = PROTECT(Rf_allocVector(STRSXP, n));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const HeaderField& field = list->fields[i];
    // Null names and values become empty strings, so the result keeps one element per field.
    const char* name = field.name != nullptr ? field.name : "";
    const char* value = field.value != nullptr ? field.value : "";
    uint64_t value_len = field.value != nullptr ? field.value_len : 0;
    // For example, the bytes C3 A9 are well-formed UTF-8 and are marked so, while a lone E9 is not
    // and is marked Latin-1; both display as é.
    cetype_t encoding =
        is_utf8(reinterpret_cast<const uint8_t*>(value), value_len) ? CE_UTF8 : CE_LATIN1;
    SET_STRING_ELT(values, i, Rf_mkCharLenCE(value, static_cast<int>(value_len), encoding));
    SET_STRING_ELT(names, i, Rf_mkChar(name));
  }
  Rf_setAttrib(values, R_NamesSymbol, names);
  UNPROTECT(2);
  return values;
}

SEXP trace_log_to_r(const TraceLog* log) {
  R_xlen_t n = static_cast<R_xlen_t>(log->count);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP event = PROTECT(Rf_allocVector(STRSXP, n));
  SEXP at_ms = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP value = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP detail = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const TraceEvent& e = log->events[i];
    SET_STRING_ELT(event, i, Rf_mkChar(trace_event_name(e.event)));
    REAL(at_ms)[i] = static_cast<double>(e.at_us) / 1000.0;
    REAL(value)[i] = static_cast<double>(e.n);
    SET_STRING_ELT(detail, i, Rf_mkChar(e.detail));
  }
  SET_VECTOR_ELT(out, 0, event);
  SET_VECTOR_ELT(out, 1, at_ms);
  SET_VECTOR_ELT(out, 2, value);
  SET_VECTOR_ELT(out, 3, detail);
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(static_cast<int>(log->dropped)));
  static const char* const kTraceNames[5] = {"event", "at_ms", "n", "detail", "dropped"};
  Rf_setAttrib(out, R_NamesSymbol, names_vector(kTraceNames, 5));
  UNPROTECT(5);
  return out;
}

SEXP response_to_r(Response* resp, const TraceLog* trace, SEXP pool_handle) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, kResultLength));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(resp->status));
  SET_VECTOR_ELT(out, 1, header_list_to_r(&resp->headers));
  SET_VECTOR_ELT(out, 2, body_vector_take(&resp->body));
  SET_VECTOR_ELT(out, 3, string_or_null(resp->url));
  SET_VECTOR_ELT(out, 4, string_or_null(resp->tls_version));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(resp->redirects));
  SET_VECTOR_ELT(out, 6, string_or_null(resp->tls_cipher));
  SET_VECTOR_ELT(out, 7, string_or_null(resp->remote_ip));
  SET_VECTOR_ELT(out, 8, string_or_null(resp->trust_backend));
  SET_VECTOR_ELT(out, 9, Rf_ScalarLogical(resp->reused_connection ? TRUE : FALSE));
  SET_VECTOR_ELT(out, 10, Rf_ScalarLogical(resp->proxy_used ? TRUE : FALSE));
  SET_VECTOR_ELT(out, 11, Rf_ScalarInteger(resp->http_minor));
  SET_VECTOR_ELT(out, 12, timings_to_r(resp->timings));
  SET_VECTOR_ELT(out, 13, trace != nullptr ? trace_log_to_r(trace) : R_NilValue);
  SET_VECTOR_ELT(out, 14, Rf_ScalarInteger(resp->http_major));
  SET_VECTOR_ELT(out, 15, header_list_to_r(&resp->trailers));
  SET_VECTOR_ELT(out, 16, stream_handle_take(resp, pool_handle));
  SET_VECTOR_ELT(out, 17, string_or_null(resp->method));
  SET_VECTOR_ELT(out, 18, Rf_ScalarLogical(resp->tls_resumed ? TRUE : FALSE));
  static SEXP kept = nullptr;
  Rf_setAttrib(out, R_NamesSymbol, kept_names_vector(&kept, kResultNames, kResultLength));
  UNPROTECT(1);
  return out;
}

}  // namespace mv::binding
