// An HTTP/2 connection: a client session of nghttp2 driven by the library's own I/O over a
// transport ByteStream (TLS or TCP). nghttp2 never touches the network; h2_pump feeds it what the
// transport delivers and h2_flush writes out what it produces. The session carries one request at
// a time (SETTINGS_MAX_CONCURRENT_STREAMS 1) and is itself a ByteStream named "h2" whose table has
// no read or write but answers close, destroy and probe, so that it can wait in the pool between
// requests. One request runs on it as an exchange (h2/exchange.h).
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>

#include "core/buffer.h"
#include "core/deadline.h"
#include "core/error.h"
#include "h2/nghttp2_adapter.h"
#include "http/body_source.h"
#include "http/header_list.h"
#include "net/byte_stream.h"

namespace mv {

// The largest header block accepted when the creator passes 0, in HeaderList accounted bytes
// (RFC 9113 section 6.5.2 counts a header list the same way): any head within the limits of an
// HTTP/1.1 head fits. nghttp2's HPACK decoder refuses a single field whose name and value pass
// 64 KiB together, a bound of the library that no option lifts.
constexpr uint64_t kH2DefaultMaxHeaderBytes = kReceivedMaxAccountedBytes;
// Both receive windows, the stream's (SETTINGS_INITIAL_WINDOW_SIZE) and the connection's.
constexpr int32_t kH2ReceiveWindowBytes = 4194304;
// The most DATA bytes of one stream held before the body pipe takes them.
constexpr uint64_t kH2DataLimitBytes = 1048576;
// The most bytes one transport read takes.
constexpr uint64_t kH2ReadBytes = 16384;
constexpr uint64_t kH2CallbackMessageBytes = 160;

// The state of one "h2" stream. Per-stream fields are reset by each h2_exchange.
struct H2Session {
  ByteStream* transport;      // owned
  nghttp2_session* ng;
  uint64_t max_header_bytes;  // limit of a header or trailer block, accounted bytes
  int32_t stream_id;          // the stream of the request in progress; 0 before the first
  int32_t status;             // ":status" of the header block being received
  HeaderList* response_headers;  // the exchange's list, set only while a head is awaited
  HeaderList trailers;        // trailer fields of the current stream
  int32_t in_trailers;        // a header block after the final head has begun
  int32_t final_seen;         // a final (non-1xx) head has arrived
  int32_t ended_with_head;    // that head carried END_STREAM: no body follows
  int32_t stream_closed;      // nghttp2 reported the current stream closed
  uint32_t close_code;        // HTTP/2 error code of that close (0 = NO_ERROR)
  int32_t rst_received;       // the server sent RST_STREAM on the current stream
  int32_t goaway_received;    // final
  int32_t broken;             // final: a failure made the session unusable
  int32_t stream_cancelled;   // this side reset the current stream and the reset went out
  int32_t ping_acked;         // a PING acknowledgement arrived since the last PING was queued
  uint64_t last_active_ms;    // monotonic_ms of the last successful transport read or write
  ErrorCode cb_error_code;    // first failure recorded inside a frame callback; 0 when none
  char cb_error_message[kH2CallbackMessageBytes];
  ByteBuffer data;            // DATA of the current stream not yet delivered; limit 1 MiB
  // END_STREAM arrived from the server on the current stream. A stream that closes without it
  // (a reset with NO_ERROR, say) delivered a truncated response.
  int32_t end_stream_received;

