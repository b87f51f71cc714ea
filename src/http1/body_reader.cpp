/*
 * Carries a response body from its connection to its sink in two layers. A BodyReader step takes
 * one piece, from the bytes that came with the head or from one stream read, strips the framing
 * and passes the data to body_pipe_deliver, which inflates it or checks the limit before writing
 * to the sink. The pipe is initialised before the first step, and body_pipe_finish runs once after
 * the step that sets done. Both layers share the pipe's wire_bytes and surplus counters, and
 * connection_verdict then decides from the result code, framing and headers whether the connection
 * can be kept.
 */
#include "http1/body_reader.h"

#include <cinttypes>
#include <cstring>

#include "core/alloc.h"

namespace mv {

namespace {

constexpr uint64_t kScratchBytes = 65536;

}  // namespace

ErrorCode body_pipe_init(BodyPipe* pipe, BodySink* sink, HeaderList* headers, bool no_decode,
                         uint64_t limit, ErrorInfo* err) {
  // Zeroing comes first so that body_pipe_free can run after any early return: decoding stays 0
  // and only the trailers are released.
  std::memset(pipe, 0, sizeof *pipe);
  pipe->sink = sink;
  pipe->limit = limit;
  header_list_init_bounded(&pipe->trailers);
  // A raw body keeps its Content-Encoding and Content-Length: they describe what is delivered.
  if (no_decode) return mv_ok;
  if (header_list_count(headers, "Content-Encoding") > 1) {
    error_set(err, mv_body_decode_error, Phase::decode,
              "repeated Content-Encoding fields (a stacked encoding) are not supported");
    return mv_body_decode_error;
  }
  const char* coding = header_list_get(headers, "Content-Encoding");
  ContentEncoding kind = content_encoding_kind(coding);
  if (kind == ContentEncoding::identity) return mv_ok;
  if (kind == ContentEncoding::unsupported) {
    error_set(err, mv_body_decode_error, Phase::decode, "unsupported Content-Encoding: %s", coding);
    return mv_body_decode_error;
  }
  ErrorCode rc = decoder_init(&pipe->decoder, kind, limit, kDefaultMaxDecodeRatio);
  if (rc != mv_ok) {
    decoder_free(&pipe->decoder);
    error_set(err, mv_memory_error, Phase::decode, "out of memory");
    return mv_memory_error;
  }
  if (!buffer_init(&pipe->scratch, kScratchBytes, 0)) {
    decoder_free(&pipe->decoder);
    error_set(err, mv_memory_error, Phase::decode, "out of memory");
    return mv_memory_error;
  }
  // This flag tells body_pipe_free that decoder and scratch are owned, so it is set only once both
  // exist. The failure paths above free the decoder themselves.
  pipe->decoding = 1;
  // The fields go only after setup has succeeded, so a failed init leaves the headers as they
  // were.
  header_list_remove(headers, "Content-Encoding");
  header_list_remove(headers, "Content-Length");
  return mv_ok;
}

ErrorCode body_pipe_deliver(BodyPipe* pipe, const uint8_t* bytes, uint64_t n, ErrorInfo* err) {
  if (n == 0) return mv_ok;
  if (pipe->decoding) {
    buffer_clear(&pipe->scratch);
    ErrorCode rc = decoder_feed(&pipe->decoder, bytes, n, &pipe->scratch, err);
    // The decoder leaves err untouched when memory runs out, so the message is set here. Its
    // decode and limit errors arrive with err filled in.
    if (rc == mv_memory_error) {
      error_set(err, mv_memory_error, Phase::decode, "out of memory");
      return rc;
    }
    // mv_wouldblock counts as success: all input was used and the stream wants more. On a real
    // failure nothing decoded by this call reaches the sink.
    if (rc != mv_ok && rc != mv_wouldblock) return rc;
    return sink_write(pipe->sink, pipe->scratch.data, pipe->scratch.length, err);
  }
  uint64_t delivered = pipe->sink != nullptr ? pipe->sink->delivered : 0;
  uint64_t total = 0;
  // A piece that would cross the limit is refused whole, not cut. With limit 100 and 90 delivered,
  // 10 more bytes pass, while 20 give 110 and fail with none of them written. A sum that overflows
  // counts as over the limit.
  if (pipe->limit != 0 && (!safe_add(delivered, n, &total) || total > pipe->limit)) {
    error_set(err, mv_body_limit_error, Phase::read, "response body exceeds the configured limit");
    return mv_body_limit_error;
  }
  return sink_write(pipe->sink, bytes, n, err);
}

ErrorCode body_pipe_finish(BodyPipe* pipe, ErrorInfo* err) {
  if (!pipe->decoding) return mv_ok;
  // The end-of-body feed appends nothing, so without this clear the previous delivery's output
  // would be written to the sink a second time.
  buffer_clear(&pipe->scratch);
  ErrorCode rc = decoder_feed(&pipe->decoder, nullptr, 0, &pipe->scratch, err);
  if (rc == mv_memory_error) {
    error_set(err, mv_memory_error, Phase::decode, "out of memory");
    return rc;
  }
  if (rc != mv_ok && rc != mv_wouldblock) return rc;
  return sink_write(pipe->sink, pipe->scratch.data, pipe->scratch.length, err);
}

void body_pipe_free(BodyPipe* pipe) {
  if (pipe == nullptr) return;
  header_list_free(&pipe->trailers);
  if (pipe->decoding) {
    decoder_free(&pipe->decoder);
    buffer_free(&pipe->scratch);
    pipe->decoding = 0;
  }
}

ErrorCode body_reader_init(BodyReader* r, const BodyFraming* framing, const uint8_t* initial,
                           uint64_t n, ErrorInfo* err) {
  std::memset(r, 0, sizeof *r);
  r->framing = *framing;
  r->read_buffer = static_cast<uint8_t*>(counted_alloc(kBodyReadBytes));
  bool ok = r->read_buffer != nullptr && buffer_init(&r->pending, n > 0 ? n : 1, 0) &&
            buffer_append(&r->pending, initial, n);
  if (ok && r->framing.mode == BodyMode::chunked) {
    ok = chunked_init(&r->chunked) == mv_ok;
    // Set only on success, because a failed chunked_init holds nothing and body_reader_free must
    // then skip it.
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

ErrorCode body_reader_step(BodyReader* r, ByteStream* stream, BodyPipe* pipe, Deadline deadline,
                           ErrorInfo* err) {
  const BodyFraming& f = r->framing;
  // This also covers a Content-Length of 0. Reading here could wait for bytes that belong to no
  // body, so the step ends without touching the stream.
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
    // With 40000 pending bytes, successive steps take 16384, 16384 and 7232. The copy gives
    // chunked_decode a buffer it may rewrite in place.
    piece = r->pending.length < kBodyReadBytes ? r->pending.length : kBodyReadBytes;
    std::memcpy(r->read_buffer, r->pending.data, static_cast<size_t>(piece));
    buffer_consume(&r->pending, piece);
  } else {
    // A read looks at the deadline only when it would block; a peer that keeps the socket full
    // (a sink slower than the server) would never let it block, so the body's deadline is
    // checked here for every piece.
    if (deadline_expired(deadline)) {
      error_set(err, mv_timeout_error, Phase::read, "deadline exceeded");
      return mv_timeout_error;
    }
    int64_t got = stream_read(stream, r->read_buffer, kBodyReadBytes, deadline, err);
    if (got < 0) return static_cast<ErrorCode>(err != nullptr && err->code != 0 ? err->code : mv_io_error);
    piece = static_cast<uint64_t>(got);
    // A read of 0 bytes means the peer closed. That is the normal end only for an until-close
    // body; a length body that was already complete returned at the top.
    if (piece == 0) {
      if (f.mode == BodyMode::until_close) {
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
    // Goes in as the raw size and comes out as the chunk data size. A 5-byte chunk sent as 10
    // bytes with its size line and CRLFs adds 10 to wire_bytes and delivers 5.
    uint64_t data_len = piece;
    ErrorCode rc = chunked_decode(&r->chunked, r->read_buffer, &data_len, err);
    if (rc != mv_ok && rc != mv_wouldblock) return rc;
    // Data is delivered before rc is examined further, since the final piece and an incomplete one
    // can both carry chunk data.
    ErrorCode drc = body_pipe_deliver(pipe, r->read_buffer, data_len, err);
    if (drc != mv_ok) return drc;
    if (rc == mv_wouldblock) return mv_ok;
    // The decoder's surplus covers only the piece it was given; pending bytes it never saw also
    // lie past the message.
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
    // Cannot underflow, as the check at the top returned when nothing was left. With 90 of 100
    // bytes read and a 16-byte piece, room is 10: 10 are delivered and 6 become surplus.
    uint64_t room = f.content_length - pipe->wire_bytes;
    if (piece > room) {
      pipe->surplus += piece - room;
      piece = room;
    }
    ErrorCode rc = body_pipe_deliver(pipe, r->read_buffer, piece, err);
    if (rc != mv_ok) return rc;
    pipe->wire_bytes += piece;
    // Ending in this same step spares another call and lets body_read_some finish the pipe at
    // once.
    if (pipe->wire_bytes >= f.content_length) {
      pipe->surplus += r->pending.length;
      buffer_clear(&r->pending);
      r->done = 1;
    }
    return mv_ok;
  }

  // An until-close body is delivered as it comes; done is set by a later step whose read returns
  // 0.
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
    if (code == mv_timeout_error || code == mv_cancelled_error || code == mv_interrupted_error) {
      return ReuseVerdict::cancelled;
    }
    // Relies on the TLS codes being contiguous in ErrorCode; a new one must fall inside this
    // range.
    if (code >= mv_tls_error && code <= mv_tls_unsupported_error) return ReuseVerdict::tls_error;
    return ReuseVerdict::body_incomplete;
  }
  if (!framing->reusable || framing->mode == BodyMode::until_close) return ReuseVerdict::close_framed;
  // HTTP/1.1 connections persist unless "close" is present, while HTTP/1.0 ones need "keep-alive".
  // If both tokens appear, "close" wins.
  if (header_list_has_connection_token(headers, "close") ||
      (minor_version == 0 && !header_list_has_connection_token(headers, "keep-alive"))) {
    return ReuseVerdict::connection_close;
  }
  return ReuseVerdict::ok;
}

}  // namespace mv
