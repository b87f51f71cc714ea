#include "h2/session.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/alloc.h"
#include "core/fiber.h"
#include "h2/exchange.h"
#include "h2/nghttp2_adapter.h"

namespace mv {
namespace {

// Bounds of the probe: each round reads and answers what an idle session received (a SETTINGS
// change, a PING, a window update) within this many ms, and a peer that keeps sending past
// kProbeRounds rounds counts as not idle.
constexpr int32_t kProbeStepMs = 100;
// Each round sets two deadlines of kProbeStepMs, one for the pump and one for the flush, so the
// rounds together are given at most 8 x 2 x 100 = 1600 ms on top of the caller's wait.
constexpr int kProbeRounds = 8;

// The CONTINUATION frames a header block may take: enough for a block of the largest accepted
// size cut into 4 KiB frames, plus the 8 that nghttp2 allows by default. Without a bound a peer
// could send empty CONTINUATION frames for ever; with nghttp2's default alone, a block past about
// 144 KiB in 16 KiB frames would be refused below the header limit.
constexpr uint64_t kContinuationFrameBytes = 4096;
constexpr uint64_t kContinuationAllowance = 8;

// nghttp2 releases before 1.61 have neither that bound nor the function that sets it (some
// distributions backport both). This stand-in is chosen only when nghttp2.h lacks the function:
// the real one, found by argument-dependent lookup, takes its nghttp2_option* without the
// conversion this one needs.
namespace compat {
struct AnyOption {
  template <typename T>
  AnyOption(T) {}
};
inline void nghttp2_option_set_max_continuations(AnyOption, size_t) {}
}  // namespace compat

// Whether nghttp2.h has the function, so that nghttp2 keeps the bound; without it the session
// keeps the bound itself (on_begin_frame).
template <typename Option, typename = void>
struct NgBoundsContinuations : std::false_type {};
template <typename Option>
struct NgBoundsContinuations<Option, std::void_t<decltype(nghttp2_option_set_max_continuations(
                                         std::declval<Option>(), size_t{0}))>> : std::true_type {};
constexpr bool kNgBoundsContinuations = NgBoundsContinuations<nghttp2_option*>::value;

// The bound on CONTINUATION frames for an nghttp2 without one, with the text nghttp2 gives when
// it keeps the bound itself, so that a flood ends the same way with either.
int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  auto* s = static_cast<H2Session*>(user);
  if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_PUSH_PROMISE) {
    s->continuations = 0;
  } else if (hd->type == NGHTTP2_CONTINUATION && s->continuation_bound != 0 &&
             ++s->continuations > s->continuation_bound) {
    h2_record_callback_error(s, mv_http_parse_error,
                             "HTTP/2 protocol error from the server: Too many CONTINUATION "
                             "frames following a HEADER frame");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

ErrorCode code_for_nghttp2(int64_t c) {
  return c == NGHTTP2_ERR_NOMEM ? mv_memory_error : mv_io_error;
}

// The address of the operations table serves as the type tag: impl may be cast to H2Session only
// after it matches.
H2Session* session_of(const ByteStream* stream) {
  if (stream == nullptr || stream->ops != &kH2StreamOps) return nullptr;
  return static_cast<H2Session*>(stream->impl);
}

int on_frame_recv(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<H2Session*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    s->goaway_received = 1;
    s->goaway_last_stream_id = frame->goaway.last_stream_id;
    // nghttp2 closes the streams above last_stream_id itself; the others finish normally, but
    // each waiter should look again at what its session can still do.
    h2_wake_all(s);
    return 0;
  }
  if (frame->hd.type == NGHTTP2_PING) {
    if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) s->ping_acked = 1;
    return 0;
  }
  if (frame->hd.stream_id == 0) return 0;
  H2Stream* st = h2_stream_of(ng, frame->hd.stream_id);
  if (st == nullptr) return 0;
  h2_stream_news(st);
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_DATA:
      if (end_stream) st->end_stream_received = 1;
      break;
    case NGHTTP2_HEADERS:
      if (end_stream) st->end_stream_received = 1;
      if (st->in_trailers || st->failure.code != mv_ok) break;
      if (st->status >= 100 && st->status <= 199) {
        // An interim head (RFC 9110 section 15.2) is dropped; the final one follows.
        if (st->response_headers == nullptr) {
          h2_stream_fail_reset(st, mv_http_parse_error,
                               "HTTP/2 response headers arrived outside a request");
          break;
        }
        header_list_free(st->response_headers);
        h2_header_list_reset(s->max_header_bytes, st->response_headers);
        st->status = 0;
        break;
      }
      if (st->status < 100 || st->status > 599) {
        char text[64];
        std::snprintf(text, sizeof text, "invalid status code %d", static_cast<int>(st->status));
        h2_stream_fail_reset(st, mv_http_parse_error, text);
        break;
      }
      st->final_seen = 1;
      if (end_stream) st->ended_with_head = 1;
      break;
    case NGHTTP2_RST_STREAM:
      st->rst_received = 1;
      break;
    default:
      break;
  }
  return 0;
}

