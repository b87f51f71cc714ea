// mv_verbose()'s live display: the heads a request sends and receives and its trace events, handed
// as they happen to the R function verbose_write() of the package, which redacts and prints them.
// Every call into R goes through one guard; once R unwinds out of it nothing more is shown, and the
// routine resumes the unwind after the request.
#pragma once

#include "binding/conditions.h"
#include "binding/r_api.h"
#include "engine/records.h"
#include "trace/trace_log.h"

namespace mv::binding {

// Lives in the request's PerformInput, which must not move once opened.
struct VerboseOutput {
  SEXP settings;       // the request's verbose list, or null: nothing is shown
  SEXP secrets;        // the request's secret_names field, for the redaction
  RCallGuard guard;    // its token is kept alive with the field vector
  HeadObserver heads;  // opts.heads points here
  int32_t own_trace;   // the trace log was made for the events shown, not asked for
};

// Sets out up for settings (not null) and points opts->heads at it. Acquires nothing.
void verbose_output_open(VerboseOutput* out, SEXP settings, SEXP secrets, SEXP token,
                         RequestOptions* opts);
// After trace_init of the request's log: the events go to the display too. Null out or log, or a
// display that is off, does nothing.
void verbose_output_attach(VerboseOutput* out, TraceLog* log);
// The trace log the result carries: none when it was made only for the display.
const TraceLog* verbose_result_trace(const VerboseOutput* out, const TraceLog* log);

}  // namespace mv::binding