  // Request body of the current stream (h2/exchange.h).
  const uint8_t* body;        // raw body being sent: borrowed, or body_copy
  uint64_t body_length;
  uint64_t body_pos;          // bytes of it already given to nghttp2
  uint8_t* body_copy;         // owned copy made by h2_keep_request_body, or null
  uint64_t body_sent;         // request body bytes given to nghttp2 on the current stream
  uint64_t request_sent_ms;   // monotonic_ms once the current request's last frame was written
  BodySource source;          // a streamed body when body_read is set; borrowed
  const uint8_t* piece;       // current piece from body_read, valid until its next call
  uint64_t piece_length;
  uint64_t piece_pos;         // bytes of the piece already given to nghttp2
  int32_t source_done;        // body_read returned an empty piece
  int32_t source_failed;      // body_read returned a non-zero code
  int32_t in_body_read;       // body_read is running right now
  Deadline deadline;          // of the last h2_flush, handed to body_read
  ErrorInfo source_error;     // what body_read reported
  H2BodyProvider provider;    // the data source nghttp2 calls; points back at this record
  // Bytes of nghttp2's last output that a transport refusing to wait did not take; they stay
  // valid in nghttp2's buffer until its next mem_send, which waits until they have gone.
  const uint8_t* out_tail;
  uint64_t out_tail_len;
};

// The operations of every "h2" stream: no read or write; close shuts the transport (no GOAWAY is
// sent); destroy frees the session and destroys the transport; probe as h2_session_probe.
extern const ByteStreamOps kH2StreamOps;

// Starts a client session over transport. max_header_bytes 0 means kH2DefaultMaxHeaderBytes. On success returns 0
// and *out is a new "h2" stream that owns transport; nothing has been sent yet (the preface,
// SETTINGS and the connection WINDOW_UPDATE go out with the first h2_flush). Otherwise *out is
// null, transport stays the caller's, and the result is mv_memory_error ("out of memory" or
// "could not start an HTTP/2 session: %s") or mv_io_error, phase "connect".
ErrorCode h2_session_start(ByteStream** out, ByteStream* transport, uint64_t max_header_bytes,
                           ErrorInfo* err);

// True when the stream's operations are the "h2" table.
bool h2_is_session(const ByteStream* stream);
// The transport beneath an "h2" stream; any other stream itself.
ByteStream* h2_transport(ByteStream* stream);
// The session behind an "h2" stream, else null.
H2Session* h2_session_of(ByteStream* stream);

// Writes everything nghttp2 has to send, with deadline for every write (and for body_read). 0, the
// transport's code, the request body function's own failure (or mv_io_error "the request body
// function failed"), or nghttp2's failure as mv_memory_error / mv_io_error with phase "write".
// Every failure sets broken. Under deadline_no_wait a transport that refuses to wait gives
// mv_wouldblock with the session intact: the bytes not yet taken go out first on the next flush.
ErrorCode h2_flush(H2Session* s, Deadline deadline, ErrorInfo* err);

// One pass of I/O: flush, one transport read of at most 16 KiB, feed it to nghttp2, flush the
// answers. 0 also when the transport had nothing yet (mv_wouldblock), except under
// deadline_no_wait, where mv_wouldblock passes through with the session intact (what it waits on
// is the transport's StreamFact::wait_for). Failures set broken: the
// transport's code, the end of the connection or a GOAWAY that leaves nothing to read
// (mv_io_error), a broken protocol (mv_http_parse_error), or a callback's recorded failure.
ErrorCode h2_pump(H2Session* s, Deadline deadline, ErrorInfo* err);

// Once the current stream has closed: 0 when it closed normally, else the code with err filled
// (phase "read", native "nghttp2" and the HTTP/2 error code) and broken set. A reset by the
// server, also one with NO_ERROR that came before END_STREAM, is mv_io_error "the server reset
// the HTTP/2 stream (%s)"; an error close after GOAWAY mv_io_error "the server closed the HTTP/2
// connection (GOAWAY, %s)"; anything else mv_http_parse_error "malformed HTTP/2 response (%s)".
ErrorCode h2_stream_error(H2Session* s, ErrorInfo* err);

// True when another request may be sent on the session: an "h2" stream, no GOAWAY, not broken,
// the current stream cancelled or closed without an error code, and nghttp2 agrees.
bool h2_can_carry_another(ByteStream* stream);
// Milliseconds since the session last moved bytes on its transport; -1 for a stream that is not
// "h2".
int32_t h2_idle_ms(ByteStream* stream);
// Sends a PING and waits for its acknowledgement: true only when it arrived before the deadline.
// False at once for a stream that is not "h2" or a session that is broken or has seen GOAWAY.
bool h2_ping(ByteStream* stream, Deadline deadline);

// Records a failure seen inside a frame callback; the first one recorded is kept.
void h2_record_callback_error(H2Session* s, ErrorCode code, const char* message);
// A fresh bounded list for a header or trailer block: header_list_init_bounded with max_bytes
// replaced by the session's max_header_bytes.
void h2_header_list_reset(const H2Session* s, HeaderList* list);
// Forgets the request body of the current stream: frees the private copy and clears the raw body
// and BodySource state (the source is borrowed; its body_release is the owner's business).
void h2_forget_request_body(H2Session* s);

}  // namespace mv
