#include "binding/request_fields.h"

#include <cmath>
#include <cstring>

#include "binding/handles.h"
#include "binding/name_vectors.h"
#include "binding/scratch.h"
#include "binding/tls_option_list.h"
#include "trace/trace_log.h"

namespace mv::binding {

namespace {

// ---- shapes: what a named request may give a field ----

// Shapes are wider than they look: NA is accepted wherever the positional routine reads it (it
// means "NA" for strings, the default for numbers, verification on), so that both routines accept
// every value the R layer may pass.
enum class Shape {
  anything,         // pool, cookies and the two callbacks: anything else than a handle or function is "none"
  url,              // a single non-NA string
  string,           // NULL or a character vector of length 1
  names,            // NULL or a character vector without NA
  header_values,    // like names, as long as header_names (looked at only when that is not NULL)
  raw,              // NULL or a raw vector
  number,           // a length-1 integer or double, or NA
  flag,             // a length-1 logical
  proxy,            // NULL, a single string or a single logical (NA and TRUE leave it to the environment)
  list,             // NULL or a list
  secret_names,     // a name vector, or a list of two name vectors
};

bool is_single_string(SEXP x) { return TYPEOF(x) == STRSXP && XLENGTH(x) == 1; }

bool is_name_vector(SEXP x) {
  if (Rf_isNull(x) || (Rf_isVector(x) && XLENGTH(x) == 0)) return true;
  if (TYPEOF(x) != STRSXP) return false;
  for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
    if (STRING_ELT(x, i) == NA_STRING) return false;
  }
  return true;
}

bool shape_accepts(Shape shape, SEXP x, SEXP fields) {
  switch (shape) {
    case Shape::anything:
      return true;
    case Shape::url:
      return is_single_string(x) && STRING_ELT(x, 0) != NA_STRING;
    case Shape::string:
      return Rf_isNull(x) || is_single_string(x);
    case Shape::names:
      return Rf_isNull(x) || (TYPEOF(x) == STRSXP && is_name_vector(x));
    case Shape::header_values: {
      SEXP names = VECTOR_ELT(fields, field::header_names);
      if (Rf_isNull(names)) return true;
      return TYPEOF(x) == STRSXP && XLENGTH(x) == XLENGTH(names) && is_name_vector(x);
    }
    case Shape::raw:
      return Rf_isNull(x) || TYPEOF(x) == RAWSXP;
    case Shape::number:
      if (Rf_xlength(x) != 1) return false;
      return TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP ||
             (TYPEOF(x) == LGLSXP && LOGICAL(x)[0] == NA_LOGICAL);
    case Shape::flag:
      return TYPEOF(x) == LGLSXP && XLENGTH(x) == 1;
    case Shape::proxy:
      return Rf_isNull(x) || is_single_string(x) || (TYPEOF(x) == LGLSXP && XLENGTH(x) == 1);
    case Shape::list:
      return Rf_isNull(x) || TYPEOF(x) == VECSXP;
    case Shape::secret_names:
      if (Rf_isNewList(x) && Rf_xlength(x) == 2) {
        return is_name_vector(VECTOR_ELT(x, 0)) && is_name_vector(VECTOR_ELT(x, 1));
      }
      return is_name_vector(x);
  }
  return false;
}

const char* shape_text(Shape shape) {
  switch (shape) {
    case Shape::anything:
      return "anything";
    case Shape::url:
      return "a single non-NA string";
    case Shape::string:
      return "a single string";
    case Shape::names:
      return "a character vector without NA";
    case Shape::header_values:
      return "a character vector without NA, as long as `header_names`";
    case Shape::raw:
      return "a raw vector";
    case Shape::number:
      return "a single number";
    case Shape::flag:
      return "TRUE or FALSE";
    case Shape::proxy:
      return "a single string or FALSE";
    case Shape::list:
      return "a list";
    case Shape::secret_names:
      return "a character vector without NA, or a list of two";
  }
  return "";
}

// ---- defaults: what an absent field of a named request takes ----

enum class Default { required, null, yes, no, zero, redirects };

// May allocate: the caller stores the value into a protected vector at once.
SEXP default_value(Default d) {
  switch (d) {
    case Default::yes:
      return Rf_ScalarLogical(TRUE);
    case Default::no:
      return Rf_ScalarLogical(FALSE);
    case Default::zero:
      return Rf_ScalarInteger(0);
    case Default::redirects:
      return Rf_ScalarInteger(kDefaultMaxRedirects);
    case Default::required:
    case Default::null:
      break;
  }
  return R_NilValue;
}

// ---- conversions: a field's value into the records ----

// A string used only when it is a character vector of length 1; NA reads as "NA".
const char* optional_utf8(SEXP x) {
  if (!is_single_string(x)) return nullptr;
  SEXP element = STRING_ELT(x, 0);
  return element == NA_STRING ? "NA" : scratch_utf8(element);
}

bool is_non_na_string(SEXP x) { return is_single_string(x) && STRING_ELT(x, 0) != NA_STRING; }

// 2^64 as a double: every value at or above it saturates.
constexpr double kTwoTo64 = 18446744073709551616.0;

using Convert = void (*)(SEXP value, SEXP fields, PerformInput* in);

void convert_method(SEXP x, SEXP, PerformInput* in) { in->request.method = optional_utf8(x); }

void convert_url(SEXP x, SEXP, PerformInput* in) {
  if (!is_non_na_string(x)) Rf_error("url must be a single non-NA string");
  in->url = scratch_utf8(STRING_ELT(x, 0));
}

// Both header vectors; NULL names mean no headers, whatever the values are.
void convert_headers(SEXP names, SEXP fields, PerformInput* in) {
  if (Rf_isNull(names)) return;
  SEXP values = VECTOR_ELT(fields, field::header_values);
  if (TYPEOF(names) != STRSXP || TYPEOF(values) != STRSXP || XLENGTH(names) != XLENGTH(values)) {
    Rf_error("header names and values must be character vectors of equal length");
  }
  R_xlen_t n = XLENGTH(names);
  if (n == 0) return;
  const char** out_names =
      reinterpret_cast<const char**>(scratch_alloc(static_cast<size_t>(n) * sizeof(char*)));
  const char** out_values =
      reinterpret_cast<const char**>(scratch_alloc(static_cast<size_t>(n) * sizeof(char*)));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP name = STRING_ELT(names, i);
    SEXP value = STRING_ELT(values, i);
    if (name == NA_STRING || value == NA_STRING) Rf_error("header names and values must not be NA");
    out_names[i] = scratch_utf8(name);
    out_values[i] = scratch_utf8(value);
  }
  in->request.header_names = out_names;
  in->request.header_values = out_values;
  in->request.header_count = static_cast<uint64_t>(n);
}

