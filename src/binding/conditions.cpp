#include "binding/conditions.h"

#include <cstring>

#include <R_ext/GraphicsEngine.h>

#include "core/deadline.h"
#include "core/fiber.h"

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

namespace {

// The error record with its strings made safe to read: terminated, and a message at all.
ErrorInfo terminated_copy(const ErrorInfo* err) {
  ErrorInfo copy;
  if (err != nullptr) {
    copy = *err;
  } else {
    error_clear(&copy);
  }
  copy.message[sizeof copy.message - 1] = '\0';
  copy.native_source[sizeof copy.native_source - 1] = '\0';
  if (copy.message[0] == '\0') std::strcpy(copy.message, "request failed");
  return copy;
}

// The pairlist code, message, url, phase, native_source, native_code that mv_stop_from_c and
// mv_condition_from_c take.
SEXP failure_args(const ErrorInfo& copy, const char* url) {
  SEXP args = PROTECT(Rf_allocList(6));
  SEXP cell = args;
  SETCAR(cell, Rf_ScalarInteger(error_public_code(copy.code)));
  cell = CDR(cell);
  SETCAR(cell, utf8_scalar(copy.message));
  cell = CDR(cell);
  SETCAR(cell, url != nullptr ? utf8_scalar(url) : R_NilValue);
  cell = CDR(cell);
  SETCAR(cell, Rf_mkString(error_phase_name(static_cast<uint32_t>(copy.phase))));
  cell = CDR(cell);
  SETCAR(cell, copy.native_source[0] != '\0' ? Rf_mkString(copy.native_source) : R_NilValue);
  cell = CDR(cell);
  SETCAR(cell, Rf_ScalarInteger(copy.native_code));
  UNPROTECT(1);
  return args;
}

SEXP call_in_namespace(const char* fn, SEXP args) {
  SEXP ns_name = PROTECT(Rf_mkString("morvel"));
  SEXP ns = PROTECT(R_FindNamespace(ns_name));
  SEXP call = PROTECT(Rf_lcons(Rf_install(fn), args));
  SEXP value = Rf_eval(call, ns);
  UNPROTECT(3);
  return value;
}

}  // namespace

void raise_request_error(const ErrorInfo* err, const char* url) {
  ErrorInfo copy = terminated_copy(err);
  call_in_namespace("mv_stop_from_c", failure_args(copy, url));
  // A handler that lets mv_stop_from_c return must not turn the failure into a success.
  Rf_error("%s", copy.message);
}

SEXP request_condition(const ErrorInfo* err, const char* url) {
  ErrorInfo copy = terminated_copy(err);
  return call_in_namespace("mv_condition_from_c", failure_args(copy, url));
}

namespace {

struct InterruptAsk {
  SEXP* slot;
};

void ask_r_about_interrupt(void* data) {
  R_tryCatch(check_user_interrupt_body, nullptr, g_interrupt_classes, catch_condition,
             static_cast<InterruptAsk*>(data)->slot, nullptr, nullptr);
}

}  // namespace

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
  // R checks the C stack it runs on, so an exchange on its own stack asks from the engine's.
  InterruptAsk ask = {slot};
  fiber_call_on_main(ask_r_about_interrupt, &ask);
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

namespace {

// The frame that setjmp marks must be left only by R's unwinding or by its own return, so it is
// a function of its own, on the stack R runs on.
SEXP guarded_r_call_here(RCallGuard* guard, SEXP (*fn)(void*), void* data) {
  if (guard->unwound) return nullptr;
  if (setjmp(guard->return_context) != 0) {
    guard->unwound = 1;
    return nullptr;
  }
  return R_UnwindProtect(fn, data, guard_cleanup, guard, guard->token);
}

struct GuardedCall {
  RCallGuard* guard;
  SEXP (*fn)(void*);
  void* data;
  SEXP value;
};

void guarded_call_on_main(void* data) {
  auto* call = static_cast<GuardedCall*>(data);
  call->value = guarded_r_call_here(call->guard, call->fn, call->data);
}

}  // namespace

SEXP guarded_r_call(RCallGuard* guard, SEXP (*fn)(void*), void* data) {
  if (fiber_current() == nullptr) return guarded_r_call_here(guard, fn, data);
  // A request running as a fiber calls R from the engine's stack, where R's own stack checks and
  // its unwinding hold.
  GuardedCall call = {guard, fn, data, nullptr};
  fiber_call_on_main(guarded_call_on_main, &call);
  return call.value;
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
