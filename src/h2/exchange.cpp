#include "h2/exchange.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "core/fiber.h"
#include "net/tcp.h"
#include "http/field_rules.h"

namespace mv {
namespace {

// Fields that describe one HTTP/1.1 connection and are never sent over HTTP/2
// (RFC 9113 section 8.2.2); the Host value travels as ":authority" (section 8.3.1).
const char* const kConnectionSpecific[] = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "Host",
};

bool is_connection_specific(const char* name) {
  for (const char* n : kConnectionSpecific) {
    if (ascii_casecmp(name, n) == 0) return true;
  }
  return false;
}

// The entry only points at the caller's strings, so they must stay valid until the request has
// been submitted.
nghttp2_nv make_nv(const char* name, uint64_t name_len, const char* value, uint64_t value_len) {
  nghttp2_nv nv;
  // nghttp2 copies both (and lower-cases the name) because no NO_COPY flag is given.
  nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name));
  nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value));
  nv.namelen = static_cast<size_t>(name_len);
  nv.valuelen = static_cast<size_t>(value_len);
  nv.flags = NGHTTP2_NV_FLAG_NONE;
  return nv;
}

nghttp2_nv make_nv(const char* name, const char* value) {
  return make_nv(name, std::strlen(name), value, std::strlen(value));
}

// The stream of a HEADERS frame, when it has a record.
H2Stream* headers_stream(nghttp2_session* ng, const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id == 0) return nullptr;
  return h2_stream_of(ng, frame->hd.stream_id);
}

// A new record for req, not yet linked to the session; null when out of memory.
H2Stream* stream_new(H2Session* s, const H2Request* req, HeaderList* response_headers) {
  auto* st = static_cast<H2Stream*>(counted_calloc(1, sizeof(H2Stream)));
  if (st == nullptr) return nullptr;
  buffer_init(&st->data, 0, kH2DataLimitBytes);
  h2_header_list_reset(s->max_header_bytes, &st->trailers);
  error_clear(&st->failure);
  st->response_headers = response_headers;
  st->body = req->body;
  st->body_length = req->body != nullptr ? req->body_length : 0;
  if (req->source != nullptr && req->source->body_read != nullptr) st->source = *req->source;
  st->provider.read = h2_body_source_read;
  st->provider.user = st;
  return st;
}

void stream_link(H2Session* s, H2Stream* st) {
  st->session = s;
  st->prev = nullptr;
  st->next = s->streams;
  if (s->streams != nullptr) s->streams->prev = st;
  s->streams = st;
}

void stream_unlink(H2Stream* st) {
  H2Session* s = st->session;
  if (st->prev != nullptr) {
    st->prev->next = st->next;
  } else if (s != nullptr) {
    s->streams = st->next;
  }
  if (st->next != nullptr) st->next->prev = st->prev;
  st->prev = nullptr;
  st->next = nullptr;
}

ErrorCode failed_with(const ErrorInfo& failure, ErrorInfo* err) {
  if (err != nullptr) *err = failure;
  return static_cast<ErrorCode>(failure.code);
}

// Where a wait that ended from outside stopped: still sending the request, or after all of it
// (END_STREAM) went out, in the time to first byte.
ErrorCode wait_ended(const H2Stream* st, ErrorCode rc, ErrorInfo* err) {
  if (error_ended_a_wait(rc) && err != nullptr) {
    bool sent = st->session != nullptr &&
                nghttp2_session_get_stream_local_close(st->session->ng, st->stream_id) == 1;
    err->phase = sent || st->request_sent_us != 0 ? Phase::ttfb : Phase::write;
  }
  return rc;
}

// True once st has had news since the wait began, or can have no more.
bool has_news(const H2Stream* st, uint64_t seen) {
  return st->events != seen || st->stream_closed || st->failure.code != mv_ok;
}

