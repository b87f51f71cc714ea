// The engine: any number of requests at once on one thread. Each request runs the one request
// routine (perform_request) as a fiber (core/fiber.h); where the routine would wait for a socket
// or the clock, its fiber is suspended and the engine waits for all of them with one poll, bounded
// by the earliest wait's time and by the slice in which the host's cancellation check runs. A
// single request is the same engine with one item.
#pragma once

#include <cstdint>

#include "core/deadline.h"
#include "core/error.h"
#include "engine/records.h"

namespace mv {

// One request, in the caller's storage; everything it points to is borrowed until the item comes
// back from multi_run. The engine fills rc, err and, on success, resp (the caller then owns it
// and calls response_free).
struct MultiItem {
  const char* url;
  const Request* request;       // may be null
  const RequestOptions* opts;   // may be null
  Response* resp;
  ErrorInfo err;
  ErrorCode rc;
  uint64_t not_before_ms;  // monotonic_ms before which it does not start (a retry's wait); 0: now
  int64_t tag;             // the caller's
};

// The most requests that run at once, whatever the caller asks for: each has its own stack and
// the wait covers all of their sockets.
constexpr int32_t kMultiMostActive = 512;

struct Multi;

// A new engine running at most max_active requests at once (clamped to 1 .. kMultiMostActive).
// mv_ok, or mv_memory_error.
ErrorCode multi_create(Multi** out, int32_t max_active, ErrorInfo* err);

// Queues item: it starts once fewer than max_active run and its not_before_ms has come. mv_ok or
// mv_memory_error (the item is not queued).
ErrorCode multi_add(Multi* m, MultiItem* item, ErrorInfo* err);

// Runs the requests for at most wait_ms (< 0: until at least one ends), and returns how many
// finished items it wrote to out (at most cap), in the order they ended. cancel, when not null,
// is the host's check: it is called on this stack at least every kMultiCancelSliceMs, and when it
// says stop every request is cancelled (multi_cancel). Must not be called in a fiber or from a
// callback of one of its requests.
int32_t multi_run(Multi* m, int32_t wait_ms, CancelFn cancel, void* cancel_data, MultiItem** out,
                  int32_t cap);

// Ends every request early: running ones end at their next wait with mv_cancelled_error ("operation
// cancelled"), queued ones without starting. They come back from multi_run as usual.
void multi_cancel(Multi* m);

// Requests queued, running, or ended and not yet handed back by multi_run.
uint64_t multi_pending(const Multi* m);

// Frees the engine; pending requests are cancelled and run to their end first (their items are
// finished but not handed back). null is accepted.
void multi_free(Multi* m);

// How often the host's cancellation check runs while requests are in flight.
constexpr int32_t kMultiCancelSliceMs = 20;

// perform_request on the engine: one item, run to its end. The same contract as perform_request.
ErrorCode multi_perform_one(Response* resp, const char* url, const Request* request,
                            const RequestOptions* opts, ErrorInfo* err);

}  // namespace mv