// The bytes are borrowed: the field vector keeps them alive for the call.
void convert_body(SEXP x, SEXP, PerformInput* in) {
  if (!Rf_isNull(x) && TYPEOF(x) != RAWSXP) {
    Rf_error("body must be a raw vector; the R layer serialises everything else");
  }
  if (TYPEOF(x) == RAWSXP && XLENGTH(x) > 0) {
    in->request.body = RAW(x);
    in->request.body_length = static_cast<uint64_t>(XLENGTH(x));
  }
}

// 0, NA and negative values mean no total deadline.
void convert_timeout(SEXP x, SEXP, PerformInput* in) {
  int ms = Rf_asInteger(x);
  in->opts.timeout_ms = ms == NA_INTEGER || ms < 0 ? 0 : ms;
}

// 0 is the default, and NA or a negative value no limit.
int32_t limit_ms_of(SEXP x) {
  int ms = Rf_asInteger(x);
  return ms == NA_INTEGER || ms < 0 ? -1 : ms;
}

void convert_connect_timeout(SEXP x, SEXP, PerformInput* in) {
  in->opts.connect_timeout_ms = limit_ms_of(x);
}

void convert_idle_timeout(SEXP x, SEXP, PerformInput* in) {
  in->opts.idle_timeout_ms = limit_ms_of(x);
}

