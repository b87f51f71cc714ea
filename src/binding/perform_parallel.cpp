// C_mv_perform_parallel: many requests at once on the engine (engine/multi.h). Every request is
// read from its field list before any library memory is taken, so an argument error raises with
// nothing to release. The engine then runs them all; each one that ends is handed to the R
// function on_done on this routine's stack, as the result list or as its condition, and on_done
// says what happens next: nothing, a retry from a fresh field list after a wait (which holds up
// no other request), or the end of the batch. Everything the engine holds is released on every
// way out, an R error in on_done included.
#include <cstring>

#include "binding/conditions.h"
#include "binding/perform_steps.h"
#include "binding/routines.h"
#include "core/deadline.h"
#include "engine/multi.h"

namespace mv::binding {

namespace {

struct Batch {
  SEXP on_done;
  SEXP keep;      // list: the current field vector and body function pair of each entry
  SEXP token;     // continuation token for the R calls of the routine itself
  R_xlen_t count;
  PerformEntry* entries;
  Multi* multi;
  SEXP slot;          // the interrupt or R error caught while the engine waited
  SEXP* saved_slot;   // the pending condition slot of the caller, put back on every way out
  int32_t stopped;    // on_done ended the batch
  SEXP unwind_token;  // a body function's unwind to resume once everything is released
  const double* delays;  // seconds before each request's first attempt (a throttle's turn), or null
};

// Seconds of a wait as milliseconds: NA and negative values mean none, and a wait past a billion
// seconds (which the clock's milliseconds could not add) that long.
uint64_t delay_ms(double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<uint64_t>((seconds > 1e9 ? 1e9 : seconds) * 1000.0);
}

// Every way out: the engine cancels and finishes what still runs, then each entry lets go.
void batch_release(Batch* b) {
  if (b->multi != nullptr) {
    multi_free(b->multi);
    b->multi = nullptr;
  }
  for (R_xlen_t i = 0; i < b->count; ++i) {
    PerformEntry* e = &b->entries[i];
    if (e->in_engine) entry_settle(e, &b->unwind_token);
    entry_release(e);
  }
}

void batch_cleanup(void* data, Rboolean jump) {
  Batch* b = static_cast<Batch*>(data);
  batch_release(b);
  pending_condition_slot = b->saved_slot;
  // An R error that leaves the routine leaves nothing caught behind.
  if (jump) condition_slot_release(&b->slot);
}

// Hands entry i to on_done and does what it answers: NULL, nothing; FALSE, the end of the batch;
// list(delay = seconds, request = field list), a retry.
void entry_done(Batch* b, R_xlen_t i) {
  PerformEntry* e = &b->entries[i];
  SEXP result = PROTECT(entry_result(e, b->token));
  SEXP index = PROTECT(Rf_ScalarInteger(static_cast<int>(i + 1)));
  SEXP call = PROTECT(Rf_lang3(b->on_done, index, result));
  SEXP answer = PROTECT(Rf_eval(call, R_GlobalEnv));
  if (TYPEOF(answer) == LGLSXP && XLENGTH(answer) == 1 && LOGICAL(answer)[0] == FALSE) {
    b->stopped = 1;
    multi_cancel(b->multi);
  } else if (TYPEOF(answer) == VECSXP && XLENGTH(answer) == 2) {
    uint64_t wait_ms = delay_ms(Rf_asReal(VECTOR_ELT(answer, 0)));
    entry_read(e, VECTOR_ELT(answer, 1), b->keep, 2 * i, b->token);
    entry_start(e, VECTOR_ELT(b->keep, 2 * i + 1), b->multi, i, monotonic_ms() + wait_ms);
    if (!e->in_engine) entry_done(b, i);
  }
  UNPROTECT(4);
}

struct RunCall {
  Batch* batch;
  int32_t max_active;
};

SEXP run_all(void* data) {
  RunCall* run = static_cast<RunCall*>(data);
  Batch* b = run->batch;
  ErrorInfo err;
  error_clear(&err);
  if (multi_create(&b->multi, run->max_active, &err) != mv_ok) Rf_error("out of memory");
  uint64_t now = monotonic_ms();
  for (R_xlen_t i = 0; i < b->count; ++i) {
    entry_start(&b->entries[i], VECTOR_ELT(b->keep, 2 * i + 1), b->multi, i,
                b->delays != nullptr ? now + delay_ms(b->delays[i]) : 0);
    if (!b->entries[i].in_engine) entry_done(b, i);
  }
  constexpr int32_t kBatchOut = 64;
  MultiItem* done[kBatchOut];
  while (multi_pending(b->multi) > 0) {
    int32_t n = multi_run(b->multi, -1, check_interrupt, nullptr, done, kBatchOut);
    for (int32_t k = 0; k < n; ++k) {
      R_xlen_t i = static_cast<R_xlen_t>(done[k]->tag);
      PerformEntry* e = &b->entries[i];
      entry_settle(e, &b->unwind_token);
      // Once the batch has ended, or the user interrupted, the rest end unreported.
      if (b->stopped || b->slot != nullptr || b->unwind_token != nullptr) {
        entry_release(e);
        continue;
      }
      entry_done(b, i);
    }
    if (b->slot != nullptr || b->unwind_token != nullptr) multi_cancel(b->multi);
  }
  return R_NilValue;
}

}  // namespace

}  // namespace mv::binding