// One wait of a fiber for the socket of s, after a step that would have waited.
ErrorCode fiber_wait_on(H2Stream* st, H2Session* s, Deadline limit, ErrorInfo* err) {
  StreamWait wait{};
  if (!stream_query(s->transport, StreamFact::wait_for, &wait, sizeof wait)) {
    error_set(err, mv_io_error, Phase::read,
              "the HTTP/2 connection's transport cannot say what it waits for");
    h2_break(s, err);
    return mv_io_error;
  }
  // nghttp2 reads and writes at once, but a step stops at the first direction the socket refuses,
  // and that is the one the transport names: writability while output it refused is pending (a
  // step never reads before its output has gone), else readability, or what TLS needs beneath.
  // Waiting for writability whenever nghttp2_session_want_write says so would spin on a writable
  // socket when TLS needs a read first.
  bool for_write = wait.for_write != 0;
  st->waiter = fiber_current();
  (void)fiber_wait(static_cast<int64_t>(wait.sock), for_write,
                   deadline_wait_ms(limit, kWaitSliceMs));
  st->waiter = nullptr;
  return mv_ok;
}

}  // namespace

ErrorCode h2_stream_wait(H2Stream* st, Deadline deadline, ErrorInfo* err) {
  if (st == nullptr) {
    error_set(err, mv_io_error, Phase::read, "not an HTTP/2 stream");
    return mv_io_error;
  }
  const bool in_fiber = fiber_current() != nullptr;
  const uint64_t seen = st->events;
  // Outside a fiber the transport's own waits hold the idle limit; in a fiber each wait for a
  // byte is bounded here, and renewed whenever bytes arrive.
  Deadline limit = in_fiber ? deadline_for_wait(deadline) : deadline;
  for (;;) {
    if (has_news(st, seen)) return mv_ok;
    H2Session* s = st->session;
    if (s == nullptr) {
      error_set(err, mv_io_error, Phase::read, "the HTTP/2 connection is gone");
      return mv_io_error;
    }
    if (s->broken) return failed_with(s->failure, err);
    // A server may keep a session busy with PING, SETTINGS or WINDOW_UPDATE alone; none of that
    // moves the deadline.
    if (deadline_expired(limit)) {
      deadline_error_set(err, Phase::read, limit);
      if (!in_fiber) h2_break(s, err);
      return mv_timeout_error;
    }
    if (!in_fiber) {
      ErrorCode rc = h2_flush(s, deadline, err);
      if (rc != mv_ok) return rc;
      if (has_news(st, seen)) return mv_ok;
      rc = h2_pump(s, deadline, err);
      if (rc != mv_ok) return rc;
      continue;
    }
    // A cancelled exchange stops waiting for its stream; the session stays with the others.
    if (fiber_is_cancelled(fiber_current())) {
      error_set(err, mv_cancelled_error, Phase::read, "operation cancelled");
      return mv_cancelled_error;
    }
    ErrorCode rc = h2_flush(s, deadline_no_wait(), err);
    if (rc == mv_ok) {
      if (has_news(st, seen)) return mv_ok;
      uint64_t woken_before = s->others_woken;
      rc = h2_pump(s, deadline_no_wait(), err);
      if (rc == mv_ok) {
        limit = deadline_for_wait(deadline);
        // While bytes keep coming this fiber would never wait, and the streams whose DATA it
        // buffered would sit at their full windows until it is done: it lets their readers run
        // first.
        if (s->others_woken != woken_before) {
          (void)fiber_wait(-1, false, 0);
        } else {
          // A server that keeps sending would otherwise hold up every other exchange.
          fiber_give_way_if_due();
        }
        continue;
      }
    }
    if (rc != mv_wouldblock) return rc;
    error_clear(err);
    rc = fiber_wait_on(st, s, limit, err);
    if (rc != mv_ok) return rc;
  }
}

void h2_request_from_head(H2Request* req, const RequestHead* head, const char* scheme,
                          const uint8_t* body, uint64_t body_length, const BodySource* source) {
  *req = H2Request{};
  req->method = head->method != nullptr ? head->method : "GET";
  req->scheme = scheme;
  req->authority = request_head_authority(head);
  req->path = head->target;
  req->headers = &head->headers;
  // A zero length becomes a null body even when a pointer was given, so no body provider is
  // attached on its account.
  req->body = body_length > 0 ? body : nullptr;
  req->body_length = body_length > 0 ? body_length : 0;
  req->source = source;
}

