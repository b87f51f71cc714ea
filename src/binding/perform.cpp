// C_mv_perform and C_mv_perform_request: one HTTP request from R. Both collect their arguments
// into a field vector; from there one path converts the fields (which can raise R errors), then
// acquires library memory, runs the engine, and releases every library resource before the
// result is built or a condition is raised.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "binding/body_vector.h"
#include "binding/conditions.h"
#include "binding/handles.h"
#include "binding/last_exchange.h"
#include "binding/perform_callbacks.h"
#include "binding/perform_result.h"
#include "binding/perform_steps.h"
#include "binding/pool_handle.h"
#include "binding/request_fields.h"
#include "binding/request_object.h"
#include "binding/response_object.h"
#include "binding/routines.h"
#include "core/alloc.h"
#include "engine/download.h"
#include "engine/multi.h"
#include "engine/perform.h"
#include "engine/records.h"
#include "http/body_sink.h"
#include "trace/redact.h"
#include "trace/trace_log.h"

namespace mv::binding {

namespace {

// A failed request as an R condition, once every library resource but the response is released.
[[noreturn]] void raise_perform_failure(ErrorCode rc, ErrorInfo err, Response* resp,
                                        const char* url, SEXP* slot) {
  response_free(resp);
  if (err.code == 0) {
    err.code = rc;
    if (err.message[0] == '\0') {
      std::snprintf(err.message, sizeof err.message, "request failed (%s)",
                    error_code_name(static_cast<uint32_t>(rc)));
    }
  }
  if (rc == mv_cancelled_error && *slot == nullptr) {
    err.code = mv_interrupted_error;
    std::strcpy(err.message, "request interrupted by the user");
  }
  raise_engine_failure(err, url, slot, nullptr, nullptr);
}

// One request from a field vector (protected by the caller).
SEXP perform_fields(SEXP fields) {
  // 1. Every argument error is raised here, before library memory is acquired.
  PerformInput in;
  perform_input_read(fields, &in);
  // Bodies the caller has let go of are given back before this one arrives, not after.
  body_vector_reclaim();

  // 2. Continuation tokens, protected until the routine returns.
  SEXP pair = R_NilValue;
  if (in.body_function != nullptr) pair = Rf_allocVector(VECSXP, 2);
  PROTECT(pair);
  if (in.body_function != nullptr) {
    SET_VECTOR_ELT(pair, 0, in.body_function);
    SET_VECTOR_ELT(pair, 1, R_MakeUnwindCont());
  }
  SEXP callback_token = PROTECT(in.body_callback != nullptr ? R_MakeUnwindCont() : R_NilValue);
  SEXP helper_token = PROTECT(R_MakeUnwindCont());
  const char* error_url = condition_url(in.url, &in.secrets, helper_token);
  in.opts.cancel = check_interrupt;
  in.opts.cancel_data = nullptr;

  // 3. From here on library memory is held; nothing may raise until it is released.
  BodyFunctionState* body_state =
      in.body_function != nullptr ? body_function_open(pair, &in.request) : nullptr;
  if (in.body_function != nullptr && body_state == nullptr) {
    UNPROTECT(3);
    Rf_error("out of memory");
  }
  PerformSinks sinks;
  ErrorInfo err;
  error_clear(&err);
  if (body_parts_input_present(&in.body_parts) &&
      body_parts_input_open(&in.body_parts, &in.request, &err) != mv_ok) {
    body_function_discard(body_state);
    UNPROTECT(3);
    raise_request_error(&err, error_url);
  }
  if (!sinks_open(&sinks, &in, callback_token, &err)) {
    body_parts_input_discard(&in.request);
    body_function_discard(body_state);
    UNPROTECT(3);
    raise_request_error(&err, error_url);
  }

  // 4. The request, with this routine's own condition slot.
  in.opts.trace = in.trace_log;
  trace_init(in.trace_log);
  verbose_output_attach(&in.verbose, in.trace_log);
  Response resp;
  std::memset(&resp, 0, sizeof resp);
  SEXP slot = nullptr;
  SEXP* saved_slot = pending_condition_slot;
  pending_condition_slot = &slot;
  ErrorCode rc = multi_perform_one(&resp, in.url, &in.request, &in.opts, &err);
  pending_condition_slot = saved_slot;

  // 5. An unwind out of a callback continues once everything is released.
  BodyFunctionOutcome body = body_function_close(body_state);
  if (body.unwound) {
    condition_slot_release(&slot);
    download_discard(sinks.download);
    response_free(&resp);
    UNPROTECT(3);
    R_ContinueUnwind(body.token);
  }
  // The display stopped showing when R unwound out of it (an interrupt, a failing connection).
  if (in.verbose.guard.unwound && !in.verbose.guard.resumed) {
    condition_slot_release(&slot);
    download_discard(sinks.download);
    response_free(&resp);
    UNPROTECT(3);
    guard_resume(&in.verbose.guard);
  }
  RCallGuard* callback_guard = &sinks.callback_state.guard;
  if (in.body_callback != nullptr && callback_guard->unwound && !callback_guard->resumed) {
    condition_slot_release(&slot);
    response_free(&resp);
    UNPROTECT(3);
    guard_resume(callback_guard);
  }

  // 6. The download, then the result list, with the response freed whether or not R jumps.
  rc = download_finish(sinks.download, rc, &resp, &err);
  if (rc == mv_ok) {
    condition_slot_release(&slot);
    ResultCall call = {&resp, verbose_result_trace(&in.verbose, in.trace_log), in.pool};
    SEXP result = call_then_cleanup(build_result, &call, free_response, &resp, helper_token);
    UNPROTECT(3);
    return result;
  }
  UNPROTECT(3);
  raise_perform_failure(rc, err, &resp, error_url, &slot);
}

}  // namespace

}  // namespace mv::binding

