// An HTTP/2 connection: a client session of nghttp2 driven by the library's own I/O over a
// transport ByteStream (TLS or TCP). nghttp2 never touches the network; h2_pump feeds it what the
// transport delivers and h2_flush writes out what it produces. The session carries many requests
// at once, each on a stream of its own with its own record (H2Stream), and is itself a ByteStream
// named "h2" whose table has no read or write but answers close, destroy and probe, so that it can
// wait in the pool between requests. One request runs on it as an exchange (h2/exchange.h).
//
// Several drivers may share a session: each exchange (each fiber, core/fiber.h) pumps the session
// for its own stream, and whatever any pump receives for another stream lands in that stream's
// record and wakes its waiter. A fiber is never suspended inside a session call, so the session is
// never re-entered mid-call.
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

struct Fiber;

// The largest header block accepted when the creator passes 0, in HeaderList accounted bytes
// (RFC 9113 section 6.5.2 counts a header list the same way): any head within the limits of an
// HTTP/1.1 head fits. nghttp2's HPACK decoder refuses a single field whose name and value pass
// 64 KiB together, a bound of the library that no option lifts.
constexpr uint64_t kH2DefaultMaxHeaderBytes = kReceivedMaxAccountedBytes;
// The receive window of each stream (SETTINGS_INITIAL_WINDOW_SIZE).
constexpr int32_t kH2ReceiveWindowBytes = 4194304;
// The connection's receive window, shared by all its streams: room for several streams to
// receive at full speed at once.
constexpr int32_t kH2ConnectionWindowBytes = 16777216;
// The most streams one session carries at once on our side, whatever the server allows; also our
// SETTINGS_MAX_CONCURRENT_STREAMS, which bounds only streams the server opens (push stays off).
constexpr int32_t kH2MaxStreams = 100;
// The most DATA bytes of one stream held before the body pipe takes them: its whole receive
// window, which the server cannot pass before the pipe has taken bytes and credit went back. While
// other exchanges drive the session a stream's DATA waits for its own reader, so any lower bound
// would fail a stream for being read less often than its neighbours.
constexpr uint64_t kH2DataLimitBytes = static_cast<uint64_t>(kH2ReceiveWindowBytes);
// The most bytes one transport read takes at first, and the most it grows to while reads keep
// filling the buffer (only while a stream is open).
constexpr uint64_t kH2ReadBytes = 16384;
constexpr uint64_t kH2ReadMostBytes = 1048576;
constexpr uint64_t kH2CallbackMessageBytes = 160;

struct H2Session;

// One request's stream on a session (counted_calloc). nghttp2 finds it through the stream user
// data; the exchange that opened it owns it until h2_stream_free (h2/exchange.h).
struct H2Stream {
  H2Session* session;         // null once the session is gone; the record then only awaits free
  H2Stream* prev;             // the session's list of live records
  H2Stream* next;
  Fiber* waiter;              // the fiber waiting for news of this stream, or null
  uint64_t events;            // frames and closes processed for the stream so far
  int32_t stream_id;
  int32_t status;             // ":status" of the header block being received
  HeaderList* response_headers;  // the exchange's list, set only while a head is awaited
  HeaderList trailers;
  int32_t in_trailers;        // a header block after the final head has begun
  int32_t final_seen;         // a final (non-1xx) head has arrived
  int32_t ended_with_head;    // that head carried END_STREAM: no body follows
  int32_t stream_closed;      // nghttp2 reported the stream closed
  uint32_t close_code;        // HTTP/2 error code of that close (0 = NO_ERROR)
  int32_t rst_received;       // the server sent RST_STREAM on the stream
  int32_t stream_cancelled;   // this side reset the stream and the reset went out
  // The server never processed the request (REFUSED_STREAM, or above a GOAWAY's last stream id;
  // RFC 9113 sections 8.7 and 6.8): it may be sent again on another connection.
  int32_t retry_safe;
  // END_STREAM arrived from the server. A stream that closes without it (a reset with NO_ERROR,
  // say) delivered a truncated response.
  int32_t end_stream_received;
  // A failure of this stream alone, seen inside a callback (a head past the limits, an invalid
  // status, the body function's failure); nghttp2 resets the stream and the session goes on.
  ErrorInfo failure;
  ByteBuffer data;            // DATA not yet delivered; limit 1 MiB