void convert_redirects(SEXP x, SEXP, PerformInput* in) { in->opts.max_redirects = Rf_asInteger(x); }

// Only an explicit FALSE turns verification off: NA or a malformed value must not fail open.
void convert_verify(SEXP x, SEXP, PerformInput* in) {
  in->opts.verify = Rf_asLogical(x) == FALSE ? 0 : 1;
}

void convert_body_limit(SEXP x, SEXP, PerformInput* in) {
  double v = Rf_asReal(x);
  // NaN and negative values mean "the default limit"; converting them, or values past 2^64, to an
  // unsigned integer directly would be undefined.
  if (std::isnan(v) || v < 0) {
    in->opts.max_body_bytes = 0;
  } else if (v >= kTwoTo64) {
    in->opts.max_body_bytes = UINT64_MAX;
  } else {
    in->opts.max_body_bytes = static_cast<uint64_t>(v);
  }
}

void convert_user_agent(SEXP x, SEXP, PerformInput* in) { in->opts.user_agent = optional_utf8(x); }

void convert_decompress(SEXP x, SEXP, PerformInput* in) {
  in->opts.no_decode = Rf_asLogical(x) == TRUE ? 0 : 1;
}

void convert_pool(SEXP x, SEXP, PerformInput* in) {
  in->pool = x;
  in->opts.pool = static_cast<ConnectionPool*>(handle_address(x, pool_tag()));
}

// A body callback takes the body instead of a file. Paths stay in the native encoding.
void convert_download(SEXP x, SEXP fields, PerformInput* in) {
  if (Rf_isFunction(VECTOR_ELT(fields, field::body_callback))) return;
  if (is_non_na_string(x)) in->download_path = scratch_native(STRING_ELT(x, 0));
}

void convert_body_callback(SEXP x, SEXP, PerformInput* in) {
  in->body_callback = Rf_isFunction(x) ? x : nullptr;
}

void convert_proxy(SEXP x, SEXP, PerformInput* in) {
  if (is_non_na_string(x)) {
    in->opts.proxy = scratch_utf8(STRING_ELT(x, 0));
    in->opts.proxy_set = 1;
  } else if (TYPEOF(x) == LGLSXP && XLENGTH(x) == 1 && LOGICAL(x)[0] == FALSE) {
    in->opts.proxy = nullptr;
    in->opts.proxy_set = 1;
  }
}

void convert_tls(SEXP x, SEXP, PerformInput* in) {
  if (!read_tls_option_list(x, &in->tls)) return;
  in->opts.tls = &in->tls;
  if (in->tls.trust_source == 1) in->opts.ca_file = in->tls.ca_file;
}

// The trace log lives in scratch memory for the request: it is large, and it is freed however the
// routine ends.
void convert_trace(SEXP x, SEXP, PerformInput* in) {
  if (Rf_asLogical(x) != TRUE) return;
  in->trace_log = static_cast<TraceLog*>(scratch_alloc(sizeof(TraceLog)));
}

void convert_secret_names(SEXP x, SEXP, PerformInput* in) {
  if (Rf_isNewList(x) && Rf_xlength(x) == 2) {
    in->secrets.extra_params = read_name_vector(VECTOR_ELT(x, 0));
    in->secrets.extra_headers = read_name_vector(VECTOR_ELT(x, 1));
  } else {
    in->secrets.extra_params = read_name_vector(x);
  }
  in->opts.secret_names = &in->secrets;
}

void convert_http_version(SEXP x, SEXP, PerformInput* in) {
  if (!is_non_na_string(x)) return;
  const char* v = R_CHAR(STRING_ELT(x, 0));
  in->opts.http_version = std::strcmp(v, "required") == 0 ? HttpVersion::required
                          : std::strcmp(v, "off") == 0    ? HttpVersion::off
                                                          : HttpVersion::automatic;
}

void convert_stream(SEXP x, SEXP, PerformInput* in) {
  in->opts.stream = Rf_asLogical(x) == TRUE ? 1 : 0;
}

