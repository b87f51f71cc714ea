#include "engine/response_stream.h"

#include <cstring>

#include "core/alloc.h"
#include "core/deadline.h"
#include "h2/exchange.h"
#include "h2/session.h"

namespace mv {

namespace {

// The reset of an abandoned HTTP/2 stream must not hold the host up for long.
constexpr int32_t kH2AbortResetMs = 1000;

// Hands the connection to the pool under the stream's key, or closes it; at most once.
void stream_release(ResponseStream* s, ReuseVerdict verdict) {
  ByteStream* conn = s->connection;
  if (conn == nullptr) return;
  s->connection = nullptr;
  // The stream ends before its session may be closed or carry another request.
  h2_stream_free(&s->h2_stream);
  // Without a pool or a key the pool's release closes it, the one close path of every connection.
  pool_release(s->pool, s->has_pool_key ? &s->pool_key : nullptr, conn, verdict);
}

// The verdict once the body has ended normally: bytes beyond the message mean the connection is
// out of step with the server.
ReuseVerdict end_verdict(const ResponseStream* s) {
  if (s->is_h2) {
    if (!h2_can_carry_another(s->connection)) return ReuseVerdict::body_incomplete;
  } else if (s->verdict != 0) {
    return static_cast<ReuseVerdict>(s->verdict);
  }
  return s->pipe.surplus != 0 ? ReuseVerdict::framing : ReuseVerdict::ok;
}

// One receive step appended to the buffer under deadline. mv_wouldblock (a deadline that refuses to
// wait, and nothing there yet) leaves the stream as it was; any other failure fails the stream and
// hands its connection back. The connection also goes back as soon as the last byte has arrived,
// not when the host has consumed it.
ErrorCode stream_step(ResponseStream* s, Deadline deadline, ErrorInfo* err) {
  ErrorCode rc;
  if (s->is_h2) {
    bool done = false;
    rc = h2_read_body_step(s->h2_stream, &s->pipe, &done, deadline, err);
    if (rc == mv_ok && done) s->eof = 1;
  } else {
    rc = body_read_some(&s->reader, s->connection, &s->pipe, deadline, err);
    if (rc == mv_ok && s->reader.done) s->eof = 1;
  }
  if (rc == mv_wouldblock) return rc;
  if (rc != mv_ok) {
    s->failed = 1;
    stream_release(s, rc == mv_cancelled_error || rc == mv_timeout_error
                          ? ReuseVerdict::cancelled
                          : ReuseVerdict::body_incomplete);
    return rc;
  }
  if (s->eof) stream_release(s, end_verdict(s));
  return mv_ok;
}

// The common part of every read: makes sure bytes are buffered or the body has ended.
ErrorCode stream_fill(ResponseStream* s, int32_t wait_ms, ErrorInfo* err) {
  if (s != nullptr && s->deferred.code != mv_ok) {
    // The bytes that arrived before the failure go out first; the failure is reported once.
    if (s->read_pos < s->buffer.length) return mv_ok;
    ErrorCode rc = static_cast<ErrorCode>(s->deferred.code);
    if (err != nullptr) *err = s->deferred;
    error_clear(&s->deferred);
    return rc;
  }
  if (s == nullptr || s->failed) {
    error_set(err, mv_io_error, Phase::read, "the response body failed earlier");
    return mv_io_error;
  }
  if (process_stamp_forked(&s->creator)) {
    error_set(err, mv_fork_error, Phase::read,
              "a streamed response cannot be read in a forked child: its connection belongs to "
              "the parent process (\xC2\xA7" "26.4)");
    return mv_fork_error;
  }
  if (s->aborted) {
    error_set(err, mv_cancelled_error, Phase::read, "the response body was aborted");
    return mv_cancelled_error;
  }
  Deadline deadline = s->deadline;
  int32_t wait = wait_ms > 0 ? wait_ms : s->read_timeout_ms;
  if (wait > 0) deadline = deadline_earliest(deadline_limit_ms(wait, DeadlineKind::read_wait), deadline);
  while (s->read_pos >= s->buffer.length && !s->eof) {
    // Consumed bytes are dropped, storage kept.
    buffer_clear(&s->buffer);
    s->read_pos = 0;
    ErrorCode rc = stream_step(s, deadline, err);
    if (rc != mv_ok) return rc;
  }
  return mv_ok;
}

// Adds what has already arrived, without waiting, until want bytes are unread or the body has
// ended: a large read is served from several transport reads, and a live stream is never held up
// for bytes the server has not sent. A step that brings nothing new ends it too.
ErrorCode stream_top_up(ResponseStream* s, uint64_t want, ErrorInfo* err) {
  if (s->read_pos > 0 && s->read_pos < s->buffer.length && s->buffer.length - s->read_pos < want) {
    buffer_consume(&s->buffer, s->read_pos);
    s->read_pos = 0;
  }
  while (!s->eof && s->connection != nullptr && s->buffer.length - s->read_pos < want) {
    uint64_t before = s->buffer.length;
    ErrorCode rc = stream_step(s, deadline_no_wait(), err);
    if (rc == mv_wouldblock) {
      error_clear(err);
      return mv_ok;
    }
    if (rc != mv_ok) {
      // The bytes already there are the host's; the failure waits for its next read.
      if (s->read_pos < s->buffer.length) {
        if (err != nullptr) s->deferred = *err;
        if (s->deferred.code == mv_ok) error_set(&s->deferred, rc, Phase::read, "reading the response body failed");
        error_clear(err);
        return mv_ok;
      }
      return rc;
    }
    if (s->buffer.length == before) return mv_ok;
  }
  return mv_ok;
}

}  // namespace

ErrorCode response_stream_open(Response* resp, ResponseStreamSetup* setup, ErrorInfo* err) {
  const RequestOptions* opts = setup->opts;
  bool no_decode = (opts != nullptr && opts->no_decode) || setup->framing->mode == BodyMode::none;
  bool streamed_source = setup->is_h2 && setup->source != nullptr &&
                         body_source_streamed(setup->source);
  if (setup->is_h2) {
    ErrorCode rc = h2_keep_request_body(setup->h2_stream, err);
    if (rc != mv_ok) return rc;
  }

  auto* s = static_cast<ResponseStream*>(counted_calloc(1, sizeof(ResponseStream)));
  if (s == nullptr || !buffer_init(&s->buffer, 0, 0)) {
    counted_free(s);
    error_set(err, mv_memory_error, Phase::read, "out of memory");
    return mv_memory_error;
  }
  process_stamp_set(&s->creator);
  s->is_h2 = setup->is_h2 ? 1 : 0;

  memory_sink_init(&s->sink, &s->buffer);
  ErrorCode rc = body_pipe_init(&s->pipe, &s->sink, setup->headers, no_decode,
                                request_options_max_body_bytes(opts), err);
  if (rc == mv_ok && !s->is_h2) {
    rc = body_reader_init(&s->reader, setup->framing, setup->initial, setup->initial_len, err);
    if (rc == mv_ok) {
      s->reader_active = 1;
      s->verdict = static_cast<int32_t>(
          connection_verdict(mv_ok, setup->framing, setup->headers, setup->minor_version));
    }
  }
  if (rc == mv_ok && setup->pool != nullptr && setup->pool_key != nullptr) {
    // Without a copy of the key the connection is simply closed at the end.
    if (pool_key_copy(&s->pool_key, setup->pool_key)) s->has_pool_key = 1;
  }
  if (rc != mv_ok) {
    body_pipe_free(&s->pipe);
    buffer_free(&s->buffer);
    counted_free(s);
    return rc;
  }

  s->read_timeout_ms = request_options_stream_timeout_ms(opts);
  s->deadline = setup->deadline;
  if (setup->pool != nullptr) {
    // The host may collect the pool's handle before the stream's (either finalizer can run first
    // within one collection): the reference keeps the pool's memory alive until the stream is gone.
    pool_retain(setup->pool);
    s->pool = setup->pool;
  }
  if (streamed_source) {
    // The session may still be sending the request body while the response is read, so the stream
    // releases the source, not the perform call.
    s->body_read = setup->source->body_read;
    s->body_release = setup->source->body_release;
    s->body_state = setup->source->body_state;
    std::memset(setup->source, 0, sizeof *setup->source);
  }
  s->connection = setup->connection;
  setup->connection = nullptr;
  s->h2_stream = setup->h2_stream;
  setup->h2_stream = nullptr;
  resp->stream = s;
  if (setup->framing->mode == BodyMode::none) {
    // A response without a body (HEAD, 204, 304) is complete with its head: the stream is done
    // before any read and its connection goes back now. Over HTTP/1.1 this reads nothing; a
    // failure is kept by the stream and reported by the first read.
    ErrorInfo ignored;
    error_clear(&ignored);
    (void)stream_fill(s, 0, &ignored);
  }
  return mv_ok;
}

ErrorCode response_stream_read(ResponseStream* s, uint64_t n, const uint8_t** out_data,
                               uint64_t* out_len, int32_t wait_ms, ErrorInfo* err) {
  *out_data = nullptr;
  *out_len = 0;
  ErrorCode rc = stream_fill(s, wait_ms, err);
  if (rc == mv_ok) rc = stream_top_up(s, n, err);
  if (rc != mv_ok) return rc;
  uint64_t unread = s->buffer.length - s->read_pos;
  uint64_t len = n < unread ? n : unread;
  if (len != 0) *out_data = s->buffer.data + s->read_pos;
  *out_len = len;
  return mv_ok;
}

void response_stream_consume(ResponseStream* s, uint64_t n) {
  if (s == nullptr) return;
  uint64_t unread = s->buffer.length - s->read_pos;
  s->read_pos += n < unread ? n : unread;
}

void response_stream_abort(ResponseStream* s) {
  if (s == nullptr || s->aborted || s->failed || process_stamp_forked(&s->creator)) return;
  if (!s->eof) {
    s->aborted = 1;
    if (s->is_h2 && s->connection != nullptr) {
      h2_cancel_stream(s->h2_stream, deadline_after_ms(kH2AbortResetMs));
      stream_release(s, h2_can_carry_another(s->connection) ? ReuseVerdict::ok
                                                            : ReuseVerdict::cancelled);
    } else {
      // The rest of the body is still on the wire, so the connection is out of step.
      stream_release(s, ReuseVerdict::cancelled);
    }
  } else if (s->read_pos < s->buffer.length) {
    s->aborted = 1;
  }
}

bool response_stream_trailers_ready(const ResponseStream* s) {
  return s != nullptr && !s->aborted && s->eof && s->read_pos == s->buffer.length;
}

const HeaderList* response_stream_trailers(const ResponseStream* s) {
  return s != nullptr ? &s->pipe.trailers : nullptr;
}

bool response_stream_in_body_function(const ResponseStream* s) {
  return s != nullptr && s->is_h2 && s->connection != nullptr && h2_in_body_read(s->h2_stream);
}

void* response_stream_body_state(const ResponseStream* s) {
  return s != nullptr ? s->body_state : nullptr;
}

BodyReadFn response_stream_body_reader(const ResponseStream* s) {
  return s != nullptr ? s->body_read : nullptr;
}

void response_stream_destroy(ResponseStream* s) {
  if (s == nullptr) return;
  if (process_stamp_forked(&s->creator) && s->connection != nullptr) {
    // The parent still uses the socket: free our side of it without a word to the peer.
    stream_destroy(s->connection);
    s->connection = nullptr;
  }
  response_stream_abort(s);
  stream_release(s, ReuseVerdict::cancelled);
  h2_stream_free(&s->h2_stream);  // when the connection was abandoned above
  if (s->reader_active) body_reader_free(&s->reader);
  body_pipe_free(&s->pipe);
  buffer_free(&s->buffer);
  if (s->has_pool_key) pool_key_free(&s->pool_key);
  if (s->body_release != nullptr) s->body_release(s->body_state);
  // Last: the pool may be freed here when its handle has already been finalised.
  if (s->pool != nullptr) pool_unref(s->pool);
  counted_free(s);
}

}  // namespace mv
