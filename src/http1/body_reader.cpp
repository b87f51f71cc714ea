#include "http1/body_reader.h"

#include <cinttypes>
#include <cstring>

#include "core/alloc.h"

namespace mv {

ErrorCode body_reader_init(BodyReader* r, const BodyFraming* framing, const uint8_t* initial,
                           uint64_t n, ErrorInfo* err) {
  std::memset(r, 0, sizeof *r);
  r->framing = *framing;
  r->read_buffer = static_cast<uint8_t*>(counted_alloc(kBodyReadBytes));
  r->read_capacity = kBodyReadBytes;
  bool ok = r->read_buffer != nullptr && buffer_init(&r->pending, n > 0 ? n : 1, 0) &&
            buffer_append(&r->pending, initial, n);
  if (ok && r->framing.mode == BodyMode::chunked) {
    ok = chunked_init(&r->chunked) == mv_ok;
    r->chunked_active = ok ? 1 : 0;
  }
  if (!ok) {
    body_reader_free(r);
    error_set(err, mv_memory_error, Phase::read, "out of memory");
    return mv_memory_error;
  }
  return mv_ok;
}

void body_reader_free(BodyReader* r) {
  if (r == nullptr) return;
  if (r->chunked_active) chunked_free(&r->chunked);
  r->chunked_active = 0;
  counted_free(r->read_buffer);
  r->read_buffer = nullptr;
  buffer_free(&r->pending);
}

namespace {

// A read that filled the whole buffer doubles it for the next one. Growing is best effort: when
// memory runs out the reads stay the size they are.
void grow_after_full_read(BodyReader* r) {
  if (r->read_capacity >= kBodyReadMostBytes) return;
  auto* grown = static_cast<uint8_t*>(counted_realloc(r->read_buffer, r->read_capacity * 2));
  if (grown == nullptr) return;
  r->read_buffer = grown;
  r->read_capacity *= 2;
}

}  // namespace

ErrorCode body_reader_step(BodyReader* r, ByteStream* stream, BodyPipe* pipe, Deadline deadline,
                           ErrorInfo* err) {
  const BodyFraming& f = r->framing;
  if (f.mode == BodyMode::none ||
      (f.mode == BodyMode::length && pipe->wire_bytes >= f.content_length)) {
    pipe->surplus += r->pending.length;
    buffer_clear(&r->pending);
    r->done = 1;
    return mv_ok;
  }

  // Bytes that came with the head are used before the connection is read again.
  uint64_t piece = 0;
  if (r->pending.length > 0) {
    piece = r->pending.length < r->read_capacity ? r->pending.length : r->read_capacity;
    std::memcpy(r->read_buffer, r->pending.data, static_cast<size_t>(piece));
    buffer_consume(&r->pending, piece);
  } else {
    // A read looks at the deadline only when it would block; a peer that keeps the socket full
    // (a sink slower than the server) would never let it block, so the body's deadline is
    // checked here for every piece.
    if (deadline_expired(deadline)) {
      deadline_error_set(err, Phase::read, deadline);
      return mv_timeout_error;
    }
    int64_t got = stream_read(stream, r->read_buffer, r->read_capacity, deadline, err);
    if (got < 0) return static_cast<ErrorCode>(err != nullptr && err->code != 0 ? err->code : mv_io_error);
    piece = static_cast<uint64_t>(got);
    // The piece stays at the start of the buffer, which growing keeps.
    if (piece == r->read_capacity) grow_after_full_read(r);
    if (piece == 0) {
      if (f.mode == BodyMode::until_close) {
        // Over TLS only a close_notify tells the end of such a body from a connection cut by
        // someone on the path (RFC 9112 section 9.8); a body with its own framing checks itself.
        if (stream_query(stream, StreamFact::end_unconfirmed, nullptr, 0)) {
          error_set(err, mv_io_error, Phase::read,
                    "the TLS connection ended without close_notify after %" PRIu64
                    " body bytes: the body may be truncated",
                    pipe->wire_bytes);
          return mv_io_error;
        }
        r->done = 1;
        return mv_ok;
      }
      if (f.mode == BodyMode::chunked) {
        error_set(err, mv_http_parse_error, Phase::read, "connection closed inside a chunked body");
      } else {
        error_set(err, mv_http_parse_error, Phase::read,
                  "connection closed with %" PRIu64 " of %" PRIu64 " body bytes read",
                  pipe->wire_bytes, f.content_length);
      }
      return mv_http_parse_error;
    }
  }

  if (f.mode == BodyMode::chunked) {
    pipe->wire_bytes += piece;
    uint64_t data_len = piece;
    ErrorCode rc = chunked_decode(&r->chunked, r->read_buffer, &data_len, err);
    if (rc != mv_ok && rc != mv_wouldblock) return rc;
    ErrorCode drc = body_pipe_deliver(pipe, r->read_buffer, data_len, err);
    if (drc != mv_ok) return drc;
    if (rc == mv_wouldblock) return mv_ok;
    pipe->surplus += r->pending.length + r->chunked.surplus;
    buffer_clear(&r->pending);
    // The trailers move to the pipe; the decoder keeps an empty bounded list to free.
    header_list_free(&pipe->trailers);
    pipe->trailers = r->chunked.trailers;
    header_list_init_bounded(&r->chunked.trailers);
    r->done = 1;
    return mv_ok;
  }

  if (f.mode == BodyMode::length) {
    uint64_t room = f.content_length - pipe->wire_bytes;
    if (piece > room) {
      pipe->surplus += piece - room;
      piece = room;
    }
    ErrorCode rc = body_pipe_deliver(pipe, r->read_buffer, piece, err);
    if (rc != mv_ok) return rc;
    pipe->wire_bytes += piece;
    if (pipe->wire_bytes >= f.content_length) {
      pipe->surplus += r->pending.length;
      buffer_clear(&r->pending);
      r->done = 1;
    }
    return mv_ok;
  }

  ErrorCode rc = body_pipe_deliver(pipe, r->read_buffer, piece, err);
  if (rc != mv_ok) return rc;
  pipe->wire_bytes += piece;
  return mv_ok;
}

ErrorCode body_read_all(ByteStream* stream, const BodyFraming* framing, BodyPipe* pipe,
                        const uint8_t* initial, uint64_t n, Deadline deadline, ErrorInfo* err) {
  BodyReader r;
  ErrorCode rc = body_reader_init(&r, framing, initial, n, err);
  if (rc != mv_ok) return rc;
  while (rc == mv_ok && !r.done) rc = body_reader_step(&r, stream, pipe, deadline, err);
  // Finishing only after success keeps an earlier error from being replaced by one about a
  // truncated compressed stream.
  if (rc == mv_ok) rc = body_pipe_finish(pipe, err);
  body_reader_free(&r);
  return rc;
}

ErrorCode body_read_some(BodyReader* r, ByteStream* stream, BodyPipe* pipe, Deadline deadline,
                         ErrorInfo* err) {
  // Makes calls after the end harmless: nothing is read and the pipe is not finished again.
  if (r->done) return mv_ok;
  ErrorCode rc = body_reader_step(r, stream, pipe, deadline, err);
  if (rc == mv_ok && r->done) rc = body_pipe_finish(pipe, err);
  return rc;
}

ReuseVerdict connection_verdict(ErrorCode code, const BodyFraming* framing,
                                const HeaderList* headers, int32_t minor_version) {
  if (code != mv_ok) {
    if (code == mv_http_parse_error) return ReuseVerdict::framing;
    if (error_ended_a_wait(code)) return ReuseVerdict::cancelled;
    if (code >= mv_tls_error && code <= mv_tls_unsupported_error) return ReuseVerdict::tls_error;
    return ReuseVerdict::body_incomplete;
  }
  if (!framing->reusable || framing->mode == BodyMode::until_close) return ReuseVerdict::close_framed;
  if (header_list_has_connection_token(headers, "close") ||
      (minor_version == 0 && !header_list_has_connection_token(headers, "keep-alive"))) {
    return ReuseVerdict::connection_close;
  }
  return ReuseVerdict::ok;
}

}  // namespace mv
