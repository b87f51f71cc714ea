// A response whose body is left on its connection for the host to read piecewise. The perform loop
// reads the final head, then hands the connection, the framing and the bytes read past the head to
// response_stream_open; the host then reads, consumes, aborts or asks for the trailers. The
// connection goes back to its pool (or is closed) as soon as the last body byte has arrived, when a
// read fails, or when the body is given up.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "engine/records.h"
#include "http/body_sink.h"
#include "http/body_source.h"
#include "http/header_list.h"
#include "http1/body_reader.h"
#include "http1/response_head.h"
#include "net/byte_stream.h"
#include "pool/pool.h"

namespace mv {

struct H2Stream;

// One heap record (counted_calloc). Invariant: read_pos <= buffer.length; the unread bytes are
// buffer.length - read_pos.
struct ResponseStream {
  ByteStream* connection;  // null once handed back or closed
  int32_t is_h2;
  H2Stream* h2_stream;     // HTTP/2: the response's stream, owned; freed when connection goes back
  ConnectionPool* pool;    // holds one reference on the pool while the stream lives
  PoolKey pool_key;
  int32_t has_pool_key;    // pool_key was copied; the connection goes back to pool
  int32_t verdict;         // HTTP/1.1: the ReuseVerdict decided from the head; HTTP/2: 0
  BodyReader reader;       // HTTP/1.1 framing state; zero for HTTP/2
  BodyPipe pipe;           // limit, decoder and trailers
  BodySink sink;           // memory sink over buffer
  ByteBuffer buffer;       // decoded bytes of the last read (one or more receive steps); no limit
  uint64_t read_pos;       // bytes of buffer the host has consumed
  int32_t read_timeout_ms; // default wait of one read; -1: none
  Deadline deadline;       // the request's total deadline and idle limit, which bound every read
  int32_t eof;
  int32_t aborted;
  int32_t failed;
  ErrorInfo deferred;      // a failure met while adding to bytes not read yet; reported after them
  ProcessStamp creator;
  // Kept only for HTTP/2 with a streamed request body, which may still be uploading.
  BodyReadFn body_read;
  BodyReleaseFn body_release;
  void* body_state;
  int32_t reader_active;   // reader was set up and must be freed
};

// What the perform loop hands over for a final response when `stream` is set and `sink` is null.
// Pointers are borrowed for the call unless a field says it is taken.
struct ResponseStreamSetup {
  ByteStream* connection;     // taken on success (the field is then set to null)
  int32_t is_h2;              // connection is an "h2" session carrying this response's stream
  H2Stream* h2_stream;        // that stream; taken on success like connection
  ConnectionPool* pool;       // the request's pool, or null: the connection closes at the end
  const PoolKey* pool_key;    // key of this hop's connection, copied; null: closed at the end
  HeaderList* headers;        // the final head's fields; the pipe drops Content-Encoding and
                              // Content-Length when it decodes, as for a body read at once
  const BodyFraming* framing;
  int32_t minor_version;      // HTTP/1.1 minor version of the head
  const uint8_t* initial;     // HTTP/1.1 body bytes read together with the head
  uint64_t initial_len;
  const RequestOptions* opts; // no_decode, max_body_bytes, stream_timeout_ms
  Deadline deadline;          // the request's total deadline, carrying its idle limit
  BodySource* source;         // HTTP/2 with a streamed request body: taken (slots emptied), so
                              // the caller must not call its body_release; otherwise null
};

// Makes the stream and stores it in resp->stream. 0; or the code of h2_keep_request_body, of
// body_pipe_init or body_reader_init, or mv_memory_error "out of memory" (phase "read"). On
// failure nothing is taken: the connection and the source stay the caller's, which disposes of
// the connection as after any failed hop.
ErrorCode response_stream_open(Response* resp, ResponseStreamSetup* setup, ErrorInfo* err);

// Waits up to wait_ms (<= 0: read_timeout_ms; neither: no limit of its own) for body bytes when
// none are buffered, never past the request's total deadline nor longer than its idle limit, and
// returns a view of up to n unread bytes: 0 with *out_len 0 once the body has ended. Once some
// bytes are there, whatever else has already arrived is added without waiting (several transport
// reads if need be) until n are unread, so a large read returns less than n only when the server
// has not sent more yet or the body has ended. The view
// stays valid until the next call on the stream; nothing is consumed. Failures: mv_io_error "the
// response body failed earlier" (also for a null stream), mv_fork_error, mv_cancelled_error "the
// response body was aborted", or the reader's, decoder's or session's own; the stream is then failed and
// its connection handed back.
ErrorCode response_stream_read(ResponseStream* s, uint64_t n, const uint8_t** out_data,
                               uint64_t* out_len, int32_t wait_ms, ErrorInfo* err);
// Marks up to n unread bytes as taken.
void response_stream_consume(ResponseStream* s, uint64_t n);
// Gives the rest of the body up; later reads fail with "the response body was aborted" unless the
// body had been read and consumed completely.
void response_stream_abort(ResponseStream* s);
// True when not aborted, the body has ended and everything was consumed.
bool response_stream_trailers_ready(const ResponseStream* s);
// The trailer fields (complete only when response_stream_trailers_ready), or null.
const HeaderList* response_stream_trailers(const ResponseStream* s);
// True when the stream's HTTP/2 session is running a request body function right now, so reading
// or aborting would re-enter it.
bool response_stream_in_body_function(const ResponseStream* s);
// The kept request body source state, or null.
void* response_stream_body_state(const ResponseStream* s);
// The body_read slot of the request body source the stream kept, or null.
BodyReadFn response_stream_body_reader(const ResponseStream* s);
// Hands the connection back (verdict "cancelled" unless the body had ended), frees everything and
// drops the pool reference. In a forked child the parent's connection is abandoned, never closed.
void response_stream_destroy(ResponseStream* s);

}  // namespace mv