int on_data_chunk_recv(nghttp2_session* ng, uint8_t, int32_t stream_id, const uint8_t* bytes,
                       size_t len, void* user) {
  auto* s = static_cast<H2Session*>(user);
  if (stream_id == 0) return 0;
  H2Stream* st = h2_stream_of(ng, stream_id);
  if (st == nullptr || st->failure.code != mv_ok) {
    // A stream freed before its reset went out, or one already failed, still receives what the
    // server sent before it knew; its window must not shrink for ever.
    h2_return_credit(s, stream_id, len, false);
    return 0;
  }
  h2_stream_news(st);
  if (!buffer_append(&st->data, bytes, len)) {
    h2_return_credit(s, stream_id, len, false);
    h2_stream_fail_reset(st, mv_memory_error, "out of memory");
  }
  return 0;
}

int on_stream_close(nghttp2_session* ng, int32_t stream_id, uint32_t error_code, void* user) {
  auto* s = static_cast<H2Session*>(user);
  if (stream_id == 0) return 0;
  H2Stream* st = h2_stream_of(ng, stream_id);
  if (st == nullptr || st->stream_closed) return 0;
  st->stream_closed = 1;
  st->close_code = error_code;
  s->open_streams--;
  // RFC 9113 section 8.7: REFUSED_STREAM says no part of the request was processed, and so does
  // a GOAWAY whose last stream id is below this one (section 6.8).
  bool above_goaway = s->goaway_received && stream_id > s->goaway_last_stream_id;
  if (above_goaway || (st->rst_received && error_code == NGHTTP2_REFUSED_STREAM)) {
    st->retry_safe = 1;
  }
  h2_forget_request_body(st);
  h2_stream_news(st);
  return 0;
}

// These two owners free their object on every return path of create_ng. They may do so even on
// success because nghttp2 copies the callbacks and options into the session it creates.
struct CallbacksOwner {
  nghttp2_session_callbacks* p = nullptr;
  ~CallbacksOwner() { nghttp2_session_callbacks_del(p); }
};
struct OptionOwner {
  nghttp2_option* p = nullptr;
  ~OptionOwner() { nghttp2_option_del(p); }
};

// Steps 3 to 5 of the start: the nghttp2 session, its SETTINGS and the connection window. 0 or
// the nghttp2 code; on failure s->ng is null.
int create_ng(H2Session* s) {
  CallbacksOwner cbs;
  int rc = nghttp2_session_callbacks_new(&cbs.p);
  if (rc != 0) return rc;
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs.p, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs.p, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs.p, on_stream_close);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs.p, h2_on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs.p, h2_on_header);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs.p, on_begin_frame);
  OptionOwner opt;
  if (nghttp2_option_new(&opt.p) != 0) return NGHTTP2_ERR_NOMEM;
  // Body bytes are released to the server only as the reader takes them (h2/exchange.h), so the
  // server's sending is paced by the reader instead of by our memory.
  nghttp2_option_set_no_auto_window_update(opt.p, 1);
  {
    using namespace compat;
    const uint64_t bound = s->max_header_bytes / kContinuationFrameBytes + kContinuationAllowance;
    nghttp2_option_set_max_continuations(opt.p, static_cast<size_t>(bound));
    s->continuation_bound = kNgBoundsContinuations ? 0 : bound;
  }
  nghttp2_session* ng = nullptr;
  rc = nghttp2_session_client_new3(&ng, cbs.p, s, opt.p, h2_counted_mem());
  if (rc != 0) return rc;
  uint64_t header_limit = s->max_header_bytes > UINT32_C(4294967295) ? UINT32_C(4294967295)
                                                                      : s->max_header_bytes;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<uint32_t>(kH2MaxStreams)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(header_limit)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kH2ReceiveWindowBytes)},
  };
  rc = nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, settings, 4);
  if (rc == 0) rc = nghttp2_session_set_local_window_size(ng, NGHTTP2_FLAG_NONE, 0,
                                                          kH2ConnectionWindowBytes);
  if (rc != 0) {
    nghttp2_session_del(ng);
    return rc;
  }
  s->ng = ng;
  return 0;
}

