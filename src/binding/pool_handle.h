// Pool handles: external pointers tagged mv_pool over a ConnectionPool. The handle holds the
// pool's owner reference; streamed responses made with the pool hold their own (pool_retain in the
// engine), so the two kinds of finalizer may run in either order within one collection.
#pragma once

#include "binding/r_api.h"
#include "pool/pool.h"

namespace mv::binding {

// A new pool with config behind a new handle. The pointer is made with a null address and its
// finalizer registered before the pool exists, so that no R allocation failure can leak the
// pool. When the pool cannot be allocated, raises mv_memory_error "could not allocate a
// connection pool" (phase "none", no URL).
SEXP pool_handle_new(const PoolConfig* config);

// The pool of a usable handle (the handle rule), else null.
ConnectionPool* pool_handle_pool(SEXP handle);

// The finalizer (registered with on-exit TRUE): clears the handle, then pool_destroy, which drops
// the handle's reference.
void pool_finalizer(SEXP handle);

}  // namespace mv::binding