  // The request body (h2/exchange.h).
  const uint8_t* body;        // raw body being sent: borrowed, or body_copy
  uint64_t body_length;
  uint64_t body_pos;          // bytes of it already given to nghttp2
  uint8_t* body_copy;         // owned copy made by h2_keep_request_body, or null
  uint64_t body_sent;         // request body bytes given to nghttp2
  uint64_t request_sent_us;   // monotonic_us once the request's last frame was written
  BodySource source;          // a streamed body when body_read is set; borrowed
  const uint8_t* piece;       // current piece from body_read, valid until its next call
  uint64_t piece_length;
  uint64_t piece_pos;         // bytes of the piece already given to nghttp2
  int32_t source_done;        // body_read returned an empty piece
  int32_t in_body_read;       // body_read is running right now
  H2BodyProvider provider;    // the data source nghttp2 calls; points back at this record
};

// The connection: what every stream on it shares.
struct H2Session {
  ByteStream* transport;      // owned
  nghttp2_session* ng;
  uint64_t max_header_bytes;  // limit of a header or trailer block, accounted bytes
  H2Stream* streams;          // live stream records, newest first
  int32_t open_streams;       // records whose stream nghttp2 has not closed yet
  int32_t goaway_received;    // final
  int32_t goaway_last_stream_id;  // the last stream the server's GOAWAY says it processed
  int32_t broken;             // final: a failure made the session unusable
  ErrorInfo failure;          // what broke it, reported to every stream still waiting
  int32_t ping_acked;         // a PING acknowledgement arrived since the last PING was queued
  int32_t in_body_read;       // some stream's body_read is running right now
  uint64_t others_woken;      // news woke a fiber other than the one pumping, so far
  uint64_t last_active_ms;    // monotonic_ms of the last successful transport read or write
  // The bound on the CONTINUATION frames of one header block that this library keeps itself
  // when nghttp2 keeps none (0: nghttp2 does), and the frames of the current block so far.
  uint64_t continuation_bound;
  uint64_t continuations;
  ErrorCode cb_error_code;    // first connection failure recorded inside a frame callback
  char cb_error_message[kH2CallbackMessageBytes];
  Deadline deadline;          // of the last h2_flush, handed to body_read
  // Bytes of nghttp2's last output that a transport refusing to wait did not take; they stay
  // valid in nghttp2's buffer until its next mem_send, which waits until they have gone.
  const uint8_t* out_tail;
  uint64_t out_tail_len;
  // The transport's reads go here once they outgrow a 16 KiB buffer on the stack; freed whenever
  // no stream is open, so an idle session holds none.
  uint8_t* read_buffer;
  uint64_t read_capacity;
};

// The operations of every "h2" stream: no read or write; close shuts the transport (no GOAWAY is
// sent); destroy frees the session and destroys the transport, leaving the stream records still
// alive detached (their owners free them); probe as h2_session_probe.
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
// transport's code, or nghttp2's failure as mv_memory_error / mv_io_error with phase "write". A
// request body function that fails fails only its own stream (h2/exchange.h). Every failure here
// sets broken, keeps a copy in s->failure and wakes every stream's waiter (so do h2_pump's).
// Under deadline_no_wait a transport that refuses to wait gives mv_wouldblock with the session
// intact: the bytes not yet taken go out first on the next flush.
ErrorCode h2_flush(H2Session* s, Deadline deadline, ErrorInfo* err);

