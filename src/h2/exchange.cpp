#include "h2/exchange.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/alloc.h"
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

bool current_stream(const H2Session* s, const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id != 0 &&
         frame->hd.stream_id == s->stream_id;
}

void reset_stream_state(H2Session* s, const H2Request* req, HeaderList* response_headers) {
  s->response_headers = response_headers;
  s->status = 0;
  s->close_code = 0;
  s->stream_cancelled = 0;
  s->cb_error_code = mv_ok;
  s->cb_error_message[0] = '\0';
  s->in_trailers = 0;
  s->final_seen = 0;
  s->ended_with_head = 0;
  s->stream_closed = 0;
  s->rst_received = 0;
  s->end_stream_received = 0;
  header_list_free(&s->trailers);
  h2_header_list_reset(s, &s->trailers);
  // DATA of the previous stream that nobody delivered (a body given up after its stream had
  // closed) still holds connection window (RFC 9113 section 6.9); it is returned here or never.
  if (s->data.length > 0) {
    nghttp2_session_consume_connection(s->ng, static_cast<size_t>(s->data.length));
  }
  buffer_clear(&s->data);
  h2_forget_request_body(s);
  s->body = req->body;
  s->body_length = req->body != nullptr ? req->body_length : 0;
  s->body_sent = 0;
  s->request_sent_ms = 0;
  s->source_done = 0;
  s->source_failed = 0;
  s->in_body_read = 0;
  if (req->source != nullptr && req->source->body_read != nullptr) s->source = *req->source;
  error_clear(&s->source_error);
}

// Where a wait that ended from outside stopped: still sending the request, or after all of it
// (END_STREAM) went out, in the time to first byte.
ErrorCode wait_ended(const H2Session* s, ErrorCode rc, ErrorInfo* err) {
  if (error_ended_a_wait(rc)) {
    err->phase = nghttp2_session_get_stream_local_close(s->ng, s->stream_id) == 1 ? Phase::ttfb
                                                                                 : Phase::write;
  }
  return rc;
}

// Steps 8 and 9 of the exchange: drive the session until the final head is in.
ErrorCode await_final_head(H2Session* s, int32_t* out_status, int32_t* out_no_body,
                           Deadline deadline, ErrorInfo* err) {
  for (;;) {
    if (s->final_seen) {
      *out_status = s->status;
      *out_no_body = s->ended_with_head;
      return mv_ok;
    }
    if (s->stream_closed) {
      ErrorCode rc = h2_stream_error(s, err);
      if (rc != mv_ok) return rc;
      s->broken = 1;
      error_set(err, mv_http_parse_error, Phase::read, "the HTTP/2 stream ended without a response");
      return mv_http_parse_error;
    }
    // A server may keep a session busy with PING, SETTINGS or WINDOW_UPDATE alone; none of that
    // moves the deadline.
    if (deadline_expired(deadline)) {
      s->broken = 1;
      deadline_error_set(err, Phase::read, deadline);
      return wait_ended(s, mv_timeout_error, err);
    }
    ErrorCode rc = h2_flush(s, deadline, err);
    if (rc != mv_ok) return wait_ended(s, rc, err);
    if (s->stream_closed) continue;
    rc = h2_pump(s, deadline, err);
    if (rc != mv_ok) return wait_ended(s, rc, err);
  }
}

}  // namespace

void h2_request_from_head(H2Request* req, const RequestHead* head, const char* scheme,
                          const uint8_t* body, uint64_t body_length, const BodySource* source) {
  *req = H2Request{};
  req->method = head->method != nullptr ? head->method : "GET";
  req->scheme = scheme;
  req->authority = request_head_authority(head);
  req->path = head->target;
  req->headers = &head->headers;
  req->body = body_length > 0 ? body : nullptr;
  req->body_length = body_length > 0 ? body_length : 0;
  req->source = source;
}

