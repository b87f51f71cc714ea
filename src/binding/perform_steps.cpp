#include "binding/perform_steps.h"

#include <cstring>

#include "binding/perform_result.h"
#include "binding/scratch.h"
#include "core/alloc.h"
#include "engine/download.h"
#include "trace/redact.h"

namespace mv::binding {

namespace {

struct RedactCall {
  ByteBuffer* buf;
  const char* out;
};

SEXP copy_to_r_alloc(void* data) {
  RedactCall* call = static_cast<RedactCall*>(data);
  char* copy = static_cast<char*>(scratch_alloc(static_cast<size_t>(call->buf->length) + 1));
  std::memcpy(copy, call->buf->data, static_cast<size_t>(call->buf->length));
  copy[call->buf->length] = '\0';
  call->out = copy;
  return R_NilValue;
}

void free_buffer(void* data) { buffer_free(static_cast<ByteBuffer*>(data)); }

}  // namespace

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

SEXP build_result(void* data) {
  ResultCall* call = static_cast<ResultCall*>(data);
  return response_to_r(call->resp, call->trace, call->pool);
}

void free_response(void* data) { response_free(static_cast<Response*>(data)); }

bool is_success_status(int32_t status) { return status >= 200 && status <= 299; }

BodyFunctionState* body_function_open(SEXP pair, Request* request) {
  BodyFunctionState* state =
      static_cast<BodyFunctionState*>(counted_calloc(1, sizeof(BodyFunctionState)));
  if (state == nullptr || !buffer_init(&state->piece, 0, UINT64_MAX)) {
    counted_free(state);
    return nullptr;
  }
  R_PreserveObject(pair);
  state->pair = pair;
  guard_init(&state->guard, VECTOR_ELT(pair, 1));
  request->body_read = body_function_read;
  request->body_release = body_function_release;
  request->body_state = state;
  return state;
}

void body_function_discard(BodyFunctionState* state) {
  if (state == nullptr) return;
  buffer_free(&state->piece);
  R_ReleaseObject(state->pair);
  counted_free(state);
}

BodyFunctionOutcome body_function_close(BodyFunctionState* state) {
  BodyFunctionOutcome out = {0, nullptr};
  if (state == nullptr) return out;
  out.unwound = state->guard.unwound && !state->guard.resumed;
  out.token = state->guard.token;
  if (state->released) {
    R_ReleaseObject(state->pair);
    counted_free(state);
  } else {
    state->free_on_release = 1;
  }
  return out;
}

bool sinks_open(PerformSinks* sinks, PerformInput* in, SEXP callback_token, ErrorInfo* err) {
  std::memset(sinks, 0, sizeof *sinks);
  if (in->body_callback != nullptr) {
    sinks->callback_state.r_callback = in->body_callback;
    guard_init(&sinks->callback_state.guard, callback_token);
    callback_sink_init(&sinks->callback_sink, &sinks->callback_state);
    in->opts.sink = &sinks->callback_sink;
  } else if (in->download_path != nullptr) {
    sinks->download = download_sink_open(in->download_path, err);
    if (sinks->download == nullptr) return false;
    in->opts.sink = sinks->download;
  }
  return true;
}

void download_discard(BodySink* download) {
  if (download == nullptr) return;
  sink_abort(download);
  sink_release(download);
}

ErrorCode download_finish(BodySink* download, ErrorCode rc, Response* resp, ErrorInfo* err) {
  if (download == nullptr) return rc;
  if (rc == mv_ok && is_success_status(resp->status)) {
    rc = sink_finish(download, err);
    if (rc != mv_ok) {
      response_free(resp);
      sink_abort(download);
    }
  } else {
    sink_abort(download);
  }
  sink_release(download);
  return rc;
}


void entry_read(PerformEntry* e, SEXP x, SEXP keep, R_xlen_t k, SEXP token) {
  SEXP fields = request_fields_from_list(x);
  SET_VECTOR_ELT(keep, k, fields);
  SET_VECTOR_ELT(keep, k + 1, R_NilValue);
  std::memset(&e->in, 0, sizeof e->in);
  perform_input_read(fields, &e->in);
  if (e->in.body_callback != nullptr || e->in.opts.stream) {
    Rf_error("a request run beside others cannot stream its body or pass it to a callback");
  }
  if (e->in.body_function != nullptr) {
    SEXP pair = Rf_allocVector(VECSXP, 2);
    SET_VECTOR_ELT(keep, k + 1, pair);
    SET_VECTOR_ELT(pair, 0, e->in.body_function);
    SET_VECTOR_ELT(pair, 1, R_MakeUnwindCont());
  }
  e->error_url = condition_url(e->in.url, &e->in.secrets, token);
  e->in.opts.cancel = check_interrupt;
  e->in.opts.cancel_data = nullptr;
  e->in.opts.trace = e->in.trace_log;
}

void entry_start(PerformEntry* e, SEXP pair, Multi* m, int64_t tag, uint64_t not_before_ms) {
  std::memset(&e->resp, 0, sizeof e->resp);
  std::memset(&e->item, 0, sizeof e->item);
  e->item.url = e->in.url;
  e->item.request = &e->in.request;
  e->item.opts = &e->in.opts;
  e->item.resp = &e->resp;
  e->item.tag = tag;
  e->item.not_before_ms = not_before_ms;
  trace_init(e->in.trace_log);
  verbose_output_attach(&e->in.verbose, e->in.trace_log);
  ErrorInfo err;
  error_clear(&err);
  e->body_state = nullptr;
  e->download = nullptr;
  ErrorCode rc = mv_ok;
  if (e->in.body_function != nullptr) {
    e->body_state = body_function_open(pair, &e->in.request);
    if (e->body_state == nullptr) {
      error_set(&err, mv_memory_error, Phase::none, "out of memory");
      rc = mv_memory_error;
    }
  }
  if (rc == mv_ok && body_parts_input_present(&e->in.body_parts)) {
    rc = body_parts_input_open(&e->in.body_parts, &e->in.request, &err);
  }
  if (rc == mv_ok && e->in.download_path != nullptr) {
    e->download = download_sink_open(e->in.download_path, &err);
    if (e->download == nullptr) {
      rc = err.code != mv_ok ? static_cast<ErrorCode>(err.code) : mv_io_error;
    }
    e->in.opts.sink = e->download;
  }
  if (rc == mv_ok) rc = multi_add(m, &e->item, &err);
  if (rc != mv_ok) {
    body_parts_input_discard(&e->in.request);
    body_function_discard(e->body_state);
    e->body_state = nullptr;
    download_discard(e->download);
    e->download = nullptr;
    e->item.rc = rc;
    e->item.err = err;
    response_init(&e->resp);
    return;
  }
  e->in_engine = 1;
}

void entry_settle(PerformEntry* e, SEXP* unwind_token) {
  e->in_engine = 0;
  BodyFunctionOutcome body = body_function_close(e->body_state);
  e->body_state = nullptr;
  if (body.unwound && *unwind_token == nullptr) *unwind_token = body.token;
  RCallGuard* shown = &e->in.verbose.guard;
  if (shown->unwound && !shown->resumed && *unwind_token == nullptr) *unwind_token = shown->token;
  e->item.rc = download_finish(e->download, e->item.rc, &e->resp, &e->item.err);
  e->download = nullptr;
  e->holds_resp = e->item.rc == mv_ok;
}

void entry_release(PerformEntry* e) {
  if (!e->holds_resp) return;
  e->holds_resp = 0;
  response_free(&e->resp);
}

SEXP entry_result(PerformEntry* e, SEXP token) {
  if (e->item.rc == mv_ok) {
    ResultCall call = {&e->resp, verbose_result_trace(&e->in.verbose, e->in.trace_log),
                       e->in.pool};
    e->holds_resp = 0;
    return call_then_cleanup(build_result, &call, free_response, &e->resp, token);
  }
  return request_condition(&e->item.err, e->error_url);
}

}  // namespace mv::binding