using namespace mv;
using namespace mv::binding;

extern "C" SEXP C_mv_perform_parallel(SEXP requests, SEXP max_active, SEXP on_done,
                                      SEXP delays) {
  if (TYPEOF(requests) != VECSXP) Rf_error("`requests` must be a list of requests");
  if (!Rf_isNull(delays) && (TYPEOF(delays) != REALSXP || XLENGTH(delays) != XLENGTH(requests))) {
    Rf_error("`delays` must be NULL or one number of seconds per request");
  }
  if (!Rf_isFunction(on_done)) Rf_error("`on_done` must be a function");
  int active = Rf_asInteger(max_active);
  if (active == NA_INTEGER || active < 1) Rf_error("`max_active` must be a positive number");
  R_xlen_t count = XLENGTH(requests);

  Batch* b = reinterpret_cast<Batch*>(R_alloc(1, sizeof(Batch)));
  std::memset(b, 0, sizeof *b);
  b->on_done = on_done;
  b->delays = Rf_isNull(delays) ? nullptr : REAL(delays);
  b->count = count;
  b->keep = PROTECT(Rf_allocVector(VECSXP, 2 * count));
  b->token = PROTECT(R_MakeUnwindCont());
  size_t slots = static_cast<size_t>(count > 0 ? count : 1);
  b->entries = reinterpret_cast<PerformEntry*>(R_alloc(slots, sizeof(PerformEntry)));
  std::memset(b->entries, 0, sizeof(PerformEntry) * slots);

  // 1. Every request is read before anything is taken: an argument error raises here.
  for (R_xlen_t i = 0; i < count; ++i) {
    entry_read(&b->entries[i], VECTOR_ELT(requests, i), b->keep, 2 * i, b->token);
  }

  // 2. The run, with every library resource released however it ends.
  b->saved_slot = pending_condition_slot;
  pending_condition_slot = &b->slot;
  RunCall run = {b, active};
  R_UnwindProtect(run_all, &run, batch_cleanup, b, b->token);

  // 3. What stopped the batch from outside is raised now that nothing is held.
  if (b->unwind_token != nullptr) {
    condition_slot_release(&b->slot);
    UNPROTECT(2);
    R_ContinueUnwind(b->unwind_token);
  }
  if (b->slot != nullptr) {
    ErrorInfo err;
    error_clear(&err);
    error_set(&err, mv_cancelled_error, Phase::none, "operation cancelled");
    UNPROTECT(2);
    raise_engine_failure(err, nullptr, &b->slot, nullptr, nullptr);
  }
  UNPROTECT(2);
  return R_NilValue;
}