ErrorCode h2_stream_open(ByteStream* stream, const H2Request* req, HeaderList* response_headers,
                         H2Stream** out_stream, ErrorInfo* err) {
  *out_stream = nullptr;
  H2Session* s = h2_session_of(stream);
  if (s == nullptr) {
    error_set(err, mv_io_error, Phase::write, "not an HTTP/2 connection");
    return mv_io_error;
  }
  if (!h2_can_carry_another(stream)) {
    error_set(err, mv_io_error, Phase::write, "this HTTP/2 connection cannot carry another request");
    return mv_io_error;
  }
  const char* method = req->method != nullptr ? req->method : "GET";
  // The request line check of HTTP/1.1 holds here too: a CR or LF must never reach ":method".
  if (!is_token(reinterpret_cast<const uint8_t*>(method), std::strlen(method))) {
    error_set(err, mv_http_parse_error, Phase::none,
              "the request method is not an RFC 7230 token");
    return mv_http_parse_error;
  }
  const HeaderList* headers = req->headers;
  uint64_t count = headers != nullptr ? headers->count : 0;
  for (uint64_t i = 0; i < count; ++i) {
    const HeaderField& f = headers->fields[i];
    // RFC 9113 section 8.2.2: TE may be sent only with the value "trailers".
    if (ascii_casecmp(f.name, "TE") == 0 && ascii_casecmp(f.value, "trailers") != 0) {
      error_set(err, mv_http_parse_error, Phase::none,
                "a TE header other than 'trailers' cannot be sent over HTTP/2");
      return mv_http_parse_error;
    }
  }

  nghttp2_nv* nva = static_cast<nghttp2_nv*>(counted_calloc(count + 4, sizeof(nghttp2_nv)));
  H2Stream* st = nva != nullptr ? stream_new(s, req, response_headers) : nullptr;
  if (st == nullptr) {
    counted_free(nva);
    error_set(err, mv_memory_error, Phase::write, "out of memory");
    return mv_memory_error;
  }
  uint64_t n = 0;
  nva[n++] = make_nv(":method", method);
  nva[n++] = make_nv(":scheme", req->scheme != nullptr ? req->scheme : "https");
  if (req->authority != nullptr && req->authority[0] != '\0') {
    nva[n++] = make_nv(":authority", req->authority);
  }
  nva[n++] = make_nv(":path", req->path != nullptr && req->path[0] != '\0' ? req->path : "/");
  for (uint64_t i = 0; i < count; ++i) {
    const HeaderField& f = headers->fields[i];
    if (is_connection_specific(f.name)) continue;
    nva[n] = make_nv(f.name, f.name_len, f.value, f.value_len);
    if (is_secret_header(req->secret_names, f.name, f.name_len)) {
      nva[n].flags = NGHTTP2_NV_FLAG_NO_INDEX;
    }
    ++n;
  }

  bool with_body = st->body_length != 0 || st->source.body_read != nullptr;
  int32_t id = h2_ng_submit_request(s->ng, nva, n, with_body ? &st->provider : nullptr, st);
  counted_free(nva);
  if (id < 0) {
    ErrorCode code = id == NGHTTP2_ERR_NOMEM ? mv_memory_error : mv_io_error;
    error_set(err, code, Phase::write, "%s", nghttp2_strerror(id));
    error_set_native(err, "nghttp2", id);
    h2_break(s, err);
    h2_stream_free(&st);
    return code;
  }
  st->stream_id = id;
  stream_link(s, st);
  s->open_streams++;
  *out_stream = st;
  return mv_ok;
}

ErrorCode h2_stream_await_head(H2Stream* st, int32_t* out_status, int32_t* out_no_body,
                               Deadline deadline, ErrorInfo* err) {
  if (st == nullptr) {
    error_set(err, mv_io_error, Phase::read, "not an HTTP/2 stream");
    return mv_io_error;
  }
  ErrorCode rc = mv_ok;
  for (;;) {
    if (st->failure.code != mv_ok) {
      rc = failed_with(st->failure, err);
      break;
    }
    if (st->final_seen) {
      if (out_status != nullptr) *out_status = st->status;
      if (out_no_body != nullptr) *out_no_body = st->ended_with_head;
      break;
    }
    if (st->stream_closed) {
      rc = h2_stream_error(st, err);
      if (rc != mv_ok) break;
      error_set(err, mv_http_parse_error, Phase::read, "the HTTP/2 stream ended without a response");
      rc = mv_http_parse_error;
      break;
    }
    rc = h2_stream_wait(st, deadline, err);
    if (rc != mv_ok) {
      rc = wait_ended(st, rc, err);
      break;
    }
  }
  // The caller's list is its own again; later header blocks are trailers.
  st->response_headers = nullptr;
  if (rc == mv_memory_error && err != nullptr && err->code == mv_ok) {
    error_set(err, mv_memory_error, Phase::write, "out of memory");
  }
  return rc;
}

