// The download sink: a response body written to a temporary file beside the target and renamed
// onto it only when the whole response has arrived.
#pragma once

#include "core/error.h"
#include "http/body_sink.h"

namespace mv {

// A download sink whose temporary file beside path (native encoding) is already created; or null
// with err set. The caller owns the sink: sink_finish or sink_abort, then sink_release.
BodySink* download_sink_open(const char* path, ErrorInfo* err);

}  // namespace mv