using namespace mv::binding;

extern "C" SEXP C_mv_perform(SEXP method, SEXP url, SEXP header_names, SEXP header_values,
                             SEXP body, SEXP timeout_ms, SEXP max_redirects, SEXP verify,
                             SEXP max_body_bytes, SEXP user_agent, SEXP decompress, SEXP pool,
                             SEXP download_path, SEXP body_callback, SEXP proxy, SEXP tls,
                             SEXP trace, SEXP secret_names, SEXP http_version, SEXP stream,
                             SEXP body_function, SEXP stream_timeout_ms) {
  const SEXP args[field::positional_count] = {
      method,         url,          header_names,  header_values, body,         timeout_ms,
      max_redirects,  verify,       max_body_bytes, user_agent,   decompress,   pool,
      download_path,  body_callback, proxy,        tls,           trace,        secret_names,
      http_version,   stream,       body_function, stream_timeout_ms,
  };
  SEXP fields = PROTECT(request_fields_from_args(args));
  SEXP result = perform_fields(fields);
  UNPROTECT(1);
  return result;
}

extern "C" SEXP C_mv_perform_request(SEXP request) {
  SEXP fields = PROTECT(request_fields_from_list(request));
  SEXP result = perform_fields(fields);
  UNPROTECT(1);
  return result;
}

// The whole of mv_perform() for the requests that need no R code around the call: a request with
// no retries, cache, throttle or signing and no body to read from a file, a form or a function, on
// a usable pool. Anything else is NULL, and the R layer takes it (and raises the argument errors).
extern "C" SEXP C_mv_perform_simple(SEXP req, SEXP default_pool) {
  if (!Rf_inherits(req, "mv_request")) return R_NilValue;
  if (!Rf_isNull(request_own_element(req, RequestField::retry))) return R_NilValue;
  for (const char* needs_r : {"cache", "throttle", "sign"}) {
    if (!Rf_isNull(request_added_element(req, needs_r))) return R_NilValue;
  }
  SEXP kind = request_own_element(req, RequestField::body_kind);
  if (!Rf_isNull(kind)) {
    if (TYPEOF(kind) != STRSXP || XLENGTH(kind) != 1) return R_NilValue;
    const char* text = R_CHAR(STRING_ELT(kind, 0));
    for (const char* read_later : {"file", "function", "multipart"}) {
      if (std::strcmp(text, read_later) == 0) return R_NilValue;
    }
  }
  SEXP pool = request_own_element(req, RequestField::pool);
  if (Rf_isNull(pool)) pool = default_pool;
  SEXP handle = list_element(pool, "handle", 0);
  if (pool_handle_pool(handle) == nullptr) return R_NilValue;
  // A jar that is no longer usable is refused by the R path, with the argument error.
  SEXP jar = request_added_element(req, "cookies");
  if (!Rf_isNull(jar) && !handle_is_usable(list_element(jar, "handle", 0), cookie_jar_tag())) {
    return R_NilValue;
  }
  RequestExtras extras = {handle, R_NilValue, false, R_NilValue, R_NilValue, R_NilValue};
  SEXP fields = PROTECT(request_fields_from_object(req, &extras));
  last_exchange_begin(req);
  SEXP result = PROTECT(perform_fields(fields));
  SEXP attempts = PROTECT(Rf_ScalarInteger(1));
  SEXP resp = PROTECT(response_object(result, req, R_NilValue, attempts));
  last_exchange_end(resp);
  UNPROTECT(4);
  return resp;
}
