// Memory for what a request's records borrow from R while the request is converted: R's scratch
// memory (R_alloc, given back when the routine returns) for a request that runs within one call,
// or an arena that outlives the routine for one that runs across several calls (a promise). The
// strings themselves stay in R's memory where R keeps them unchanged, that is, in the field vector
// the caller keeps alive; only translations and arrays are allocated here.
#pragma once

#include <cstddef>

#include "binding/r_api.h"

namespace mv::binding {

struct ScratchBlock;

// Library memory, freed by scratch_arena_free. Zero-initialise it.
struct ScratchArena {
  ScratchBlock* blocks;
};

// n bytes from the current arena, or from R_alloc when there is none. Raises an R error when
// memory runs out.
void* scratch_alloc(size_t n);
// The CHARSXP as UTF-8 (Rf_translateCharUTF8) or in the native encoding (Rf_translateChar), copied
// into the current arena when the translation is R scratch memory.
const char* scratch_utf8(SEXP ch);
const char* scratch_native(SEXP ch);

// Makes arena (may be null: R_alloc) current and returns the one that was.
ScratchArena* scratch_arena_swap(ScratchArena* arena);
// Frees every block; the arena is empty again. Null is accepted.
void scratch_arena_free(ScratchArena* arena);

}  // namespace mv::binding
