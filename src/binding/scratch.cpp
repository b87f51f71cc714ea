#include "binding/scratch.h"

#include <cstring>

#include "core/alloc.h"

namespace mv::binding {

struct ScratchBlock {
  ScratchBlock* next;
  // The caller's bytes follow, aligned as malloc aligns.
  alignas(16) unsigned char bytes[1];
};

namespace {

ScratchArena* g_arena = nullptr;

const char* keep(const char* text, SEXP ch) {
  if (g_arena == nullptr || text == R_CHAR(ch)) return text;
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(scratch_alloc(n));
  std::memcpy(copy, text, n);
  return copy;
}

}  // namespace

void* scratch_alloc(size_t n) {
  if (g_arena == nullptr) return R_alloc(n > 0 ? n : 1, 1);
  uint64_t bytes = 0;
  if (!safe_add(offsetof(ScratchBlock, bytes), n, &bytes)) Rf_error("out of memory");
  auto* block = static_cast<ScratchBlock*>(counted_alloc(bytes));
  if (block == nullptr) Rf_error("out of memory");
  block->next = g_arena->blocks;
  g_arena->blocks = block;
  return block->bytes;
}

const char* scratch_utf8(SEXP ch) { return keep(Rf_translateCharUTF8(ch), ch); }

const char* scratch_native(SEXP ch) { return keep(Rf_translateChar(ch), ch); }

ScratchArena* scratch_arena_swap(ScratchArena* arena) {
  ScratchArena* was = g_arena;
  g_arena = arena;
  return was;
}

void scratch_arena_free(ScratchArena* arena) {
  if (arena == nullptr) return;
  while (arena->blocks != nullptr) {
    ScratchBlock* next = arena->blocks->next;
    counted_free(arena->blocks);
    arena->blocks = next;
  }
}

}  // namespace mv::binding