// Shuts the transport but frees nothing; h2_destroy still has to follow.
void h2_close(ByteStream* stream) {
  H2Session* s = session_of(stream);
  if (s != nullptr) stream_close(s->transport);
}

void h2_destroy(ByteStream* stream) {
  H2Session* s = session_of(stream);
  if (s != nullptr) {
    // The records belong to their exchanges, which free them later: they only learn that the
    // session is gone.
    for (H2Stream* st = s->streams; st != nullptr;) {
      H2Stream* next = st->next;
      st->session = nullptr;
      st->prev = nullptr;
      st->next = nullptr;
      st->waiter = nullptr;
      st = next;
    }
    s->streams = nullptr;
    nghttp2_session_del(s->ng);
    stream_destroy(s->transport);
    counted_free(s->read_buffer);
    counted_free(s);
  }
  counted_free(stream);
}

int32_t h2_probe(ByteStream* stream, int32_t wait_ms) {
  H2Session* s = session_of(stream);
  if (s == nullptr) return -1;
  int32_t r = stream_probe(s->transport, wait_ms);
  if (s->goaway_received || s->broken) return 1;
  // An idle session is not stale merely because the server sent something: let nghttp2 handle it
  // and count only a dead, closing or exhausted session as stale.
  for (int round = 0; r == 1; ++round) {
    if (round == kProbeRounds) return 1;
    ErrorInfo ignored;
    error_clear(&ignored);
    if (h2_pump(s, deadline_after_ms(kProbeStepMs), &ignored) != mv_ok) return 1;
    if (s->goaway_received) return 1;
    if (h2_flush(s, deadline_after_ms(kProbeStepMs), &ignored) != mv_ok) return 1;
    if (!nghttp2_session_want_read(s->ng) || !nghttp2_session_check_request_allowed(s->ng)) {
      h2_break(s, nullptr);
      return 1;
    }
    r = stream_probe(s->transport, 0);
  }
  return r;
}

}  // namespace

// A session multiplexes; every other fact belongs to the transport beneath it.
bool h2_query(const ByteStream* stream, StreamFact fact, void* out, uint64_t out_len) {
  const H2Session* s = session_of(stream);
  if (s == nullptr) return false;
  if (fact == StreamFact::multiplexed) return true;
  return stream_query(s->transport, fact, out, out_len);
}

const ByteStreamOps kH2StreamOps = {"h2",       nullptr,  nullptr, h2_close,
                                    h2_destroy, h2_probe, h2_query};

// Keeping the first failure preserves the cause when later ones follow from it. Longer messages
// are cut to 159 characters plus the terminator.
void h2_record_callback_error(H2Session* s, ErrorCode code, const char* message) {
  if (s->cb_error_code != mv_ok) return;
  s->cb_error_code = code;
  std::snprintf(s->cb_error_message, sizeof s->cb_error_message, "%s", message);
}

void h2_stream_news(H2Stream* st) {
  st->events++;
  if (st->waiter != nullptr && st->waiter != fiber_current() && st->session != nullptr) {
    st->session->others_woken++;
  }
  fiber_wake(st->waiter);
}

void h2_return_credit(H2Session* s, int32_t stream_id, uint64_t len, bool stream_closed) {
  if (len == 0) return;
  if (stream_closed || nghttp2_session_consume(s->ng, stream_id, static_cast<size_t>(len)) != 0) {
    nghttp2_session_consume_connection(s->ng, static_cast<size_t>(len));
  }
}

void h2_stream_fail(H2Stream* st, ErrorCode code, const char* message) {
  if (st->failure.code == mv_ok) error_set(&st->failure, code, Phase::read, "%s", message);
  h2_stream_news(st);
}

