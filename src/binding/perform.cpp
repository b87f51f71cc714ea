// C_mv_perform: one HTTP request from R. Arguments are checked and converted first (they can
// raise R errors), then library memory is acquired, the engine runs, and every library resource
// is released before the result is built or a condition is raised.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "binding/conditions.h"
#include "binding/handles.h"
#include "binding/name_vectors.h"
#include "binding/perform_callbacks.h"
#include "binding/perform_result.h"
#include "binding/routines.h"
#include "binding/tls_option_list.h"
#include "core/alloc.h"
#include "engine/download.h"
#include "engine/perform.h"
#include "engine/records.h"
#include "http/body_sink.h"
#include "tls/options.h"
#include "trace/redact.h"
#include "trace/trace_log.h"

namespace mv::binding {

namespace {

// 2^64 as a double: every value at or above it saturates.
constexpr double kTwoTo64 = 18446744073709551616.0;

bool is_single_string(SEXP x) { return TYPEOF(x) == STRSXP && XLENGTH(x) == 1; }

// A string argument used only when it is a character vector of length 1; NA reads as "NA".
const char* optional_utf8(SEXP x) {
  if (!is_single_string(x)) return nullptr;
  SEXP element = STRING_ELT(x, 0);
  return element == NA_STRING ? "NA" : Rf_translateCharUTF8(element);
}

uint64_t body_limit_from(SEXP x) {
  double v = Rf_asReal(x);
  // NaN and negative values mean "the default limit"; converting them, or values past 2^64, to an
  // unsigned integer directly would be undefined.
  if (std::isnan(v) || v < 0) return 0;
  if (v >= kTwoTo64) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

struct Headers {
  const char** names;
  const char** values;
  uint64_t count;
};

Headers read_headers(SEXP names, SEXP values) {
  Headers h = {nullptr, nullptr, 0};
  if (Rf_isNull(names)) return h;
  if (TYPEOF(names) != STRSXP || TYPEOF(values) != STRSXP || XLENGTH(names) != XLENGTH(values)) {
    Rf_error("header names and values must be character vectors of equal length");
  }
  R_xlen_t n = XLENGTH(names);
  if (n == 0) return h;
  h.names = reinterpret_cast<const char**>(R_alloc(static_cast<size_t>(n), sizeof(char*)));
  h.values = reinterpret_cast<const char**>(R_alloc(static_cast<size_t>(n), sizeof(char*)));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP name = STRING_ELT(names, i);
    SEXP value = STRING_ELT(values, i);
    if (name == NA_STRING || value == NA_STRING) Rf_error("header names and values must not be NA");
    h.names[i] = Rf_translateCharUTF8(name);
    h.values[i] = Rf_translateCharUTF8(value);
  }
  h.count = static_cast<uint64_t>(n);
  return h;
}

SecretNames read_secret_names(SEXP x) {
  SecretNames names = {nullptr, nullptr};
  if (Rf_isNewList(x) && Rf_xlength(x) == 2) {
    names.extra_params = read_name_vector(VECTOR_ELT(x, 0));
    names.extra_headers = read_name_vector(VECTOR_ELT(x, 1));
  } else {
    names.extra_params = read_name_vector(x);
  }
  return names;
}

struct RedactCall {
  ByteBuffer* buf;
  const char* out;
};

SEXP copy_to_r_alloc(void* data) {
  RedactCall* call = static_cast<RedactCall*>(data);
  char* copy = R_alloc(static_cast<size_t>(call->buf->length) + 1, 1);
  std::memcpy(copy, call->buf->data, static_cast<size_t>(call->buf->length));
  copy[call->buf->length] = '\0';
  call->out = copy;
  return R_NilValue;
}

void free_buffer(void* data) { buffer_free(static_cast<ByteBuffer*>(data)); }

// The URL that conditions carry: redacted like every URL the library shows, in R_alloc memory so
// that nothing needs freeing when a condition is raised.
const char* condition_url(const char* url, const SecretNames* names, SEXP token) {
  ByteBuffer buf;
  if (!buffer_init(&buf, std::strlen(url) + 32, 0)) return kRedacted;
  if (!redact_url(names, url, std::strlen(url), &buf)) {
    buffer_free(&buf);
    return kRedacted;
  }
  RedactCall call = {&buf, kRedacted};
  call_then_cleanup(copy_to_r_alloc, &call, free_buffer, &buf, token);
  return call.out;
}

struct ResultCall {
  Response* resp;
  const TraceLog* trace;
  SEXP pool;
};

SEXP build_result(void* data) {
  ResultCall* call = static_cast<ResultCall*>(data);
  return response_to_r(call->resp, call->trace, call->pool);
}

void free_response(void* data) { response_free(static_cast<Response*>(data)); }

bool is_success_status(int32_t status) { return status >= 200 && status <= 299; }

}  // namespace

}  // namespace mv::binding

