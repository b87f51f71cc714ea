// Turning a finished request into the 18-element R result list.
#pragma once

#include "binding/r_api.h"
#include "engine/records.h"
#include "http/header_list.h"
#include "trace/trace_log.h"

namespace mv::binding {

// A named character vector of the fields in order: values marked UTF-8 when well-formed UTF-8,
// Latin-1 otherwise.
SEXP header_list_to_r(const HeaderList* list);
// list(event, at_ms, n, detail, dropped).
SEXP trace_log_to_r(const TraceLog* log);
// The result list; trace may be null. Allocates R memory freely: call it where an R error cannot
// skip the release of the response (under call_then_cleanup).
// A stream in the response moves into a stream handle that protects pool_handle (argument 12 of
// C_mv_perform exactly as passed).
SEXP response_to_r(Response* resp, const TraceLog* trace, SEXP pool_handle);

}  // namespace mv::binding