void h2_stream_fail_reset(H2Stream* st, ErrorCode code, const char* message) {
  h2_stream_fail(st, code, message);
  H2Session* s = st->session;
  if (s != nullptr && !st->stream_closed &&
      nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, st->stream_id,
                                NGHTTP2_INTERNAL_ERROR) != 0) {
    // Without the reset the server would go on sending into a window nobody returns.
    h2_record_callback_error(s, mv_memory_error, "out of memory");
  }
}

H2Stream* h2_stream_of(nghttp2_session* ng, int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, id));
}

void h2_wake_all(H2Session* s) {
  for (H2Stream* st = s->streams; st != nullptr; st = st->next) fiber_wake(st->waiter);
}

void h2_break(H2Session* s, const ErrorInfo* why) {
  s->broken = 1;
  if (s->failure.code == mv_ok) {
    if (why != nullptr && why->code != mv_ok && why->code != mv_wouldblock) {
      s->failure = *why;
    } else {
      error_set(&s->failure, mv_io_error, Phase::read, "the HTTP/2 connection failed");
    }
  }
  h2_wake_all(s);
}

void h2_header_list_reset(uint64_t max_header_bytes, HeaderList* list) {
  header_list_init_bounded(list);
  list->max_bytes = max_header_bytes;
}

void h2_forget_request_body(H2Stream* st) {
  counted_free(st->body_copy);
  st->body_copy = nullptr;
  st->body = nullptr;
  st->body_length = 0;
  st->body_pos = 0;
  st->source = BodySource{};
  st->piece = nullptr;
  st->piece_length = 0;
  st->piece_pos = 0;
}

ErrorCode h2_session_start(ByteStream** out, ByteStream* transport, uint64_t max_header_bytes,
                           ErrorInfo* err) {
  if (out == nullptr) return mv_io_error;
  *out = nullptr;
  std::unique_ptr<ByteStream, CountedFree> stream(
      static_cast<ByteStream*>(counted_calloc(1, sizeof(ByteStream))));
  std::unique_ptr<H2Session, CountedFree> state(
      static_cast<H2Session*>(counted_calloc(1, sizeof(H2Session))));
  if (stream == nullptr || state == nullptr) {
    error_set(err, mv_memory_error, Phase::connect, "out of memory");
    return mv_memory_error;
  }
  H2Session* s = state.get();
  s->max_header_bytes = max_header_bytes == 0 ? kH2DefaultMaxHeaderBytes : max_header_bytes;
  s->deadline = deadline_infinite();
  int rc = create_ng(s);
  if (rc != 0) {
    ErrorCode code = code_for_nghttp2(rc);
    error_set(err, code, Phase::connect, "could not start an HTTP/2 session: %s",
              nghttp2_strerror(rc));
    error_set_native(err, "nghttp2", rc);
    return code;
  }
  s->transport = transport;
  s->last_active_ms = monotonic_ms();
  stream->ops = &kH2StreamOps;
  stream->impl = state.release();
  *out = stream.release();
  return mv_ok;
}

bool h2_is_session(const ByteStream* stream) { return session_of(stream) != nullptr; }

ByteStream* h2_transport(ByteStream* stream) {
  H2Session* s = session_of(stream);
  return s != nullptr ? s->transport : stream;
}

H2Session* h2_session_of(ByteStream* stream) { return session_of(stream); }