// One pass of I/O: flush, one transport read (16 KiB, growing while reads fill, see
// kH2ReadMostBytes), feed it to nghttp2, flush the answers. 0 also when the transport had nothing
// yet (mv_wouldblock), except under deadline_no_wait, where mv_wouldblock passes through with the
// session intact (what it waits on is the transport's StreamFact::wait_for). Failures set broken:
// the transport's code, the end of the connection or a GOAWAY that leaves nothing to read
// (mv_io_error), a broken protocol (mv_http_parse_error), or a callback's recorded failure.
ErrorCode h2_pump(H2Session* s, Deadline deadline, ErrorInfo* err);

// Once the stream has closed: 0 when it closed normally, else the code with err filled (phase
// "read", native "nghttp2" and the HTTP/2 error code); the session is not touched, a close is the
// stream's own. A reset by the server, also one with NO_ERROR that came before END_STREAM, is
// mv_io_error "the server reset the HTTP/2 stream (%s)"; an error close after GOAWAY mv_io_error
// "the server closed the HTTP/2 connection (GOAWAY, %s)"; anything else mv_http_parse_error
// "malformed HTTP/2 response (%s)". REFUSED_STREAM from the server and a close for being above
// the GOAWAY's last stream id also set st->retry_safe.
ErrorCode h2_stream_error(H2Stream* st, ErrorInfo* err);

// True when another request may be opened on the session now: an "h2" stream, not broken, no
// GOAWAY, nghttp2 agrees, and fewer streams are open than both the server's
// SETTINGS_MAX_CONCURRENT_STREAMS and kH2MaxStreams allow.
bool h2_can_carry_another(ByteStream* stream);
// The streams open on the session (opened and neither closed by nghttp2 nor freed); 0 for a
// stream that is not "h2".
int32_t h2_open_streams(ByteStream* stream);
// Milliseconds since the session last moved bytes on its transport; -1 for a stream that is not
// "h2".
int32_t h2_idle_ms(ByteStream* stream);
// Sends a PING and waits for its acknowledgement: true only when it arrived before the deadline.
// False at once for a stream that is not "h2" or a session that is broken or has seen GOAWAY.
bool h2_ping(ByteStream* stream, Deadline deadline);

// Records a connection failure seen inside a frame callback; the first one recorded is kept.
void h2_record_callback_error(H2Session* s, ErrorCode code, const char* message);
// Records a failure of st alone (the first one is kept) and wakes its waiter. The caller makes
// nghttp2 reset the stream, by returning NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE where nghttp2
// allows it, else with h2_stream_fail_reset.
void h2_stream_fail(H2Stream* st, ErrorCode code, const char* message);
// h2_stream_fail, then queues RST_STREAM INTERNAL_ERROR for the stream.
void h2_stream_fail_reset(H2Stream* st, ErrorCode code, const char* message);
// Counts a frame or close processed for st and wakes its waiter.
void h2_stream_news(H2Stream* st);
// Gives back the window that len received bytes of stream stream_id hold when nobody will
// deliver them: the stream's and the connection's, or only the connection's once the stream is
// closed (or nghttp2 no longer knows it).
void h2_return_credit(H2Session* s, int32_t stream_id, uint64_t len, bool stream_closed);
// The stream record nghttp2 keeps for id, or null (none, or freed already).
H2Stream* h2_stream_of(nghttp2_session* ng, int32_t id);
// Wakes the waiter of every stream on the session (it broke, or a GOAWAY came).
void h2_wake_all(H2Session* s);
// Marks the session broken, keeps why (a copy; null or empty: mv_io_error "the HTTP/2 connection
// failed") as the failure every stream still waiting reports, unless one is kept already, and
// wakes every waiter.
void h2_break(H2Session* s, const ErrorInfo* why);
// A fresh bounded list for a header or trailer block: header_list_init_bounded with max_bytes
// replaced by the session's max_header_bytes.
void h2_header_list_reset(uint64_t max_header_bytes, HeaderList* list);
// Forgets the request body of the stream: frees the private copy and clears the raw body and
// BodySource state (the source is borrowed; its body_release is the owner's business).
void h2_forget_request_body(H2Stream* st);

}  // namespace mv
