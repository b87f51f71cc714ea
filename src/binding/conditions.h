// How failures, interrupts and R errors cross the boundary: request failures raised as R
// conditions through the package's mv_stop_from_c, interrupts noticed between wait slices, and
// calls into R code guarded so that an R error cannot jump over the library's clean-up.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "binding/r_api.h"
#include "core/error.h"

namespace mv::binding {

// Allocates and preserves the class vector c("interrupt", "error"); called once at load.
void conditions_init();

// Signals the failure as an R condition through mv_stop_from_c(code, message, url, phase,
// native_source, native_code) in the package namespace; url may be null. Never returns: should
// mv_stop_from_c return, a plain R error with the message is raised instead. The caller must have
// released every library resource first, since this jumps.
[[noreturn]] void raise_request_error(const ErrorInfo* err, const char* url);
// The same condition, returned instead of signalled (mv_condition_from_c). Allocates.
SEXP request_condition(const ErrorInfo* err, const char* url);

// The slot that receives a condition caught while the running routine waits, or null. A routine
// that runs a blocking engine call saves it, points it at its own local slot for the length of the
// call and restores the saved value afterwards, so that a routine called from a callback sees its
// own slot.
extern SEXP* pending_condition_slot;

// The engine's cancel check (RequestOptions.cancel), with null data: 1 when the request must stop
// because the user interrupted or an R error was signalled while checking, else 0. The caught
// condition stays preserved in the pending slot for the routine to deal with.
int check_interrupt(void* unused);

// Releases the condition held in *slot, if any, and empties the slot.
void condition_slot_release(SEXP* slot);

struct RCallGuard {
  SEXP token;          // from R_MakeUnwindCont, protected by the owning routine
  int32_t unwound;     // 1 once R unwound out of a guarded call instead of returning
  int32_t resumed;     // 1 once the unwind was resumed; it is resumed at most once
  std::jmp_buf return_context;
};

// A guard ready for use with token (which the caller keeps protected).
void guard_init(RCallGuard* guard, SEXP token);

// Calls fn(data) under R_UnwindProtect. Returns what fn returned, or null when R unwound instead
// (then guard->unwound is 1 and the unwind is suspended until guard_resume). A guard that has
// already unwound calls nothing. fn must not leave C++ objects with destructors in its frame.
SEXP guarded_r_call(RCallGuard* guard, SEXP (*fn)(void*), void* data);

// Resumes a suspended unwind (once). Call only after every library resource has been released.
[[noreturn]] void guard_resume(RCallGuard* guard);

// Runs fn(data) under R_UnwindProtect with token and calls cleanup(cleanup_data) afterwards
// whether fn returned or R jumped (the jump then continues). For building R results from library
// memory that must be freed on every path.
SEXP call_then_cleanup(SEXP (*fn)(void*), void* data, void (*cleanup)(void*), void* cleanup_data,
                       SEXP token);

// The shared ending of a routine whose engine call failed, after the routine has released every
// library resource of the request. In order: resumes an unwind that began in a guarded callback;
// signals again an R error caught while polling; turns a caught interrupt into
// mv_interrupted_error "request interrupted by the user"; otherwise raises err with url. The slot
// is released on every path. Guards may be null.
[[noreturn]] void raise_engine_failure(ErrorInfo err, const char* url, SEXP* slot,
                                       RCallGuard* guard_a, RCallGuard* guard_b);

}  // namespace mv::binding