namespace {

// Asks nghttp2 for its next output into out_tail (left empty when there is none), or nghttp2's
// failure.
ErrorCode next_output(H2Session* s, ErrorInfo* err) {
  const uint8_t* bytes = nullptr;
  int64_t n = h2_ng_mem_send(s->ng, &bytes);
  if (n >= 0) {
    s->out_tail = bytes;
    s->out_tail_len = static_cast<uint64_t>(n);
    return mv_ok;
  }
  ErrorCode code = code_for_nghttp2(n);
  error_set(err, code, Phase::write, "%s", nghttp2_strerror(static_cast<int>(n)));
  error_set_native(err, "nghttp2", static_cast<int32_t>(n));
  return code;
}

// nghttp2 has closed our side of a stream once the frame with END_STREAM was handed out, and
// those bytes are now with the transport.
void note_requests_sent(H2Session* s) {
  for (H2Stream* st = s->streams; st != nullptr; st = st->next) {
    if (st->request_sent_us == 0 && st->stream_id != 0 &&
        nghttp2_session_get_stream_local_close(s->ng, st->stream_id) == 1) {
      st->request_sent_us = monotonic_us();
    }
  }
}

ErrorCode flush_out(H2Session* s, Deadline deadline, ErrorInfo* err) {
  s->deadline = deadline;
  for (;;) {
    if (s->out_tail_len == 0) {
      ErrorCode rc = next_output(s, err);
      if (rc != mv_ok || s->out_tail_len == 0) return rc;
    }
    uint64_t taken = 0;
    bool sent = stream_write_all(s->transport, s->out_tail, s->out_tail_len, deadline, err, &taken);
    s->out_tail += taken;
    s->out_tail_len -= taken;
    if (taken > 0) s->last_active_ms = monotonic_ms();
    if (!sent) {
      if (err != nullptr && err->code == mv_wouldblock && deadline_is_no_wait(deadline)) {
        return mv_wouldblock;
      }
      if (err != nullptr && err->code != mv_ok) return static_cast<ErrorCode>(err->code);
      return mv_io_error;
    }
    note_requests_sent(s);
  }
}

// A read that filled its buffer doubles it for the next one, up to kH2ReadMostBytes: large bodies
// move in few reads and few calls into nghttp2. Once no stream is open the session waits with no
// buffer of its own again. Growing is best effort: without memory the reads stay as they are.
void read_buffer_adjust(H2Session* s, bool filled) {
  if (s->open_streams == 0) {
    counted_free(s->read_buffer);
    s->read_buffer = nullptr;
    s->read_capacity = 0;
    return;
  }
  if (!filled) return;
  uint64_t current = s->read_buffer != nullptr ? s->read_capacity : kH2ReadBytes;
  if (current >= kH2ReadMostBytes) return;
  // The bytes in the buffer have been handed to nghttp2, so nothing needs to move.
  auto* grown = static_cast<uint8_t*>(counted_alloc(current * 2));
  if (grown == nullptr) return;
  counted_free(s->read_buffer);
  s->read_buffer = grown;
  s->read_capacity = current * 2;
}

ErrorCode pump_once(H2Session* s, Deadline deadline, ErrorInfo* err) {
  ErrorCode rc = flush_out(s, deadline, err);
  if (rc != mv_ok) return rc;
  if (!nghttp2_session_want_read(s->ng)) {
    if (s->goaway_received) {
      error_set(err, mv_io_error, Phase::read,
                "the server closed the HTTP/2 connection (GOAWAY) before the response ended");
      return mv_io_error;
    }
    error_set(err, mv_http_parse_error, Phase::read,
              "the server broke the HTTP/2 protocol, so the session was ended");
    return mv_http_parse_error;
  }
  uint8_t small[kH2ReadBytes];
  uint8_t* buf = s->read_buffer != nullptr ? s->read_buffer : small;
  uint64_t capacity = s->read_buffer != nullptr ? s->read_capacity : sizeof small;
  int64_t got = stream_read(s->transport, buf, capacity, deadline, err);
  if (got < 0) {
    if (err != nullptr && err->code == mv_wouldblock) {
      if (deadline_is_no_wait(deadline)) return mv_wouldblock;
      error_clear(err);
      return mv_ok;
    }
    if (err != nullptr && err->code != mv_ok) return static_cast<ErrorCode>(err->code);
    return mv_io_error;
  }
  if (got == 0) {
    error_set(err, mv_io_error, Phase::read,
              "the server closed the HTTP/2 connection before the response ended");
    return mv_io_error;
  }
  s->last_active_ms = monotonic_ms();
  int64_t used = h2_ng_mem_recv(s->ng, buf, static_cast<uint64_t>(got));
  read_buffer_adjust(s, static_cast<uint64_t>(got) == capacity);
  if (used >= 0 && s->cb_error_code == mv_ok) return flush_out(s, deadline, err);
  if (s->cb_error_code != mv_ok) {
    error_set(err, s->cb_error_code, Phase::read, "%s", s->cb_error_message);
    return s->cb_error_code;
  }
  if (used == NGHTTP2_ERR_NOMEM) {
    error_set(err, mv_memory_error, Phase::read, "out of memory");
    error_set_native(err, "nghttp2", static_cast<int32_t>(used));
    return mv_memory_error;
  }
  error_set(err, mv_http_parse_error, Phase::read, "HTTP/2 protocol error from the server: %.127s",
            nghttp2_strerror(static_cast<int>(used)));
  error_set_native(err, "nghttp2", static_cast<int32_t>(used));
  return mv_http_parse_error;
}

// Every failure of the connection ends every stream on it: the failure is kept for the streams'
// waiters, who are woken to report it.
ErrorCode connection_result(H2Session* s, ErrorCode rc, const ErrorInfo* err) {
  if (rc != mv_ok && rc != mv_wouldblock) h2_break(s, err);
  return rc;
}

}  // namespace