ErrorCode h2_exchange(ByteStream* stream, const H2Request* req, int32_t* out_status,
                      HeaderList* response_headers, int32_t* out_no_body, H2Stream** out_stream,
                      Deadline deadline, ErrorInfo* err) {
  ErrorCode rc = h2_stream_open(stream, req, response_headers, out_stream, err);
  if (rc != mv_ok) return rc;
  return h2_stream_await_head(*out_stream, out_status, out_no_body, deadline, err);
}

ErrorCode h2_exchange_head(ByteStream* stream, const H2Request* req, ResponseHead* head,
                           int32_t* out_no_body, H2Stream** out_stream, Deadline deadline,
                           ErrorInfo* err) {
  ErrorCode rc = h2_exchange(stream, req, &head->status, &head->headers, out_no_body, out_stream,
                             deadline, err);
  head->minor_version = 0;
  head->reason[0] = '\0';
  return rc;
}

int h2_on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<H2Session*>(user);
  H2Stream* st = headers_stream(ng, frame);
  if (st == nullptr || st->failure.code != mv_ok) return 0;
  h2_stream_news(st);
  if (st->final_seen) {
    st->in_trailers = 1;
    return 0;
  }
  if (st->response_headers == nullptr) {
    h2_stream_fail(st, mv_http_parse_error, "HTTP/2 response headers arrived outside a request");
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  header_list_free(st->response_headers);
  h2_header_list_reset(s->max_header_bytes, st->response_headers);
  st->status = 0;
  return 0;
}

