// Request validation: the checks on the caller's method and header fields that run before any
// connection, whatever protocol the request then takes.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "engine/records.h"
#include "http/body_source.h"
#include "net/url.h"
#include "trace/redact.h"

namespace mv {

// The request's BodySource (all slots null for a null request).
BodySource body_source_from_request(const Request* request);
// Its inverse: the request's body slots take source's.
void request_set_body_source(Request* request, const BodySource& source);

// Checks the caller's fields in two passes (framing fields first, then names and values) and then
// the method (null means "GET"), which must be an RFC 7230 token for every protocol, so that a CR
// or LF can never reach the request line or :method. 0, or mv_http_parse_error with a message,
// phase "none". streamed: the request has a BodySource.
ErrorCode request_validate(const Request* request, int32_t streamed, ErrorInfo* err);

// Parses the request's URL (null is refused) and checks its authority (url_check_authority:
// no credentials, a host of bounded length). 0; mv_memory_error ("out of memory"); or
// mv_url_error "not a usable URL, as <why>: <url>", the URL redacted by names, or the
// authority's error, phase "none".
ErrorCode request_url_parse(ParsedUrl* out, const char* url, const SecretNames* names,
                            ErrorInfo* err);

}  // namespace mv
