#include "binding/pool_handle.h"

#include "binding/conditions.h"
#include "binding/handles.h"
#include "core/error.h"

namespace mv::binding {

SEXP pool_handle_new(const PoolConfig* config) {
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, pool_tag(), R_NilValue));
  R_RegisterCFinalizerEx(handle, pool_finalizer, TRUE);
  ConnectionPool* pool = pool_create(config);
  if (pool == nullptr) {
    UNPROTECT(1);
    ErrorInfo err;
    error_clear(&err);
    error_set(&err, mv_memory_error, Phase::none, "could not allocate a connection pool");
    raise_request_error(&err, nullptr);
  }
  // Nothing below allocates R memory: from here on the handle owns the pool.
  R_SetExternalPtrAddr(handle, pool);
  UNPROTECT(1);
  return handle;
}

ConnectionPool* pool_handle_pool(SEXP handle) {
  return static_cast<ConnectionPool*>(handle_address(handle, pool_tag()));
}

void pool_finalizer(SEXP handle) {
  auto* pool = static_cast<ConnectionPool*>(R_ExternalPtrAddr(handle));
  if (pool == nullptr) return;
  // Cleared first, so that anything re-entering during the destruction sees a dead handle.
  R_ClearExternalPtr(handle);
  // Closing connections may poll for interrupts. What is caught here belongs to nobody: a
  // finalizer must not report into the slot of whichever routine the collection interrupted, so
  // it uses its own and discards it.
  SEXP local = nullptr;
  SEXP* saved = pending_condition_slot;
  pending_condition_slot = &local;
  pool_destroy(pool);
  pending_condition_slot = saved;
  condition_slot_release(&local);
}

}  // namespace mv::binding
