#include "binding/perform_steps.h"

#include <cstring>

#include "binding/perform_result.h"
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
  char* copy = R_alloc(static_cast<size_t>(call->buf->length) + 1, 1);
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


}  // namespace mv::binding
