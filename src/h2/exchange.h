// One request over an HTTP/2 session (h2/session.h) is one stream with a record of its own
// (H2Stream). h2_stream_open turns the request head into an HTTP/2 header block and opens the
// stream with the request body attached; h2_stream_await_head drives the session until the final
// response head has arrived (h2_exchange does both). The body then moves into a BodyPipe piece by
// piece through h2_read_body_step, with flow-control credit returned to the server only as the
// pipe takes the bytes, and the trailers are handed over at the end. The same steps serve a body
// the host reads later, which is why a request body may still be uploading after the head has
// arrived and why a stream can be cancelled on its own.
//
// Every wait is h2_stream_wait: outside a fiber it blocks in the transport as plain code expects;
// in a fiber it steps the session without waiting and hands each wait for the socket to the
// scheduler (fiber_wait), so that many exchanges share one session, each driving it in turn.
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

// What one exchange sends; everything is borrowed until the final head has arrived (the raw body
// for as long as the stream may still send it, see h2_keep_request_body).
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

// Opens a stream for req on an "h2" stream without any I/O (the HEADERS go out with the next
// flush): 0 with *out_stream a new record the caller owns and frees with h2_stream_free.
// response_headers (set up bounded by the caller, or empty; its old fields are freed when the
// head arrives) and everything req borrows must stay valid until the final head has arrived or the
// stream is freed (the raw body for as long as the stream may still send it, see
// h2_keep_request_body). Failures leave *out_stream null: mv_io_error "not an HTTP/2 connection" /
// "this HTTP/2 connection cannot carry another request" (phase "write"); mv_http_parse_error for
// a method that is not a token or a TE field other than "trailers" (phase "none", nothing sent);
// mv_memory_error "out of memory"; nghttp2's refusal (mv_io_error, phase "write").
ErrorCode h2_stream_open(ByteStream* session, const H2Request* req, HeaderList* response_headers,
                         H2Stream** out_stream, ErrorInfo* err);

// Drives the session until st has news (its final head, DATA, a close, a failure of its own) or
// the session breaks. 0 once there is news (which may be a failure the caller reads from the
// stream: h2_stream_error, st->failure); the session's failure (each waiting stream reports the
// one that broke it, copied); mv_timeout_error "deadline exceeded" (phase "read") when the
// deadline passes first, control frames alone never moving it. Outside a fiber this blocks in the
// transport and a timeout breaks the session, as a wait cut short mid-frame leaves it unusable; in
// a fiber each step refuses to wait, the fiber waits in fiber_wait with st->waiter set to it (for
// the socket becoming writable while output the socket refused is pending, else for what the
// transport's last mv_wouldblock named), and a timeout leaves the session to the others.
ErrorCode h2_stream_wait(H2Stream* st, Deadline deadline, ErrorInfo* err);

// Waits for the final head of st: 0 with *out_status, the fields in the response_headers given to
// h2_stream_open and *out_no_body set when the head carried END_STREAM. Interim (1xx) heads are
// dropped. Failures: a status outside 100 to 599 ("invalid status code %d"), a head past the
// header limits, "the HTTP/2 stream ended without a response", what h2_stream_error reports (with
// h2_stream_retry_safe telling whether the request may go again elsewhere), and h2_stream_wait's
// own; a wait ended by a limit or an interrupt has phase "ttfb" once the request was all written,
// else "write".
ErrorCode h2_stream_await_head(H2Stream* st, int32_t* out_status, int32_t* out_no_body,
                               Deadline deadline, ErrorInfo* err);

// h2_stream_open, then h2_stream_await_head. *out_stream is the stream once opened, also when
// waiting for the head failed (so that the caller can cancel it and ask h2_stream_retry_safe);
// the caller frees it in every case (h2_stream_free accepts null).
ErrorCode h2_exchange(ByteStream* stream, const H2Request* req, int32_t* out_status,
                      HeaderList* response_headers, int32_t* out_no_body, H2Stream** out_stream,
                      Deadline deadline, ErrorInfo* err);