using namespace mv;
using namespace mv::binding;

extern "C" SEXP C_mv_perform(SEXP method, SEXP url, SEXP header_names, SEXP header_values,
                             SEXP body, SEXP timeout_ms, SEXP max_redirects, SEXP verify,
                             SEXP max_body_bytes, SEXP user_agent, SEXP decompress, SEXP pool,
                             SEXP download_path, SEXP body_callback, SEXP proxy, SEXP tls,
                             SEXP trace, SEXP secret_names, SEXP http_version, SEXP stream,
                             SEXP body_function, SEXP stream_timeout_ms) {
  // 1. The URL, then the method.
  if (!is_single_string(url) || STRING_ELT(url, 0) == NA_STRING) {
    Rf_error("url must be a single non-NA string");
  }
  const char* url_text = Rf_translateCharUTF8(STRING_ELT(url, 0));
  Request request;
  std::memset(&request, 0, sizeof request);
  request.method = optional_utf8(method);

  // 2. Headers.
  Headers headers = read_headers(header_names, header_values);
  request.header_names = headers.names;
  request.header_values = headers.values;
  request.header_count = headers.count;

  // 3. Continuation tokens, protected until the routine returns.
  bool has_body_function = Rf_isFunction(body_function);
  bool has_callback = Rf_isFunction(body_callback);
  SEXP pair = R_NilValue;
  if (has_body_function) {
    pair = Rf_allocVector(VECSXP, 2);
  }
  PROTECT(pair);
  if (has_body_function) {
    SET_VECTOR_ELT(pair, 0, body_function);
    SET_VECTOR_ELT(pair, 1, R_MakeUnwindCont());
  }
  SEXP callback_token = has_callback ? R_MakeUnwindCont() : R_NilValue;
  PROTECT(callback_token);
  SEXP helper_token = PROTECT(R_MakeUnwindCont());

  // 4. The raw body, borrowed.
  if (!Rf_isNull(body) && TYPEOF(body) != RAWSXP) {
    Rf_error("body must be a raw vector; the R layer serialises everything else");
  }
  if (TYPEOF(body) == RAWSXP && XLENGTH(body) > 0) {
    request.body = RAW(body);
    request.body_length = static_cast<uint64_t>(XLENGTH(body));
  }

  // 5. Options, in a fixed order; every argument error is raised here, before library memory.
  RequestOptions opts;
  request_options_init(&opts);
  opts.timeout_ms = Rf_asInteger(timeout_ms);
  opts.max_redirects = Rf_asInteger(max_redirects);
  // Only an explicit FALSE turns verification off: NA or a malformed value must not fail open.
  opts.verify = Rf_asLogical(verify) == FALSE ? 0 : 1;
  opts.max_body_bytes = body_limit_from(max_body_bytes);
  opts.no_decode = Rf_asLogical(decompress) == TRUE ? 0 : 1;
  opts.stream = Rf_asLogical(stream) == TRUE ? 1 : 0;
  opts.stream_timeout_ms = Rf_asInteger(stream_timeout_ms);
  if (is_single_string(http_version) && STRING_ELT(http_version, 0) != NA_STRING) {
    const char* v = R_CHAR(STRING_ELT(http_version, 0));
    opts.http_version = std::strcmp(v, "required") == 0 ? HttpVersion::required
                        : std::strcmp(v, "off") == 0    ? HttpVersion::off
                                                        : HttpVersion::automatic;
  }
  opts.user_agent = optional_utf8(user_agent);
  opts.pool = static_cast<ConnectionPool*>(handle_address(pool, pool_tag()));
  if (is_single_string(proxy) && STRING_ELT(proxy, 0) != NA_STRING) {
    opts.proxy = Rf_translateCharUTF8(STRING_ELT(proxy, 0));
    opts.proxy_set = 1;
  } else if (TYPEOF(proxy) == LGLSXP && XLENGTH(proxy) == 1 && LOGICAL(proxy)[0] == FALSE) {
    opts.proxy = nullptr;
    opts.proxy_set = 1;
  }
  TlsOptions tls_options;
  if (read_tls_option_list(tls, &tls_options)) {
    opts.tls = &tls_options;
    if (tls_options.trust_source == 1) opts.ca_file = tls_options.ca_file;
  }
  SecretNames secrets = read_secret_names(secret_names);
  opts.secret_names = &secrets;
  // The trace log lives in R scratch memory for the call: it is large, and R frees it however the
  // routine ends.
  TraceLog* trace_log = nullptr;
  if (Rf_asLogical(trace) == TRUE) {
    trace_log = static_cast<TraceLog*>(static_cast<void*>(R_alloc(1, sizeof(TraceLog))));
  }
  const char* download_native = nullptr;
  if (!has_callback && is_single_string(download_path) && STRING_ELT(download_path, 0) != NA_STRING) {
    download_native = Rf_translateChar(STRING_ELT(download_path, 0));
  }
  const char* error_url = condition_url(url_text, &secrets, helper_token);
  opts.cancel = check_interrupt;
  opts.cancel_data = nullptr;

  // From here on library memory is held; nothing may raise until it is released.
  // 6. The request body function's state.
  BodyFunctionState* body_state = nullptr;
  if (has_body_function) {
    R_PreserveObject(pair);
    body_state = static_cast<BodyFunctionState*>(counted_calloc(1, sizeof(BodyFunctionState)));
    if (body_state == nullptr || !buffer_init(&body_state->piece, 0, UINT64_MAX)) {
      counted_free(body_state);
      R_ReleaseObject(pair);
      Rf_error("out of memory");
    }
    body_state->pair = pair;
    guard_init(&body_state->guard, VECTOR_ELT(pair, 1));
    request.body_read = body_function_read;
    request.body_release = body_function_release;
    request.body_state = body_state;
  }

  // 7. The sink.
  BodyCallbackState callback_state;
  std::memset(&callback_state, 0, sizeof callback_state);
  BodySink callback_sink;
  BodySink* download = nullptr;
  ErrorInfo err;
  error_clear(&err);
  if (has_callback) {
    callback_state.r_callback = body_callback;
    guard_init(&callback_state.guard, callback_token);
    callback_sink_init(&callback_sink, &callback_state);
    opts.sink = &callback_sink;
  } else if (download_native != nullptr) {
    download = download_sink_open(download_native, &err);
    if (download == nullptr) {
      if (body_state != nullptr) {
        buffer_free(&body_state->piece);
        counted_free(body_state);
        R_ReleaseObject(pair);
      }
      UNPROTECT(3);
      raise_request_error(&err, error_url);
    }
    opts.sink = download;
  }

  // 8. The request, with this routine's own condition slot.
  opts.trace = trace_log;
  trace_init(trace_log);
  Response resp;
  std::memset(&resp, 0, sizeof resp);
  SEXP slot = nullptr;
  SEXP* saved_slot = pending_condition_slot;
  pending_condition_slot = &slot;
  ErrorCode rc = perform_request(&resp, url_text, &request, &opts, &err);
  pending_condition_slot = saved_slot;

  // 9. The body function's state: copy what is needed out of the record before it can go.
  int32_t body_unwound = 0;
  SEXP body_token = nullptr;
  if (body_state != nullptr) {
    body_unwound = body_state->guard.unwound && !body_state->guard.resumed;
    body_token = body_state->guard.token;
    if (body_state->released) {
      R_ReleaseObject(pair);
      counted_free(body_state);
    } else {
      body_state->free_on_release = 1;
    }
    body_state = nullptr;
  }
  if (body_unwound) {
    condition_slot_release(&slot);
    if (download != nullptr) {
      sink_abort(download);
      sink_release(download);
    }
    response_free(&resp);
    UNPROTECT(3);
    R_ContinueUnwind(body_token);
  }

  // 10. The body callback.
  if (has_callback && callback_state.guard.unwound && !callback_state.guard.resumed) {
    condition_slot_release(&slot);
    response_free(&resp);
    UNPROTECT(3);
    guard_resume(&callback_state.guard);
  }

  // 11. The download: committed only for a successful final status, otherwise undone so that an
  // existing file at the path stays as it was.
  if (download != nullptr) {
    if (rc == mv_ok && is_success_status(resp.status)) {
      rc = sink_finish(download, &err);
      if (rc != mv_ok) {
        response_free(&resp);
        sink_abort(download);
      }
    } else {
      sink_abort(download);
    }
    sink_release(download);
    download = nullptr;
  }

  // 12. Success: the result list, with the response freed whether or not R jumps.
  if (rc == mv_ok) {
    condition_slot_release(&slot);
    ResultCall call = {&resp, trace_log, pool};
    SEXP result = call_then_cleanup(build_result, &call, free_response, &resp, helper_token);
    UNPROTECT(3);
    return result;
  }

  // 13. Failure.
  response_free(&resp);
  if (err.code == 0) {
    err.code = rc;
    if (err.message[0] == '\0') {
      std::snprintf(err.message, sizeof err.message, "request failed (%s)",
                    error_code_name(static_cast<uint32_t>(rc)));
    }
  }
  if (rc == mv_cancelled_error && slot == nullptr) {
    err.code = mv_interrupted_error;
    std::strcpy(err.message, "request interrupted by the user");
  }
  UNPROTECT(3);
  raise_engine_failure(err, error_url, &slot, nullptr, nullptr);
}