ErrorCode h2_exchange(ByteStream* stream, const H2Request* req, int32_t* out_status,
                      HeaderList* response_headers, int32_t* out_no_body, Deadline deadline,
                      ErrorInfo* err) {
  H2Session* s = h2_session_of(stream);
  if (s == nullptr) {
    error_set(err, mv_io_error, Phase::write, "not an HTTP/2 connection");
    return mv_io_error;
  }
  bool previous_open = s->stream_id != 0 && !s->stream_closed && !s->stream_cancelled;
  if (s->broken || previous_open || !nghttp2_session_check_request_allowed(s->ng)) {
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
  if (nva == nullptr) {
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

  reset_stream_state(s, req, response_headers);
  bool with_body = s->body_length != 0 || s->source.body_read != nullptr;
  int32_t id = h2_ng_submit_request(s->ng, nva, n, with_body ? &s->provider : nullptr);
  counted_free(nva);
  if (id < 0) {
    s->broken = 1;
    s->response_headers = nullptr;
    h2_forget_request_body(s);
    ErrorCode code = id == NGHTTP2_ERR_NOMEM ? mv_memory_error : mv_io_error;
    error_set(err, code, Phase::write, "%s", nghttp2_strerror(id));
    error_set_native(err, "nghttp2", id);
    return code;
  }
  s->stream_id = id;
  int32_t status = 0;
  int32_t no_body = 0;
  ErrorCode rc = await_final_head(s, &status, &no_body, deadline, err);
  s->response_headers = nullptr;
  if (rc != mv_ok) {
    if (rc == mv_memory_error && err != nullptr && err->code == mv_ok) {
      error_set(err, mv_memory_error, Phase::write, "out of memory");
    }
    return rc;
  }
  if (out_status != nullptr) *out_status = status;
  if (out_no_body != nullptr) *out_no_body = no_body;
  return mv_ok;
}

ErrorCode h2_exchange_head(ByteStream* stream, const H2Request* req, ResponseHead* head,
                           int32_t* out_no_body, Deadline deadline, ErrorInfo* err) {
  ErrorCode rc = h2_exchange(stream, req, &head->status, &head->headers, out_no_body, deadline, err);
  head->minor_version = 0;
  head->reason[0] = '\0';
  return rc;
}

int h2_on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* s = static_cast<H2Session*>(user);
  if (!current_stream(s, frame)) return 0;
  if (s->final_seen) {
    s->in_trailers = 1;
    return 0;
  }
  if (s->response_headers == nullptr) {
    h2_record_callback_error(s, mv_http_parse_error,
                             "HTTP/2 response headers arrived outside a request");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  header_list_free(s->response_headers);
  h2_header_list_reset(s, s->response_headers);
  s->status = 0;
  return 0;
}

int h2_on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                 size_t name_len, const uint8_t* value, size_t value_len, uint8_t, void* user) {
  auto* s = static_cast<H2Session*>(user);
  if (!current_stream(s, frame)) return 0;
  if (name_len > 0 && name[0] == ':') {
    if (s->in_trailers || name_len != 7) return 0;
    if (std::memcmp(name, ":status", 7) == 0 && value_len == 3) {
      int32_t status = 0;
      for (size_t i = 0; i < 3; ++i) {
        // A non-digit leaves 0, which the final-head check refuses as an invalid status.
        if (value[i] < '0' || value[i] > '9') return 0;
        status = status * 10 + (value[i] - '0');
      }
      s->status = status;
    }
    return 0;
  }
  HeaderList* list = s->in_trailers ? &s->trailers : s->response_headers;
  if (list == nullptr) {
    h2_record_callback_error(s, mv_http_parse_error,
                             "HTTP/2 response headers arrived outside a request");
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  ErrorCode rc = header_list_add(list, reinterpret_cast<const char*>(name), name_len,
                                 reinterpret_cast<const char*>(value), value_len);
  if (rc == mv_ok) return 0;
  if (rc == mv_memory_error) {
    h2_record_callback_error(s, mv_memory_error, "out of memory");
  } else if (rc == mv_body_limit_error) {
    // The list is unchanged by the refusal, so it tells which of its limits was reached.
    const char* what = s->in_trailers ? "trailer section" : "response head";
    char message[kH2CallbackMessageBytes];
    if (header_list_full(list)) {
      std::snprintf(message, sizeof message, "the HTTP/2 %s has more than %" PRIu64 " fields",
                    what, list->max_count);
    } else {
      std::snprintf(message, sizeof message,
                    "the HTTP/2 %s exceeds the %" PRIu64 "-byte header list limit", what,
                    list->max_bytes);
    }
    h2_record_callback_error(s, mv_http_parse_error, message);
  } else {
    h2_record_callback_error(s, mv_http_parse_error, "HTTP/2 response header is invalid");
  }
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int64_t h2_body_source_read(void* user, uint8_t* buf, uint64_t capacity, uint32_t* data_flags) {
  auto* s = static_cast<H2Session*>(user);
  if (s->source.body_read == nullptr) {
    uint64_t n = s->body_length - s->body_pos;
    if (n > capacity) n = capacity;
    if (n > 0) std::memcpy(buf, s->body + s->body_pos, n);
    s->body_pos += n;
    s->body_sent += n;
    if (s->body_pos == s->body_length) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<int64_t>(n);
  }
  while (s->piece_pos == s->piece_length && !s->source_done) {
    const uint8_t* piece = nullptr;
    uint64_t length = 0;
    Deadline d = s->deadline;
    error_clear(&s->source_error);
    s->in_body_read = 1;
    ErrorCode rc = s->source.body_read(s->source.body_state, &piece, &length, &d, &s->source_error);
    s->in_body_read = 0;
    if (rc != mv_ok || (length > 0 && piece == nullptr)) {
      // The next h2_flush reports the function's own error (h2/session.h).
      s->source_failed = 1;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (length > 0) {
      s->piece = piece;
      s->piece_length = length;
      s->piece_pos = 0;
    } else {
      s->source_done = 1;
    }
  }
  uint64_t n = s->piece_length - s->piece_pos;
  if (n > capacity) n = capacity;
  if (n > 0) std::memcpy(buf, s->piece + s->piece_pos, n);
  s->piece_pos += n;
  s->body_sent += n;
  if (s->source_done && s->piece_pos == s->piece_length) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<int64_t>(n);
}

ErrorCode h2_read_body_step(ByteStream* stream, BodyPipe* pipe, bool* out_done, Deadline deadline,
                            ErrorInfo* err) {
  *out_done = false;
  H2Session* s = h2_session_of(stream);
  if (s == nullptr) {
    error_set(err, mv_io_error, Phase::read, "not an HTTP/2 connection");
    return mv_io_error;
  }
  if (s->data.length == 0 && !s->stream_closed) {
    // Control frames alone (PING, SETTINGS, WINDOW_UPDATE) never move the deadline.
    if (deadline_expired(deadline)) {
      s->broken = 1;
      deadline_error_set(err, Phase::read, deadline);
      return mv_timeout_error;
    }
    ErrorCode rc = h2_flush(s, deadline, err);
    if (rc != mv_ok) return rc;
    if (!s->stream_closed) {
      rc = h2_pump(s, deadline, err);
      if (rc != mv_ok) return rc;
    }
    if (s->data.length == 0 && !s->stream_closed) return mv_ok;
  }
  if (s->data.length > 0) {
    uint64_t n = s->data.length;
    pipe->wire_bytes += n;
    // The credit goes back only for bytes the pipe takes, so a slow reader slows the server.
    if (s->stream_closed) {
      nghttp2_session_consume_connection(s->ng, static_cast<size_t>(n));
    } else if (nghttp2_session_consume(s->ng, s->stream_id, static_cast<size_t>(n)) != 0) {
      nghttp2_session_consume_connection(s->ng, static_cast<size_t>(n));
    }
    ErrorCode rc = body_pipe_deliver(pipe, s->data.data, n, err);
    buffer_clear(&s->data);
    if (rc != mv_ok) {
      if (rc == mv_cancelled_error && pipe->sink != nullptr && pipe->sink->stopped) {
        h2_cancel_stream(stream, deadline);
      }
      return rc;
    }
    if (!s->stream_closed) return mv_ok;
  }
  ErrorCode rc = h2_stream_error(s, err);
  if (rc != mv_ok) return rc;
  rc = body_pipe_finish(pipe, err);
  if (rc != mv_ok) return rc;
  header_list_free(&pipe->trailers);
  pipe->trailers = s->trailers;
  h2_header_list_reset(s, &s->trailers);
  *out_done = true;
  // The window updates and the stream's last frames go out now rather than with the next request.
  ErrorInfo ignored;
  error_clear(&ignored);
  (void)h2_flush(s, deadline, &ignored);
  return mv_ok;
}

ErrorCode h2_read_body(ByteStream* stream, BodyPipe* pipe, Deadline deadline, ErrorInfo* err) {
  bool done = false;
  while (!done) {
    ErrorCode rc = h2_read_body_step(stream, pipe, &done, deadline, err);
    if (rc != mv_ok) return rc;
  }
  return mv_ok;
}

ErrorCode h2_keep_request_body(ByteStream* stream, ErrorInfo* err) {
  H2Session* s = h2_session_of(stream);
  if (s == nullptr || s->stream_id == 0 || s->stream_closed) return mv_ok;
  if (s->source.body_read != nullptr || s->body_copy != nullptr || s->body == nullptr) return mv_ok;
  if (s->body_pos >= s->body_length) return mv_ok;
  uint64_t left = s->body_length - s->body_pos;
  auto* copy = static_cast<uint8_t*>(counted_alloc(left));
  if (copy == nullptr) {
    error_set(err, mv_memory_error, Phase::write, "out of memory");
    return mv_memory_error;
  }
  std::memcpy(copy, s->body + s->body_pos, left);
  s->body_copy = copy;
  s->body = copy;
  s->body_length = left;
  s->body_pos = 0;
  return mv_ok;
}

void h2_cancel_stream(ByteStream* stream, Deadline deadline) {
  H2Session* s = h2_session_of(stream);
  if (s == nullptr || s->broken || s->stream_id == 0 || s->stream_closed) return;
  s->source = BodySource{};
  s->piece = nullptr;
  s->piece_length = 0;
  s->piece_pos = 0;
  if (s->data.length > 0) {
    nghttp2_session_consume_connection(s->ng, static_cast<size_t>(s->data.length));
    buffer_clear(&s->data);
  }
  ErrorInfo ignored;
  error_clear(&ignored);
  if (nghttp2_submit_rst_stream(s->ng, NGHTTP2_FLAG_NONE, s->stream_id, NGHTTP2_CANCEL) == 0 &&
      h2_flush(s, deadline, &ignored) == mv_ok) {
    s->stream_cancelled = 1;
  } else {
    s->broken = 1;
  }
}

uint64_t h2_body_sent(ByteStream* stream) {
  H2Session* s = h2_session_of(stream);
  return s != nullptr ? s->body_sent : 0;
}

uint64_t h2_request_sent_ms(ByteStream* stream) {
  H2Session* s = h2_session_of(stream);
  return s != nullptr ? s->request_sent_ms : 0;
}

bool h2_in_body_read(ByteStream* stream) {
  H2Session* s = h2_session_of(stream);
  return s != nullptr && s->in_body_read != 0;
}

}  // namespace mv
