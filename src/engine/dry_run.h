// A dry run: the head the first hop of a request would send, built by the same code the perform
// loop sends with, without a connection, a name lookup or a byte on the wire.
#pragma once

#include "core/buffer.h"
#include "core/error.h"
#include "engine/records.h"

namespace mv {

// Serializes into out (uninitialised before; set up here) the HTTP/1.1 head of the request's
// first hop: request line, every field in the order it would be sent (the caller's, the jar's
// cookies, the defaults, the framing field, the proxy's for plain http) and the empty line. A
// request over HTTP/2 carries the same fields, the request line as pseudo-header fields. The
// request's body is not read: a streamed body only says whether it is sized. On success the caller
// frees out; on failure out holds nothing and err says what is at fault, as perform_request would
// have said before connecting (an unusable URL or authority, a refused method or field, a proxy
// that cannot be used, a head over 64 KiB). request and opts may be null.
ErrorCode dry_run_head(const char* url, const Request* request, const RequestOptions* opts,
                       ByteBuffer* out, ErrorInfo* err);

}  // namespace mv
