// One request over an HTTP/2 session (h2/session.h) is one stream. h2_exchange turns the request
// head into an HTTP/2 header block, opens the stream with the request body attached and drives
// the session until the final response head has arrived; the body then moves into a BodyPipe
// piece by piece through h2_read_body_step, with flow-control credit returned to the server only
// as the pipe takes the bytes, and the trailers are handed over at the end. The same steps serve
// a body the host reads later, which is why a request body may still be uploading after
// h2_exchange has returned and why a stream can be cancelled on its own.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>

#include "core/deadline.h"
#include "core/error.h"
#include "h2/session.h"
#include "http/body_source.h"
#include "http/header_list.h"
#include "http1/body_reader.h"
#include "http1/request_head.h"
#include "http1/response_head.h"
#include "net/byte_stream.h"
#include "trace/redact.h"

namespace mv {

// What one exchange sends; everything is borrowed for the h2_exchange call (the raw body for as
// long as the stream may still send it, see h2_keep_request_body).
struct H2Request {
  const char* method;     // an RFC 7230 token
  const char* scheme;     // "https" or "http"
  const char* authority;  // sent as ":authority" (the Host value of the head); null or "": none
  const char* path;       // the request target; null or "" means "/"
  const HeaderList* headers;  // the request fields in order; null: none
  const uint8_t* body;    // a raw body, or null
  uint64_t body_length;   // its length when body is set
  const BodySource* source;   // a streamed body when its body_read is set; may be null
  // The request's extra secret header names; null: the built-in ones only. A field with a secret
  // name goes out never-indexed (RFC 7541 section 7.1.3), so that no HPACK table along the way
  // keeps it and no later request can probe for it through the compressed size.
  const SecretNames* secret_names;
};

// Fills req from a head built for HTTP/2 (request_head_build with hop.http2 set): the head's
// method and target, its Host value (the caller's Host field when given) as the authority, its
// fields, and the body. body_length 0 sends no raw body. Everything stays borrowed from head.
void h2_request_from_head(H2Request* req, const RequestHead* head, const char* scheme,
                          const uint8_t* body, uint64_t body_length, const BodySource* source);

// Opens the stream and waits for the final response head: 0 with *out_status, the fields in
// response_headers (which the caller set up bounded, or empty; its old fields are freed) and
// *out_no_body set when the head carried END_STREAM. Interim (1xx) heads are dropped.
// Failures: mv_io_error "not an HTTP/2 connection" / "this HTTP/2 connection cannot carry another
// request" (phase "write"); mv_http_parse_error for a method that is not a token or a TE field
// other than "trailers" (phase "none", nothing sent); mv_memory_error "out of memory"; a status
// outside 100 to 599 ("invalid status code %d"); mv_timeout_error "deadline exceeded" (phase
// "read") when the deadline passes while only control frames arrive; and whatever h2_flush,
// h2_pump and h2_stream_error report.
ErrorCode h2_exchange(ByteStream* stream, const H2Request* req, int32_t* out_status,
                      HeaderList* response_headers, int32_t* out_no_body, Deadline deadline,
                      ErrorInfo* err);

// h2_exchange into a ResponseHead (initialised by the caller): status, minor_version 0, reason ""
// and the fields in head->headers. Framing is the caller's: no body when *out_no_body, for HEAD,
// 204 and 304, else until the end of the stream.
ErrorCode h2_exchange_head(ByteStream* stream, const H2Request* req, ResponseHead* head,
                           int32_t* out_no_body, Deadline deadline, ErrorInfo* err);

// One receive step of the body: hands what the session has buffered for the stream to the pipe
// (adding it to pipe->wire_bytes and returning that much flow-control credit), or else flushes and
// pumps once. 0 with *out_done false when progress (or nothing yet) was made; 0 with *out_done
// true once the stream has closed normally and everything was delivered: then body_pipe_finish
// has run and the trailers are in pipe->trailers. Failures: the pipe's, h2_flush's, h2_pump's,
// h2_stream_error's (a reset or error close still fails the body), mv_timeout_error "deadline
// exceeded" when nothing is buffered and the deadline has passed. When the pipe fails with
// mv_cancelled_error because its sink stopped the transfer, the stream is reset first
// (h2_cancel_stream with deadline). Each call may take a fresh deadline.
ErrorCode h2_read_body_step(ByteStream* stream, BodyPipe* pipe, bool* out_done, Deadline deadline,
                            ErrorInfo* err);

// Repeats h2_read_body_step with the same deadline until done or failure.
ErrorCode h2_read_body(ByteStream* stream, BodyPipe* pipe, Deadline deadline, ErrorInfo* err);

// For a body the host reads after the perform call returned: copies the part of a raw request body
// nghttp2 has not taken yet into a private buffer, so the upload can go on once the caller's
// body is gone. Does nothing (0) when there is nothing to copy or the body is streamed.
// 0 or mv_memory_error "out of memory" (phase "write").
ErrorCode h2_keep_request_body(ByteStream* stream, ErrorInfo* err);

// Resets the current stream with CANCEL, returning the credit of DATA that was buffered but not
// delivered, and drops the streamed body. The session stays usable when the reset went out within
// deadline, else it is broken. Does nothing for a stream that is not "h2", a broken session or a
// stream that is already closed.
void h2_cancel_stream(ByteStream* stream, Deadline deadline);

// Request body bytes given to nghttp2 on the current stream of an "h2" stream; else 0.
uint64_t h2_body_sent(ByteStream* stream);
// The monotonic_ms at which the whole request of the current stream had been written; 0 while
// some of it is still to go, and for a stream that is not "h2".
uint64_t h2_request_sent_ms(ByteStream* stream);
// True when the stream is an "h2" session that is inside body_read right now: its streamed body
// function is running and must not re-enter the session.
bool h2_in_body_read(ByteStream* stream);

// Callbacks the session registers with nghttp2 (user data: the H2Session).
int h2_on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* user);
int h2_on_header(nghttp2_session* ng, const nghttp2_frame* frame, const uint8_t* name,
                 size_t name_len, const uint8_t* value, size_t value_len, uint8_t flags,
                 void* user);
// The request body data source (H2BodyProvider.read; user: the H2Session).
int64_t h2_body_source_read(void* user, uint8_t* buf, uint64_t capacity, uint32_t* data_flags);

}  // namespace mv
