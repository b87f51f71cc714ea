// C_mv_dry_run: the head a request would send, from the engine's own head builder, with nothing
// sent. The request's fields are converted as for a perform; a file or form body is opened only
// to learn its size, and a body function is never called.
#include <cstring>

#include "binding/body_parts_input.h"
#include "binding/conditions.h"
#include "binding/perform_steps.h"
#include "binding/request_fields.h"
#include "binding/routines.h"
#include "core/buffer.h"
#include "engine/dry_run.h"

namespace mv::binding {

namespace {

// Stands in for a body function: the dry run only needs to know that the body is streamed.
ErrorCode body_not_read(void*, const uint8_t**, uint64_t*, const Deadline*, ErrorInfo* err) {
  error_set(err, mv_http_parse_error, Phase::write, "a dry run reads no body");
  return mv_http_parse_error;
}

SEXP head_to_r(void* data) {
  const ByteBuffer* head = static_cast<const ByteBuffer*>(data);
  SEXP bytes = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(head->length)));
  if (head->length != 0) std::memcpy(RAW(bytes), head->data, static_cast<size_t>(head->length));
  UNPROTECT(1);
  return bytes;
}

void free_head(void* data) { buffer_free(static_cast<ByteBuffer*>(data)); }

}  // namespace

}  // namespace mv::binding

using namespace mv::binding;

extern "C" SEXP C_mv_dry_run(SEXP request) {
  SEXP fields = PROTECT(request_fields_from_list(request));
  // Every argument error is raised here, before library memory is acquired.
  PerformInput in;
  perform_input_read(fields, &in);
  SEXP token = PROTECT(R_MakeUnwindCont());
  const char* error_url = condition_url(in.url, &in.secrets, token);
  if (in.body_function != nullptr) in.request.body_read = body_not_read;

  mv::ErrorInfo err;
  mv::error_clear(&err);
  if (body_parts_input_present(&in.body_parts) &&
      body_parts_input_open(&in.body_parts, &in.request, &err) != mv::mv_ok) {
    UNPROTECT(2);
    raise_request_error(&err, error_url);
  }
  mv::ByteBuffer head;
  mv::ErrorCode rc = mv::dry_run_head(in.url, &in.request, &in.opts, &head, &err);
  body_parts_input_discard(&in.request);
  if (rc != mv::mv_ok) {
    UNPROTECT(2);
    raise_request_error(&err, error_url);
  }
  SEXP result = call_then_cleanup(head_to_r, &head, free_head, &head, token);
  UNPROTECT(2);
  return result;
}
