#include "binding/conditions.h"

#include <cstring>

#include <R_ext/GraphicsEngine.h>

#include "core/deadline.h"

namespace mv::binding {

SEXP* pending_condition_slot = nullptr;

namespace {

SEXP g_interrupt_classes = nullptr;

constexpr uint64_t kInterruptCheckIntervalMs = 20;

SEXP check_user_interrupt_body(void*) {
  // R_CheckUserInterrupt also runs R_ProcessEvents, which can itself signal (time limits, event
  // handlers); both must happen inside the tryCatch, or a jump would skip the engine's clean-up.
  R_CheckUserInterrupt();
  return R_NilValue;
}

SEXP catch_condition(SEXP condition, void* data) {
  SEXP* slot = static_cast<SEXP*>(data);
  if (*slot == nullptr) {
    R_PreserveObject(condition);
    *slot = condition;
  }
  return R_NilValue;
}

void guard_cleanup(void* data, Rboolean jump) {
  if (!jump) return;
  // Leave R's unwind suspended here; the routine resumes it after the engine has unwound its own
  // frames normally.
  std::longjmp(static_cast<RCallGuard*>(data)->return_context, 1);
}

struct CleanupCall {
  void (*cleanup)(void*);
  void* data;
};

void run_cleanup(void* data, Rboolean) {
  CleanupCall* call = static_cast<CleanupCall*>(data);
  call->cleanup(call->data);
}

SEXP utf8_scalar(const char* s) {
  return Rf_ScalarString(Rf_mkCharCE(s, CE_UTF8));
}

}  // namespace

void conditions_init() {
  g_interrupt_classes = Rf_allocVector(STRSXP, 2);
  R_PreserveObject(g_interrupt_classes);
  SET_STRING_ELT(g_interrupt_classes, 0, Rf_mkChar("interrupt"));
  SET_STRING_ELT(g_interrupt_classes, 1, Rf_mkChar("error"));
}

void raise_request_error(const ErrorInfo* err, const char* url) {
  ErrorInfo copy;
  if (err != nullptr) {
    copy = *err;
  } else {
    error_clear(&copy);
  }
  copy.message[sizeof copy.message - 1] = '\0';
  copy.native_source[sizeof copy.native_source - 1] = '\0';
  const char* message = copy.message[0] != '\0' ? copy.message : "request failed";

  SEXP ns_name = PROTECT(Rf_mkString("morvel"));
  SEXP ns = PROTECT(R_FindNamespace(ns_name));
  SEXP args = PROTECT(Rf_allocList(6));
  SEXP cell = args;
  SETCAR(cell, Rf_ScalarInteger(error_public_code(copy.code)));
  cell = CDR(cell);
  SETCAR(cell, utf8_scalar(message));
  cell = CDR(cell);
  SETCAR(cell, url != nullptr ? utf8_scalar(url) : R_NilValue);
  cell = CDR(cell);
  SETCAR(cell, Rf_mkString(error_phase_name(static_cast<uint32_t>(copy.phase))));
  cell = CDR(cell);
  SETCAR(cell, copy.native_source[0] != '\0' ? Rf_mkString(copy.native_source) : R_NilValue);
  cell = CDR(cell);
  SETCAR(cell, Rf_ScalarInteger(copy.native_code));
  SEXP call = PROTECT(Rf_lcons(Rf_install("mv_stop_from_c"), args));
  Rf_eval(call, ns);
  UNPROTECT(4);
  // A handler that lets mv_stop_from_c return must not turn the failure into a success.
  Rf_error("%s", message);
}

int check_interrupt(void*) {
  SEXP local = nullptr;
  SEXP* slot = pending_condition_slot != nullptr ? pending_condition_slot : &local;
  if (*slot != nullptr) return 1;
  // R_tryCatch evaluates R's tryCatch, which costs more than a whole keep-alive request on
  // loopback, and the transport asks before every transfer and between waits. A pending
  // interrupt is always looked at at once; otherwise R is asked at most every 20 ms, which still
  // lets it run its event handlers well inside one 100 ms wait slice.
  static uint64_t last_asked_ms = 0;
  uint64_t now = monotonic_ms();
  if (R_interrupts_pending == 0 && last_asked_ms != 0 &&
      now - last_asked_ms < kInterruptCheckIntervalMs) {
    return 0;
  }
  last_asked_ms = now;
  R_tryCatch(check_user_interrupt_body, nullptr, g_interrupt_classes, catch_condition, slot,
             nullptr, nullptr);
  if (*slot == nullptr) return 0;
  if (slot == &local) condition_slot_release(&local);
  return 1;
}

void condition_slot_release(SEXP* slot) {
  if (slot == nullptr || *slot == nullptr) return;
  R_ReleaseObject(*slot);
  *slot = nullptr;
}

void guard_init(RCallGuard* guard, SEXP token) {
  std::memset(guard, 0, sizeof *guard);
  guard->token = token;
}

SEXP guarded_r_call(RCallGuard* guard, SEXP (*fn)(void*), void* data) {
  if (guard->unwound) return nullptr;
  if (setjmp(guard->return_context) != 0) {
    guard->unwound = 1;
    return nullptr;
  }
  return R_UnwindProtect(fn, data, guard_cleanup, guard, guard->token);
}

void guard_resume(RCallGuard* guard) {
  guard->resumed = 1;
  R_ContinueUnwind(guard->token);
}

SEXP call_then_cleanup(SEXP (*fn)(void*), void* data, void (*cleanup)(void*), void* cleanup_data,
                       SEXP token) {
  CleanupCall call = {cleanup, cleanup_data};
  return R_UnwindProtect(fn, data, run_cleanup, &call, token);
}

void raise_engine_failure(ErrorInfo err, const char* url, SEXP* slot, RCallGuard* guard_a,
                          RCallGuard* guard_b) {
  RCallGuard* guards[2] = {guard_a, guard_b};
  for (RCallGuard* guard : guards) {
    if (guard != nullptr && guard->unwound && !guard->resumed) {
      condition_slot_release(slot);
      guard_resume(guard);
    }
  }
  if (err.code == mv_cancelled_error && slot != nullptr && *slot != nullptr) {
    if (Rf_inherits(*slot, "interrupt")) {
      condition_slot_release(slot);
      err.code = mv_interrupted_error;
      std::strcpy(err.message, "request interrupted by the user");
    } else {
      // An R error signalled while polling is signalled again unchanged.
      SEXP condition = PROTECT(*slot);
      condition_slot_release(slot);
      SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
      Rf_eval(call, R_GlobalEnv);
      UNPROTECT(2);
    }
  }
  condition_slot_release(slot);
  raise_request_error(&err, url);
}

}  // namespace mv::binding
