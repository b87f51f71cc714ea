#include "binding/stream_handle.h"

#include "binding/conditions.h"
#include "binding/handles.h"
#include "engine/response_stream.h"

namespace mv::binding {

SEXP stream_handle_take(Response* resp, SEXP pool_handle) {
  if (resp == nullptr || resp->stream == nullptr) return R_NilValue;
  SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, stream_tag(), pool_handle));
  R_RegisterCFinalizerEx(handle, stream_finalizer, TRUE);
  // Nothing below allocates R memory: from here on the handle owns the stream.
  R_SetExternalPtrAddr(handle, resp->stream);
  resp->stream = nullptr;
  UNPROTECT(1);
  return handle;
}

void stream_finalizer(SEXP handle) {
  auto* stream = static_cast<ResponseStream*>(R_ExternalPtrAddr(handle));
  if (stream == nullptr) return;
  // Cleared first, so that anything re-entering during the destruction sees a dead handle.
  R_ClearExternalPtr(handle);
  // Handing a connection back may wait (an HTTP/2 reset) and poll for interrupts. What is caught
  // here belongs to nobody: a finalizer must not report into the slot of whichever routine the
  // collection interrupted, so it uses its own and discards it.
  SEXP local = nullptr;
  SEXP* saved = pending_condition_slot;
  pending_condition_slot = &local;
  response_stream_destroy(stream);
  pending_condition_slot = saved;
  condition_slot_release(&local);
}

}  // namespace mv::binding