void convert_body_function(SEXP x, SEXP, PerformInput* in) {
  in->body_function = Rf_isFunction(x) ? x : nullptr;
  if (body_parts_given(x)) body_parts_input_read(x, &in->body_parts);
}

void convert_stream_timeout(SEXP x, SEXP, PerformInput* in) {
  in->opts.stream_timeout_ms = Rf_asInteger(x);
}

// A cookie jar handle; NULL means no cookies. A jar read back from a file has lost its cookies,
// and a request must not go out quietly without them.
void convert_cookies(SEXP x, SEXP, PerformInput* in) {
  if (Rf_isNull(x)) return;
  in->opts.cookies = static_cast<CookieStore*>(handle_address(x, cookie_jar_tag()));
  if (in->opts.cookies == nullptr) {
    Rf_error("`cookies` names a cookie jar that is no longer usable (read back from a file or "
             "made in another R session); make a new one with mv_cookie_jar()");
  }
}

// A user and a password, or nothing: the R layer gives both or neither.
void convert_digest_auth(SEXP x, SEXP, PerformInput* in) {
  if (Rf_isNull(x)) return;
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 2) {
    Rf_error("digest_auth must be a user and a password");
  }
  in->opts.digest_user = scratch_utf8(STRING_ELT(x, 0));
  in->opts.digest_password = scratch_utf8(STRING_ELT(x, 1));
}

// mv_verbose()'s settings. The field becomes list(settings, continuation token) in the field
// vector, which keeps the token of the display's guard alive as long as the request. The events
// shown need a trace log; one made only for them is not handed back with the response.
void convert_verbose(SEXP x, SEXP fields, PerformInput* in) {
  if (Rf_isNull(x)) return;
  SEXP kept = Rf_allocVector(VECSXP, 2);
  SET_VECTOR_ELT(fields, field::verbose, kept);
  SET_VECTOR_ELT(kept, 0, x);
  SET_VECTOR_ELT(kept, 1, R_MakeUnwindCont());
  if (in->trace_log == nullptr) {
    in->trace_log = static_cast<TraceLog*>(scratch_alloc(sizeof(TraceLog)));
    in->verbose.own_trace = 1;
  }
  verbose_output_open(&in->verbose, x, VECTOR_ELT(fields, field::secret_names),
                      VECTOR_ELT(kept, 1), &in->opts);
}

struct FieldRule {
  const char* name;
  Shape shape;
  Convert convert;  // null: converted together with an earlier field
  Default absent;
};

// In field order, which is also the order of conversion, so argument errors come in the order of
// the arguments.
const FieldRule kFieldRules[field::count] = {
    {"method", Shape::string, convert_method, Default::null},  // null: GET
    {"url", Shape::url, convert_url, Default::required},
    {"header_names", Shape::names, convert_headers, Default::null},
    {"header_values", Shape::header_values, nullptr, Default::null},
    {"body", Shape::raw, convert_body, Default::null},
    {"timeout_ms", Shape::number, convert_timeout, Default::zero},  // 0: none
    {"max_redirects", Shape::number, convert_redirects, Default::redirects},
    {"verify", Shape::flag, convert_verify, Default::yes},
    {"max_body_bytes", Shape::number, convert_body_limit, Default::zero},  // 0: 16 MiB
    {"user_agent", Shape::string, convert_user_agent, Default::null},      // null: "morvel"
    {"decompress", Shape::flag, convert_decompress, Default::yes},
    {"pool", Shape::anything, convert_pool, Default::null},  // no pool
    {"download_path", Shape::string, convert_download, Default::null},
    {"body_callback", Shape::anything, convert_body_callback, Default::null},
    {"proxy", Shape::proxy, convert_proxy, Default::null},  // the environment decides
    {"tls", Shape::list, convert_tls, Default::null},
    {"trace", Shape::flag, convert_trace, Default::no},
    {"secret_names", Shape::secret_names, convert_secret_names, Default::null},
    {"http_version", Shape::string, convert_http_version, Default::null},  // automatic
    {"stream", Shape::flag, convert_stream, Default::no},
    {"body_function", Shape::anything, convert_body_function, Default::null},
    {"stream_timeout_ms", Shape::number, convert_stream_timeout, Default::zero},  // none
    {"connect_timeout_ms", Shape::number, convert_connect_timeout, Default::zero},  // 10 s
    {"idle_timeout_ms", Shape::number, convert_idle_timeout, Default::zero},        // 30 s
    {"cookies", Shape::anything, convert_cookies, Default::null},                  // none
    {"digest_auth", Shape::names, convert_digest_auth, Default::null},              // none
    {"verbose", Shape::list, convert_verbose, Default::null},                       // off
};

