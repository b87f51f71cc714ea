// C_mv_async_add, C_mv_async_run, C_mv_async_pending: requests that run across many routine calls,
// for promises. One engine per process holds them; each call to C_mv_async_run moves every
// request as far as it can within a short wait and hands back those that ended. A request is read
// like any other, but what its records borrow is copied into an arena of its own and its field
// vector is preserved, since it outlives the call that made it.
#include <cstdint>
#include <cstring>

#include "binding/conditions.h"
#include "binding/perform_steps.h"
#include "binding/routines.h"
#include "binding/scratch.h"
#include "core/alloc.h"
#include "engine/multi.h"

namespace mv::binding {

namespace {

// Enough for every request a session keeps in flight; the queue beyond it waits.
constexpr int32_t kAsyncMostActive = 256;

struct AsyncEntry {
  PerformEntry entry;
  ScratchArena arena;
  SEXP keep;  // list(field vector, body function pair), preserved while the entry lives
  int64_t id;
};

Multi* g_multi = nullptr;
int64_t g_next_id = 1;
uint64_t g_live = 0;  // entries made and not yet handed back

void async_free(AsyncEntry* a) {
  if (a->keep != nullptr) R_ReleaseObject(a->keep);
  scratch_arena_free(&a->arena);
  counted_free(a);
  --g_live;
}

struct ReadCall {
  AsyncEntry* entry;
  SEXP request;
  SEXP token;
};

SEXP read_entry(void* data) {
  auto* call = static_cast<ReadCall*>(data);
  PerformEntry* e = &call->entry->entry;
  entry_read(e, call->request, call->entry->keep, 0, call->token);
  // An interrupt between two runs is R's own business: it stops the callback that runs the engine,
  // not one request of it.
  e->in.opts.cancel = nullptr;
  return R_NilValue;
}

void read_cleanup(void* data, Rboolean jump) {
  auto* call = static_cast<ReadCall*>(data);
  scratch_arena_swap(nullptr);
  if (jump) async_free(call->entry);
}

// Entries that ended without reaching the engine, handed back by the next run.
struct Ended {
  AsyncEntry* entry;
  Ended* next;
};
Ended* g_ended = nullptr;

struct Finished {
  AsyncEntry** entries;
  int32_t count;
  int32_t built;  // entries whose result is built; the rest are released by the clean-up
};

SEXP build_results(void* data) {
  auto* f = static_cast<Finished*>(data);
  SEXP ids = PROTECT(Rf_allocVector(REALSXP, f->count));
  SEXP results = PROTECT(Rf_allocVector(VECSXP, f->count));
  for (int32_t i = 0; i < f->count; ++i) {
    AsyncEntry* a = f->entries[i];
    REAL(ids)[i] = static_cast<double>(a->id);
    SEXP token = PROTECT(R_MakeUnwindCont());
    SET_VECTOR_ELT(results, i, entry_result(&a->entry, token));
    UNPROTECT(1);
    f->built = i + 1;
    async_free(a);
    f->entries[i] = nullptr;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, ids);
  SET_VECTOR_ELT(out, 1, results);
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(static_cast<double>(g_live)));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("ids"));
  SET_STRING_ELT(names, 1, Rf_mkChar("results"));
  SET_STRING_ELT(names, 2, Rf_mkChar("pending"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(4);
  return out;
}

void release_unbuilt(void* data, Rboolean) {
  auto* f = static_cast<Finished*>(data);
  for (int32_t i = 0; i < f->count; ++i) {
    if (f->entries[i] == nullptr) continue;
    entry_release(&f->entries[i]->entry);
    async_free(f->entries[i]);
    f->entries[i] = nullptr;
  }
  counted_free(f->entries);
}

}  // namespace

}  // namespace mv::binding

using namespace mv;
using namespace mv::binding;

extern "C" SEXP C_mv_async_add(SEXP request) {
  if (g_multi == nullptr) {
    ErrorInfo err;
    error_clear(&err);
    if (multi_create(&g_multi, kAsyncMostActive, &err) != mv_ok) Rf_error("out of memory");
  }
  auto* a = static_cast<AsyncEntry*>(counted_calloc(1, sizeof(AsyncEntry)));
  if (a == nullptr) Rf_error("out of memory");
  ++g_live;
  SEXP token = PROTECT(R_MakeUnwindCont());
  SEXP url_token = PROTECT(R_MakeUnwindCont());
  a->keep = Rf_allocVector(VECSXP, 2);
  R_PreserveObject(a->keep);
  a->id = g_next_id++;
  ReadCall call = {a, request, url_token};
  scratch_arena_swap(&a->arena);
  R_UnwindProtect(read_entry, &call, read_cleanup, &call, token);

  PerformEntry* e = &a->entry;
  entry_start(e, VECTOR_ELT(a->keep, 1), g_multi, reinterpret_cast<intptr_t>(a), 0);
  if (!e->in_engine) {
    auto* ended = static_cast<Ended*>(counted_calloc(1, sizeof(Ended)));
    if (ended == nullptr) {
      async_free(a);
      UNPROTECT(2);
      Rf_error("out of memory");
    }
    ended->entry = a;
    ended->next = g_ended;
    g_ended = ended;
  }
  UNPROTECT(2);
  return Rf_ScalarReal(static_cast<double>(a->id));
}

extern "C" SEXP C_mv_async_run(SEXP wait_ms) {
  int wait = Rf_asInteger(wait_ms);
  if (wait == NA_INTEGER || wait < 0) wait = 0;
  constexpr int32_t kMostAtOnce = 64;
  Finished f = {nullptr, 0, 0};
  f.entries = static_cast<AsyncEntry**>(counted_calloc(kMostAtOnce, sizeof(AsyncEntry*)));
  if (f.entries == nullptr) Rf_error("out of memory");
  while (g_ended != nullptr && f.count < kMostAtOnce) {
    Ended* ended = g_ended;
    g_ended = ended->next;
    f.entries[f.count++] = ended->entry;
    counted_free(ended);
  }
  if (g_multi != nullptr && f.count < kMostAtOnce) {
    MultiItem* done[kMostAtOnce];
    // Requests already ended are handed back at once, without waiting for more.
    int32_t n = multi_run(g_multi, f.count > 0 ? 0 : wait, nullptr, nullptr, done,
                          kMostAtOnce - f.count);
    for (int32_t k = 0; k < n; ++k) {
      auto* a = reinterpret_cast<AsyncEntry*>(static_cast<intptr_t>(done[k]->tag));
      // An unwind out of a body function cannot be resumed in a later call: the request fails
      // with the engine's message instead.
      SEXP unwind = nullptr;
      entry_settle(&a->entry, &unwind);
      f.entries[f.count++] = a;
    }
  }
  SEXP token = PROTECT(R_MakeUnwindCont());
  SEXP out = R_UnwindProtect(build_results, &f, release_unbuilt, &f, token);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP C_mv_async_pending(void) { return Rf_ScalarReal(static_cast<double>(g_live)); }