int h2_on_header(nghttp2_session* ng, const nghttp2_frame* frame, const uint8_t* name,
                 size_t name_len, const uint8_t* value, size_t value_len, uint8_t, void*) {
  H2Stream* st = headers_stream(ng, frame);
  if (st == nullptr || st->failure.code != mv_ok) return 0;
  if (name_len > 0 && name[0] == ':') {
    if (st->in_trailers || name_len != 7) return 0;
    if (std::memcmp(name, ":status", 7) == 0 && value_len == 3) {
      int32_t status = 0;
      for (size_t i = 0; i < 3; ++i) {
        // A non-digit leaves 0, which the final-head check refuses as an invalid status.
        if (value[i] < '0' || value[i] > '9') return 0;
        status = status * 10 + (value[i] - '0');
      }
      st->status = status;
    }
    return 0;
  }
  HeaderList* list = st->in_trailers ? &st->trailers : st->response_headers;
  if (list == nullptr) {
    h2_stream_fail(st, mv_http_parse_error, "HTTP/2 response headers arrived outside a request");
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  ErrorCode rc = header_list_add(list, reinterpret_cast<const char*>(name), name_len,
                                 reinterpret_cast<const char*>(value), value_len);
  if (rc == mv_ok) return 0;
  // A head or trailer section this side refuses fails its own stream only: nghttp2 resets it
  // and the other streams go on.
  if (rc == mv_memory_error) {
    h2_stream_fail(st, mv_memory_error, "out of memory");
  } else if (rc == mv_body_limit_error) {
    // The list is unchanged by the refusal, so it tells which of its limits was reached.
    const char* what = st->in_trailers ? "trailer section" : "response head";
    char message[kH2CallbackMessageBytes];
    if (header_list_full(list)) {
      std::snprintf(message, sizeof message, "the HTTP/2 %s has more than %" PRIu64 " fields",
                    what, list->max_count);
    } else {
      std::snprintf(message, sizeof message,
                    "the HTTP/2 %s exceeds the %" PRIu64 "-byte header list limit", what,
                    list->max_bytes);
    }
    h2_stream_fail(st, mv_http_parse_error, message);
  } else {
    h2_stream_fail(st, mv_http_parse_error, "HTTP/2 response header is invalid");
  }
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int64_t h2_body_source_read(void* user, uint8_t* buf, uint64_t capacity, uint32_t* data_flags) {
  auto* st = static_cast<H2Stream*>(user);
  if (st->source.body_read == nullptr) {
    uint64_t n = st->body_length - st->body_pos;
    if (n > capacity) n = capacity;
    if (n > 0) std::memcpy(buf, st->body + st->body_pos, n);
    st->body_pos += n;
    st->body_sent += n;
    if (st->body_pos == st->body_length) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<int64_t>(n);
  }
  H2Session* s = st->session;
  while (st->piece_pos == st->piece_length && !st->source_done) {
    const uint8_t* piece = nullptr;
    uint64_t length = 0;
    Deadline d = s != nullptr ? s->deadline : deadline_infinite();
    ErrorInfo source_error;
    error_clear(&source_error);
    st->in_body_read = 1;
    if (s != nullptr) s->in_body_read++;
    ErrorCode rc = st->source.body_read(st->source.body_state, &piece, &length, &d, &source_error);
    if (s != nullptr) s->in_body_read--;
    st->in_body_read = 0;
    if (rc != mv_ok || (length > 0 && piece == nullptr)) {
      // The function's own error fails its stream alone; nghttp2 resets the stream.
      if (source_error.code != mv_ok) {
        if (st->failure.code == mv_ok) st->failure = source_error;
        h2_stream_news(st);
      } else {
        h2_stream_fail(st, mv_io_error, "the request body function failed");
        st->failure.phase = Phase::write;
      }
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (length > 0) {
      st->piece = piece;
      st->piece_length = length;
      st->piece_pos = 0;
    } else {
      st->source_done = 1;
    }
  }
  uint64_t n = st->piece_length - st->piece_pos;
  if (n > capacity) n = capacity;
  if (n > 0) std::memcpy(buf, st->piece + st->piece_pos, n);
  st->piece_pos += n;
  st->body_sent += n;
  if (st->source_done && st->piece_pos == st->piece_length) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<int64_t>(n);
}

ErrorCode h2_read_body_step(H2Stream* st, BodyPipe* pipe, bool* out_done, Deadline deadline,
                            ErrorInfo* err) {
  *out_done = false;
  if (st == nullptr) {
    error_set(err, mv_io_error, Phase::read, "not an HTTP/2 stream");
    return mv_io_error;
  }
  if (st->failure.code != mv_ok) return failed_with(st->failure, err);
  if (st->data.length == 0 && !st->stream_closed) {
    ErrorCode rc = h2_stream_wait(st, deadline, err);
    if (rc != mv_ok) return rc;
    if (st->failure.code != mv_ok) return failed_with(st->failure, err);
    if (st->data.length == 0 && !st->stream_closed) return mv_ok;
  }
  H2Session* s = st->session;
  if (st->data.length > 0) {
    uint64_t n = st->data.length;
    pipe->wire_bytes += n;
    // The credit goes back only for bytes the pipe takes, so a slow reader slows the server.
    if (s != nullptr) h2_return_credit(s, st->stream_id, n, st->stream_closed != 0);
    ErrorCode rc = body_pipe_deliver(pipe, st->data.data, n, err);
    buffer_clear(&st->data);
    if (rc != mv_ok) {
      if (rc == mv_cancelled_error && pipe->sink != nullptr && pipe->sink->stopped) {
        h2_cancel_stream(st, deadline);
      }
      return rc;
    }
    if (!st->stream_closed) return mv_ok;
  }
  ErrorCode rc = h2_stream_error(st, err);
  if (rc != mv_ok) return rc;
  rc = body_pipe_finish(pipe, err);
  if (rc != mv_ok) return rc;
  header_list_free(&pipe->trailers);
  pipe->trailers = st->trailers;
  h2_header_list_reset(s != nullptr ? s->max_header_bytes : 0, &st->trailers);
  *out_done = true;
  // The window updates and the stream's last frames go out now rather than with the next request
  // (in a fiber, as far as the socket takes them at once).
  if (s != nullptr && !s->broken) {
    ErrorInfo ignored;
    error_clear(&ignored);
    (void)h2_flush(s, fiber_current() != nullptr ? deadline_no_wait() : deadline, &ignored);
  }
  return mv_ok;
}

ErrorCode h2_read_body(H2Stream* st, BodyPipe* pipe, Deadline deadline, ErrorInfo* err) {
  bool done = false;
  while (!done) {
    ErrorCode rc = h2_read_body_step(st, pipe, &done, deadline, err);
    if (rc != mv_ok) return rc;
  }
  return mv_ok;
}

ErrorCode h2_keep_request_body(H2Stream* st, ErrorInfo* err) {
  if (st == nullptr || st->stream_closed) return mv_ok;
  if (st->source.body_read != nullptr || st->body_copy != nullptr || st->body == nullptr) {
    return mv_ok;
  }
  if (st->body_pos >= st->body_length) return mv_ok;
  uint64_t left = st->body_length - st->body_pos;
  auto* copy = static_cast<uint8_t*>(counted_alloc(left));
  if (copy == nullptr) {
    error_set(err, mv_memory_error, Phase::write, "out of memory");
    return mv_memory_error;
  }
  std::memcpy(copy, st->body + st->body_pos, left);
  st->body_copy = copy;
  st->body = copy;
  st->body_length = left;
  st->body_pos = 0;
  return mv_ok;
}

void h2_cancel_stream(H2Stream* st, Deadline deadline) {
  if (st == nullptr || st->session == nullptr) return;
  H2Session* s = st->session;
  if (s->broken || st->stream_closed || st->stream_cancelled) return;
  st->source = BodySource{};
  st->piece = nullptr;
  st->piece_length = 0;
  st->piece_pos = 0;
  h2_return_credit(s, st->stream_id, st->data.length, false);
  buffer_clear(&st->data);
  ErrorInfo why;
  error_clear(&why);
  // In a fiber the reset goes out as far as the socket takes it now, the rest with the next flush
  // of whichever exchange drives the session.
  bool in_fiber = fiber_current() != nullptr;
  if (nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, st->stream_id, NGHTTP2_CANCEL) != 0) {
    error_set(&why, mv_memory_error, Phase::write, "out of memory");
    h2_break(s, &why);
    return;
  }
  ErrorCode rc = h2_flush(s, in_fiber ? deadline_no_wait() : deadline, &why);
  if (rc == mv_ok || (in_fiber && rc == mv_wouldblock)) {
    st->stream_cancelled = 1;
  } else if (!s->broken) {
    h2_break(s, &why);
  }
}

void h2_stream_free(H2Stream** stream) {
  if (stream == nullptr || *stream == nullptr) return;
  H2Stream* st = *stream;
  *stream = nullptr;
  H2Session* s = st->session;
  if (s != nullptr && st->stream_id != 0) {
    if (!st->stream_closed) {
      s->open_streams--;
      // A stream given up while open must stop: otherwise the server goes on sending into
      // windows nobody returns.
      if (!st->stream_cancelled && !s->broken &&
          nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, st->stream_id, NGHTTP2_CANCEL) != 0) {
        ErrorInfo why;
        error_set(&why, mv_memory_error, Phase::write, "out of memory");
        h2_break(s, &why);
      }
    }
    // From here on nghttp2's callbacks for the id find no record, and the body provider, which
    // lives in the record, is never called again (the reset cancels its DATA).
    (void)nghttp2_session_set_stream_user_data(s->ng, st->stream_id, nullptr);
    // DATA that arrived but was never delivered still holds window (RFC 9113 section 6.9).
    h2_return_credit(s, st->stream_id, st->data.length, st->stream_closed != 0);
  }
  stream_unlink(st);
  header_list_free(&st->trailers);
  buffer_free(&st->data);
  counted_free(st->body_copy);
  counted_free(st);
}

bool h2_stream_retry_safe(const H2Stream* st) { return st != nullptr && st->retry_safe != 0; }

uint64_t h2_body_sent(const H2Stream* st) { return st != nullptr ? st->body_sent : 0; }

uint64_t h2_request_sent_us(const H2Stream* st) { return st != nullptr ? st->request_sent_us : 0; }

bool h2_in_body_read(const H2Stream* st) {
  return st != nullptr && st->session != nullptr && st->session->in_body_read > 0;
}

}  // namespace mv
