// C_mv_stream_read, C_mv_stream_abort and C_mv_stream_trailers: the host's side of a streamed
// response body. Arguments are converted before any library state is touched, since a coercion
// can raise (options(warn = 2)).
#include "binding/routines.h"

#include <cmath>
#include <cstring>

#include "binding/conditions.h"
#include "binding/handles.h"
#include "binding/perform_callbacks.h"
#include "binding/perform_result.h"
#include "binding/r_api.h"
#include "core/error.h"
#include "engine/response_stream.h"

namespace {

using mv::ErrorCode;
using mv::ErrorInfo;
using mv::Phase;
using mv::ResponseStream;

// Larger requests are cut to this, so one read never asks R for an absurd vector.
constexpr double kStreamReadMaxBytes = 67108864.0;  // 64 MiB

[[noreturn]] void raise_read_refusal(const char* message, const char* url) {
  ErrorInfo err;
  mv::error_clear(&err);
  mv::error_set(&err, mv::mv_io_error, Phase::read, "%s", message);
  mv::binding::raise_request_error(&err, url);
}

ResponseStream* stream_of(SEXP handle) {
  return static_cast<ResponseStream*>(mv::binding::handle_address(handle, mv::binding::stream_tag()));
}

}  // namespace

extern "C" {

SEXP C_mv_stream_read(SEXP handle, SEXP max_bytes, SEXP url, SEXP wait_ms) {
  using namespace mv::binding;
  ResponseStream* stream = stream_of(handle);
  double wanted = Rf_asReal(max_bytes);
  const char* url_text = nullptr;
  if (TYPEOF(url) == STRSXP && XLENGTH(url) == 1) {
    SEXP elt = STRING_ELT(url, 0);
    url_text = elt == NA_STRING ? "NA" : Rf_translateCharUTF8(elt);
  }
  int wait = Rf_asInteger(wait_ms);

  if (stream == nullptr) {
    raise_read_refusal(
        "this response's body is no longer readable: its connection did not survive "
        "serialization, or the response was edited",
        url_text);
  }
  if (mv::response_stream_in_body_function(stream)) {
    raise_read_refusal("a response cannot be read from inside its own request body function",
                       url_text);
  }
  uint64_t count = 1;
  if (!std::isnan(wanted) && wanted >= 1) {
    count = static_cast<uint64_t>(wanted < kStreamReadMaxBytes ? wanted : kStreamReadMaxBytes);
  }

  ErrorInfo err;
  mv::error_clear(&err);
  const uint8_t* data = nullptr;
  uint64_t len = 0;
  SEXP slot = nullptr;
  SEXP* saved = pending_condition_slot;
  pending_condition_slot = &slot;
  ErrorCode rc = mv::response_stream_read(stream, count, &data, &len, wait, &err);
  pending_condition_slot = saved;

  if (rc == mv::mv_ok) {
    condition_slot_release(&slot);
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(len)));
    if (len != 0) std::memcpy(RAW(out), data, static_cast<size_t>(len));
    mv::response_stream_consume(stream, len);
    UNPROTECT(1);
    return out;
  }

  // An R error raised inside a request body function that the session called while this read
  // waited continues from here, unchanged.
  // Only a body function has a guard; a file or form body is read by the library.
  auto* body = mv::response_stream_body_reader(stream) == body_function_read
                   ? static_cast<BodyFunctionState*>(mv::response_stream_body_state(stream))
                   : nullptr;
  RCallGuard* guard = body != nullptr ? &body->guard : nullptr;
  if (err.code == 0) {
    Phase phase = err.phase;
    mv::error_set(&err, rc, phase, "reading the response body failed (%s)",
                  mv::error_code_name(static_cast<uint32_t>(rc)));
  }
  // A cancellation without a captured condition (an abort, say) keeps the engine's message.
  raise_engine_failure(err, url_text, &slot, guard, nullptr);
}

SEXP C_mv_stream_abort(SEXP handle) {
  using namespace mv::binding;
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != stream_tag()) return R_NilValue;
  ResponseStream* stream = stream_of(handle);
  if (mv::response_stream_in_body_function(stream)) {
    raise_read_refusal("a response cannot be aborted from inside its own request body function",
                       nullptr);
  }
  if (stream != nullptr) {
    // An HTTP/2 reset may wait briefly; an interrupt caught meanwhile only cuts that wait short.
    SEXP slot = nullptr;
    SEXP* saved = pending_condition_slot;
    pending_condition_slot = &slot;
    mv::response_stream_abort(stream);
    pending_condition_slot = saved;
    condition_slot_release(&slot);
  }
  return R_NilValue;
}

SEXP C_mv_stream_trailers(SEXP handle) {
  using namespace mv::binding;
  ResponseStream* stream = stream_of(handle);
  if (stream == nullptr || !mv::response_stream_trailers_ready(stream)) return R_NilValue;
  return header_list_to_r(mv::response_stream_trailers(stream));
}

}  // extern "C"