ErrorCode h2_flush(H2Session* s, Deadline deadline, ErrorInfo* err) {
  return connection_result(s, flush_out(s, deadline, err), err);
}

ErrorCode h2_pump(H2Session* s, Deadline deadline, ErrorInfo* err) {
  return connection_result(s, pump_once(s, deadline, err), err);
}

ErrorCode h2_stream_error(H2Stream* st, ErrorInfo* err) {
  H2Session* s = st->session;
  const char* format = nullptr;
  ErrorCode code = mv_io_error;
  if (st->close_code == NGHTTP2_NO_ERROR) {
    // RFC 9113 section 8.1: a server may reset with NO_ERROR once its response is complete; a
    // reset that came before END_STREAM cut the response short.
    if (!(st->rst_received && !st->end_stream_received)) return mv_ok;
    format = "the server reset the HTTP/2 stream (%s)";
  } else if (st->rst_received) {
    format = "the server reset the HTTP/2 stream (%s)";
  } else if (s == nullptr || s->goaway_received) {
    format = "the server closed the HTTP/2 connection (GOAWAY, %s)";
  } else {
    format = "malformed HTTP/2 response (%s)";
    code = mv_http_parse_error;
  }
  char message[kH2CallbackMessageBytes];
  std::snprintf(message, sizeof message, format, nghttp2_http2_strerror(st->close_code));
  error_set(err, code, Phase::read, "%s", message);
  error_set_native(err, "nghttp2", static_cast<int32_t>(st->close_code));
  return code;
}

bool h2_can_carry_another(ByteStream* stream) {
  H2Session* s = session_of(stream);
  if (s == nullptr || s->goaway_received || s->broken) return false;
  if (nghttp2_session_check_request_allowed(s->ng) == 0) return false;
  uint32_t server_max =
      nghttp2_session_get_remote_settings(s->ng, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  int64_t open = s->open_streams;
  return open < static_cast<int64_t>(server_max) && open < kH2MaxStreams;
}

int32_t h2_open_streams(ByteStream* stream) {
  H2Session* s = session_of(stream);
  return s != nullptr ? s->open_streams : 0;
}

int32_t h2_idle_ms(ByteStream* stream) {
  H2Session* s = session_of(stream);
  if (s == nullptr) return -1;
  uint64_t now = monotonic_ms();
  // The comparison keeps the unsigned subtraction from wrapping to a huge idle time. The result is
  // then capped at 2147483647 ms, about 24.8 days.
  uint64_t idle = now > s->last_active_ms ? now - s->last_active_ms : 0;
  return idle > INT32_MAX ? INT32_MAX : static_cast<int32_t>(idle);
}

bool h2_ping(ByteStream* stream, Deadline deadline) {
  H2Session* s = session_of(stream);
  if (s == nullptr || s->goaway_received || s->broken) return false;
  // Cleared before the PING is queued so that an earlier acknowledgement cannot satisfy this call.
  // The PING itself is written by the flush at the start of the first h2_pump.
  s->ping_acked = 0;
  const uint8_t opaque[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  if (nghttp2_submit_ping(s->ng, NGHTTP2_FLAG_NONE, opaque) != 0) return false;
  for (;;) {
    // Tested before the deadline, so an acknowledgement read by the last pump counts even if time
    // ran out meanwhile.
    if (s->ping_acked) return true;
    // Other frames may keep arriving without the acknowledgement; the deadline still holds.
    if (deadline_expired(deadline)) return false;
    ErrorInfo ignored;
    error_clear(&ignored);
    if (h2_pump(s, deadline, &ignored) != mv_ok || s->goaway_received) return false;
  }
}

}  // namespace mv