R_xlen_t field_index(const char* name) {
  for (R_xlen_t i = 0; i < field::count; ++i) {
    if (std::strcmp(kFieldRules[i].name, name) == 0) return i;
  }
  return -1;
}

}  // namespace

SEXP request_fields_from_args(SEXP const* args) {
  SEXP fields = PROTECT(Rf_allocVector(VECSXP, field::count));
  for (R_xlen_t i = 0; i < field::positional_count; ++i) SET_VECTOR_ELT(fields, i, args[i]);
  for (R_xlen_t i = field::positional_count; i < field::count; ++i) {
    SET_VECTOR_ELT(fields, i, default_value(kFieldRules[i].absent));
  }
  UNPROTECT(1);
  return fields;
}

SEXP request_fields_from_list(SEXP request) {
  SEXP names = Rf_getAttrib(request, R_NamesSymbol);
  R_xlen_t n = TYPEOF(request) == VECSXP ? XLENGTH(request) : 0;
  if (TYPEOF(request) != VECSXP || (n > 0 && TYPEOF(names) != STRSXP)) {
    Rf_error("`request` must be a named list");
  }
  SEXP fields = PROTECT(Rf_allocVector(VECSXP, field::count));
  bool given[field::count] = {};
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP name = STRING_ELT(names, i);
    if (name == NA_STRING || R_CHAR(name)[0] == '\0') Rf_error("every request field must be named");
    const char* text = Rf_translateCharUTF8(name);
    R_xlen_t index = field_index(text);
    if (index < 0) Rf_error("unknown request field `%s`", text);
    if (given[index]) Rf_error("request field `%s` is given more than once", text);
    given[index] = true;
    SET_VECTOR_ELT(fields, index, VECTOR_ELT(request, i));
  }
  for (R_xlen_t i = 0; i < field::count; ++i) {
    const FieldRule& rule = kFieldRules[i];
    if (given[i]) continue;
    if (rule.absent == Default::required) Rf_error("`%s` is required", rule.name);
    SET_VECTOR_ELT(fields, i, default_value(rule.absent));
  }
  request_fields_check(fields);
  UNPROTECT(1);
  return fields;
}

void request_fields_check(SEXP fields) {
  // Shapes are checked in field order, once every field is in place: header_values is checked
  // against header_names.
  for (R_xlen_t i = 0; i < field::count; ++i) {
    const FieldRule& rule = kFieldRules[i];
    if (!shape_accepts(rule.shape, VECTOR_ELT(fields, i), fields)) {
      Rf_error("`%s` must be %s", rule.name, shape_text(rule.shape));
    }
  }
}

SEXP request_field_names() {
  static SEXP names = nullptr;
  if (names == nullptr) {
    SEXP made = PROTECT(Rf_allocVector(STRSXP, field::count));
    for (R_xlen_t i = 0; i < field::count; ++i) {
      SET_STRING_ELT(made, i, Rf_mkChar(kFieldRules[i].name));
    }
    R_PreserveObject(made);
    UNPROTECT(1);
    names = made;
  }
  return names;
}

void perform_input_read(SEXP fields, PerformInput* out) {
  std::memset(out, 0, sizeof *out);
  request_options_init(&out->opts);
  tls_options_init(&out->tls);
  out->pool = R_NilValue;
  for (R_xlen_t i = 0; i < field::count; ++i) {
    const FieldRule& rule = kFieldRules[i];
    if (rule.convert != nullptr) rule.convert(VECTOR_ELT(fields, i), fields, out);
  }
}

}  // namespace mv::binding