// h2_exchange into a ResponseHead (initialised by the caller): status, minor_version 0, reason ""
// and the fields in head->headers. Framing is the caller's: no body when *out_no_body, for HEAD,
// 204 and 304, else until the end of the stream.
ErrorCode h2_exchange_head(ByteStream* stream, const H2Request* req, ResponseHead* head,
                           int32_t* out_no_body, H2Stream** out_stream, Deadline deadline,
                           ErrorInfo* err);

// One receive step of the body: hands what the session has buffered for the stream to the pipe
// (adding it to pipe->wire_bytes and returning that much flow-control credit), or else waits for
// news (h2_stream_wait). 0 with *out_done false when progress was made; 0 with *out_done true once
// the stream has closed normally and everything was delivered: then body_pipe_finish has run and
// the trailers are in pipe->trailers. Failures: mv_io_error "not an HTTP/2 stream" for null, the
// stream's own (trailers past the limits), the pipe's, h2_stream_wait's, h2_stream_error's (a reset
// or error close still fails the body). When the pipe fails with mv_cancelled_error because its
// sink stopped the transfer, the stream is reset first (h2_cancel_stream with deadline). Each call
// may take a fresh deadline.
ErrorCode h2_read_body_step(H2Stream* st, BodyPipe* pipe, bool* out_done, Deadline deadline,
                            ErrorInfo* err);

// Repeats h2_read_body_step with the same deadline until done or failure.
ErrorCode h2_read_body(H2Stream* st, BodyPipe* pipe, Deadline deadline, ErrorInfo* err);

// For a body the host reads after the perform call returned: copies the part of a raw request body
// nghttp2 has not taken yet into a private buffer, so the upload can go on once the caller's
// body is gone. Does nothing (0) when there is nothing to copy, the body is streamed or st is null.
// 0 or mv_memory_error "out of memory" (phase "write").
ErrorCode h2_keep_request_body(H2Stream* st, ErrorInfo* err);

// Resets the stream with CANCEL, returning the credit of DATA that was buffered but not
// delivered, and drops the streamed body. The session stays usable when the reset went out within
// deadline, else it is broken. Does nothing for null, a stream whose session is gone or broken, or
// a stream that is already closed or cancelled.
void h2_cancel_stream(H2Stream* st, Deadline deadline);

// Frees *stream and sets it to null; null or an already freed (nulled) pointer does nothing. A
// stream still open is reset with CANCEL (sent with the session's next flush); nghttp2's later
// callbacks for its id are ignored, and the credit of DATA it received but never delivered goes
// back to the server.
void h2_stream_free(H2Stream** stream);

// True when the server never processed the stream's request (it refused the stream, or its id is
// above the last stream id of the server's GOAWAY), so that it may be sent again; false for null.
bool h2_stream_retry_safe(const H2Stream* st);
// Request body bytes given to nghttp2 on the stream; 0 for null.
uint64_t h2_body_sent(const H2Stream* st);
// The monotonic_us at which the whole request of the stream had been written; 0 while some of it
// is still to go, and for null.
uint64_t h2_request_sent_us(const H2Stream* st);
// True when the stream's session is inside a streamed body function right now (this stream's or
// another's): the function is running and must not re-enter the session. False for null.
bool h2_in_body_read(const H2Stream* st);

// Callbacks the session registers with nghttp2 (user data: the H2Session; the stream is found by
// its stream user data).
int h2_on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* user);
int h2_on_header(nghttp2_session* ng, const nghttp2_frame* frame, const uint8_t* name,
                 size_t name_len, const uint8_t* value, size_t value_len, uint8_t flags,
                 void* user);
// The request body data source (H2BodyProvider.read; user: the H2Stream). A failure of the body
// function fails only its stream (NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE: nghttp2 resets it).
int64_t h2_body_source_read(void* user, uint8_t* buf, uint64_t capacity, uint32_t* data_flags);

}  // namespace mv
