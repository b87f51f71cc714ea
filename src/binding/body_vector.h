// Response bodies handed to R without a copy: a raw vector whose bytes are the library's own
// buffer, freed when R collects the vector. A copy would double the peak memory of a large body
// and cost a pass over it.
//
// R's collector counts only the memory R allocated, so it does not see these bytes: a loop that
// replaces one large body by the next would let the dropped ones pile up until R happens to
// collect for reasons of its own. The bytes held by vectors not yet collected are therefore
// counted here, and body_vector_reclaim() makes R collect once they pass a threshold.
#pragma once

#include <cstdint>

#include "binding/r_api.h"
#include "core/buffer.h"

namespace mv::binding {

// Registers the vector class with R; called once from R_init_morvel.
void body_vector_init(DllInfo* dll);

// A raw vector holding the bytes of buf. A non-empty buffer's storage moves into the vector (buf is
// left empty, so freeing it later frees nothing); an empty one gives an ordinary raw(0). May
// raise an R error when R runs out of memory: until the storage has moved, buf still owns it, and
// afterwards the vector's finalizer does, so nothing leaks either way.
SEXP body_vector_take(ByteBuffer* buf);

// Below this many outstanding bytes R is never made to collect: small bodies are left to R's own
// collections, which come often enough for them.
constexpr uint64_t kBodyReclaimFloorBytes = 64ull << 20;

// Makes R collect when the bytes held by body vectors R has not collected yet reach the
// threshold: the floor, or half as much again as what was still held after the last collection
// (so a caller that keeps every body pays for a logarithmic number of collections, not one per
// request). The youngest generation first, and a full collection only when that left the
// threshold reached. Call it before a request receives a body, where nothing the library owns is
// held: collections run finalizers but do not raise.
void body_vector_reclaim();

}  // namespace mv::binding
