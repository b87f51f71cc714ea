// The steps that the one-request routine and the many-requests routine share: where a body goes,
// the request body function's state, the download's commit, the result list and the URL that
// conditions carry.
#pragma once

#include "binding/conditions.h"
#include "binding/perform_callbacks.h"
#include "binding/r_api.h"
#include "binding/request_fields.h"
#include "engine/multi.h"
#include "engine/records.h"
#include "http/body_sink.h"
#include "trace/trace_log.h"

namespace mv::binding {

// The URL that conditions carry: redacted like every URL the library shows, in scratch memory so
// that nothing needs freeing when a condition is raised.
const char* condition_url(const char* url, const SecretNames* names, SEXP token);

struct ResultCall {
  Response* resp;
  const TraceLog* trace;
  SEXP pool;
};
// response_to_r over a ResultCall, for call_then_cleanup.
SEXP build_result(void* data);
void free_response(void* data);
bool is_success_status(int32_t status);

// The request body function's state, with pair (the function and its continuation token) kept
// preserved until the record is freed, and the request's body source pointed at it. Null when
// memory ran out, with nothing taken.
BodyFunctionState* body_function_open(SEXP pair, Request* request);
// Frees a state the engine never saw; null is accepted.
void body_function_discard(BodyFunctionState* state);

// What the routine still needs from the body function's guard once the engine has returned.
struct BodyFunctionOutcome {
  int32_t unwound;  // an R unwind out of the function waits to be resumed
  SEXP token;       // valid while the routine keeps pair protected
};
// The routine is done with the state: the facts are copied out before the record can go, since
// the engine's release may already have run (then it is freed here) or is still to come from a
// stream that kept the body source (then that release frees it). Null is accepted.
BodyFunctionOutcome body_function_close(BodyFunctionState* state);

// The sinks a call may use, in its frame.
struct PerformSinks {
  BodyCallbackState callback_state;
  BodySink callback_sink;
  BodySink* download;  // from download_sink_open, or null
};
// Chooses where the body goes: the body callback, a download file, or the Response. Returns false
// with err filled when the download file cannot be opened.
bool sinks_open(PerformSinks* sinks, PerformInput* in, SEXP callback_token, ErrorInfo* err);
void download_discard(BodySink* download);
// The download is committed only for a successful final status, otherwise undone so that an
// existing file at the path stays as it was. Returns the request's result, which a failed commit
// replaces (the response is then freed). Null is accepted.
ErrorCode download_finish(BodySink* download, ErrorCode rc, Response* resp, ErrorInfo* err);

// One request that runs on the engine beside others (a batch, or a promise). Its records point
// into it, so it never moves while the request runs; its field vector and body function pair are
// kept alive by the owner in a list (keep), at index k and k + 1.
struct PerformEntry {
  PerformInput in;
  const char* error_url;
  BodyFunctionState* body_state;  // library memory while the request runs
  BodySink* download;             // library memory while the request runs
  Response resp;
  MultiItem item;
  int32_t in_engine;   // queued or running
  int32_t holds_resp;  // resp succeeded and is neither freed nor handed to R
};

// Reads the request from its field list x into e, storing the field vector and body function
// pair in keep. Raises on an argument error, holding nothing then. A request that would stream its
// body or pass it to a callback is refused: only one routine call can read it.
void entry_read(PerformEntry* e, SEXP x, SEXP keep, R_xlen_t k, SEXP token);
// Takes the entry's library resources and queues it on m with tag, not before not_before_ms. A
// failure that leaves nothing to run (out of memory, a download file that cannot be opened) ends
// the entry at once with that error, in_engine 0, as the engine would have.
void entry_start(PerformEntry* e, SEXP pair, Multi* m, int64_t tag, uint64_t not_before_ms);
// After the engine is done with the entry: the body function's state and the download. The
// response stays for the result. A body function's unwind waiting to be resumed is noted in
// *unwind_token unless one is noted already.
void entry_settle(PerformEntry* e, SEXP* unwind_token);
// Frees a response that was not handed to R.
void entry_release(PerformEntry* e);
// The R value of a settled entry: its result list (the response then belongs to R's copy and is
// freed), or its condition. Allocates; may raise.
SEXP entry_result(PerformEntry* e, SEXP token);

}  // namespace mv::binding
