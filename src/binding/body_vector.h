// Response bodies handed to R without a copy: a raw vector whose bytes are the library's own
// buffer, freed when R collects the vector. A copy would double the peak memory of a large body
// and cost a pass over it.
#pragma once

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

}  // namespace mv::binding
