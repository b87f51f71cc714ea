#include "binding/perform_callbacks.h"

#include <cstring>

#include "core/alloc.h"
#include "core/fiber.h"

namespace mv::binding {

namespace {

struct CallbackCall {
  SEXP callback;
  const uint8_t* bytes;
  uint64_t n;
};

// Runs under the guard: every R allocation of the call happens here, where an R error is caught.
SEXP eval_body_callback(void* data) {
  CallbackCall* call = static_cast<CallbackCall*>(data);
  SEXP piece = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(call->n)));
  if (call->n != 0) std::memcpy(RAW(piece), call->bytes, static_cast<size_t>(call->n));
  SEXP expr = PROTECT(Rf_lang2(call->callback, piece));
  SEXP value = Rf_eval(expr, R_GlobalEnv);
  UNPROTECT(2);
  return value;
}

ErrorCode callback_sink_write(BodySink* sink, const uint8_t* bytes, uint64_t n, ErrorInfo* err) {
  BodyCallbackState* state = static_cast<BodyCallbackState*>(sink->ctx);
  // After an unwind or a stop, R must not be entered again for this transfer.
  if (state->guard.unwound || state->stopped) return mv_cancelled_error;
  CallbackCall call = {state->r_callback, bytes, n};
  SEXP value = guarded_r_call(&state->guard, eval_body_callback, &call);
  // Test the flag before value: an unwound call returns a null pointer, which TYPEOF would
  // dereference.
  if (state->guard.unwound) {
    error_set(err, mv_cancelled_error, Phase::read, "the body callback did not return");
    return mv_cancelled_error;
  }
  // Only a single logical FALSE stops the transfer; NULL, NA, 0L or c(FALSE, FALSE) let it go on.
  if (TYPEOF(value) == LGLSXP && XLENGTH(value) == 1 && LOGICAL(value)[0] == FALSE) {
    state->stopped = 1;
    sink->stopped = 1;
    error_set(err, mv_cancelled_error, Phase::read, "the body callback stopped the transfer");
    return mv_cancelled_error;
  }
  return mv_ok;
}

SEXP eval_body_function(void* data) {
  SEXP fn = static_cast<SEXP>(data);
  SEXP expr = PROTECT(Rf_lang1(fn));
  SEXP value = PROTECT(Rf_eval(expr, R_GlobalEnv));
  if (value != R_NilValue && TYPEOF(value) != RAWSXP) {
    // A wrong value is the caller's argument fault, raised here under the guard so that the
    // condition reaches R once the request has been released.
    SEXP ns_name = PROTECT(Rf_mkString("morvel"));
    SEXP ns = PROTECT(R_FindNamespace(ns_name));
    SEXP call = PROTECT(Rf_lang2(Rf_install("body_function_type_error"), value));
    Rf_eval(call, ns);
    UNPROTECT(3);
  }
  UNPROTECT(2);
  return value;
}

SEXP check_user_interrupt(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

}  // namespace

void callback_sink_init(BodySink* sink, BodyCallbackState* state) {
  std::memset(sink, 0, sizeof *sink);
  sink->write = callback_sink_write;
  sink->ctx = state;
}

ErrorCode body_function_read(void* data, const uint8_t** out_data, uint64_t* out_len,
                             const Deadline* deadline, ErrorInfo* err) {
  BodyFunctionState* state = static_cast<BodyFunctionState*>(data);
  SEXP fn = VECTOR_ELT(state->pair, 0);
  // A run of empty pieces sends no byte, so the idle limit bounds it as well as the deadline.
  Deadline d = deadline_for_wait(deadline != nullptr ? *deadline : deadline_infinite());
  for (;;) {
    SEXP value = guarded_r_call(&state->guard, eval_body_function, fn);
    if (state->guard.unwound) {
      error_set(err, mv_cancelled_error, Phase::write, "the request body function did not return");
      return mv_cancelled_error;
    }
    if (value == R_NilValue) {
      *out_data = nullptr;
      *out_len = 0;
      return mv_ok;
    }
    if (TYPEOF(value) != RAWSXP) {
      error_set(err, mv_http_parse_error, Phase::write,
                "the request body function must return a raw vector, or NULL at the end");
      return mv_http_parse_error;
    }
    uint64_t n = static_cast<uint64_t>(XLENGTH(value));
    if (n != 0) {
      // The value is unprotected once the guarded call has returned; it is copied before anything
      // else can allocate.
      buffer_clear(&state->piece);
      if (!buffer_append(&state->piece, RAW(value), n)) {
        error_set(err, mv_memory_error, Phase::write, "out of memory");
        return mv_memory_error;
      }
      *out_data = state->piece.data;
      *out_len = state->piece.length;
      return mv_ok;
    }
    if (deadline_expired(d)) {
      char limit[64];
      deadline_describe(d, limit, sizeof limit);
      error_set(err, mv_timeout_error, Phase::write,
                "%s expired: the request body function returned only empty pieces", limit);
      return mv_timeout_error;
    }
    // An empty piece means "nothing yet": wait one slice instead of spinning (letting the other
    // exchanges run), and let an interrupt through (it unwinds the guard, which the next pass
    // reports).
    fiber_wait(-1, false, deadline_wait_ms(d, kWaitSliceMs));
    guarded_r_call(&state->guard, check_user_interrupt, nullptr);
  }
}

// The buffer goes at the first release, but the record is freed here only if the routine has
// already set free_on_release. Otherwise it stays, because the routine still reads its guard and
// then frees it.
void body_function_release(void* data) {
  BodyFunctionState* state = static_cast<BodyFunctionState*>(data);
  if (state == nullptr || state->released) return;
  state->released = 1;
  buffer_free(&state->piece);
  if (state->free_on_release) {
    R_ReleaseObject(state->pair);
    counted_free(state);
  }
}

}  // namespace mv::binding
