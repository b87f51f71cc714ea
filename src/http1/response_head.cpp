#include "http1/response_head.h"

#include <cinttypes>
#include <cstring>
#include <memory>

#include "core/alloc.h"
#include "http/field_rules.h"
#include "http1/wire_parser.h"

namespace mv {

void response_head_init(ResponseHead* head) {
  if (head == nullptr) return;
  // The zeroing has to come before the header list is set up, or it would wipe what
  // header_list_init_bounded stored.
  std::memset(head, 0, sizeof(*head));
  header_list_init_bounded(&head->headers);
}

// Status, reason and framing keep their old values here, so reusing the head for another response
// also takes response_head_init.
void response_head_free(ResponseHead* head) {
  if (head == nullptr) return;
  header_list_free(&head->headers);
}

ErrorCode parse_response_head(ResponseHead* head, const uint8_t* bytes, uint64_t len,
                              uint64_t prev_len, uint64_t* out_len, ErrorInfo* err) {
  *out_len = 0;
  if (head == nullptr) {
    error_set(err, mv_http_parse_error, Phase::read, "malformed response head");
    return mv_http_parse_error;
  }
  uint64_t max_fields = kResponseMaxHeaderLines;
  if (head->headers.max_count >= 1 && head->headers.max_count < kResponseMaxHeaderLines) {
    max_fields = head->headers.max_count;
  }
  // Slots for a thousand lines are too many for the stack, and a short head needs only a few.
  uint64_t count = 0;
  WireFieldSlots slots = wire_field_slots_new(len, max_fields, &count);
  if (slots == nullptr) {
    error_set(err, mv_memory_error, Phase::read, "out of memory");
    return mv_memory_error;
  }
  const WireField* fields = slots.get();
  int32_t minor = 0;
  int32_t status = 0;
  const char* reason = nullptr;
  uint64_t reason_len = 0;
  int64_t r = wire_parse_response(bytes, len, prev_len, &minor, &status, &reason, &reason_len,
                                  slots.get(), &count);
  if (r == kWireIncomplete) return mv_wouldblock;
  if (r == kWireFieldLimit) {
    error_set(err, mv_http_parse_error, Phase::read, "the response head has more than %" PRIu64
              " fields", max_fields);
    return mv_http_parse_error;
  }
  if (r < 0) {
    error_set(err, mv_http_parse_error, Phase::read, "malformed response head");
    return mv_http_parse_error;
  }
  if (minor > 1) {
    error_set(err, mv_http_parse_error, Phase::read, "unsupported HTTP/1.%d response", minor);
    return mv_http_parse_error;
  }
  if (status < 100 || status > 599) {
    error_set(err, mv_http_parse_error, Phase::read, "invalid status code %d", status);
    return mv_http_parse_error;
  }
  head->status = status;
  head->minor_version = minor;
  uint64_t keep = reason_len < kReasonBytes - 1 ? reason_len : kReasonBytes - 1;
  std::memcpy(head->reason, reason, static_cast<size_t>(keep));
  head->reason[keep] = '\0';

  header_list_free(&head->headers);
  header_list_init_bounded(&head->headers);
  for (uint64_t i = 0; i < count; ++i) {
    const WireField& f = fields[i];
    if (f.name == nullptr) {
      // RFC 9112 section 5.2: a user agent may replace folding by a space, but joining lines
      // changes what other parties of the exchange see; the head is refused instead.
      error_set(err, mv_http_parse_error, Phase::read, "obsolete line folding in response headers");
      return mv_http_parse_error;
    }
    ErrorCode add = header_list_add(&head->headers, f.name, f.name_len, f.value, f.value_len);
    if (add == mv_ok) continue;
    if (add == mv_memory_error) {
      error_set(err, mv_memory_error, Phase::read, "out of memory");
      return mv_memory_error;
    }
    if (add == mv_body_limit_error) {
      error_set(err, mv_http_parse_error, Phase::read, "response header limit exceeded");
    } else {
      error_set(err, mv_http_parse_error, Phase::read, "invalid response header");
    }
    return mv_http_parse_error;
  }
  *out_len = static_cast<uint64_t>(r);
  return mv_ok;
}

ErrorCode read_response_head(ByteStream* stream, ByteBuffer* buf, ResponseHead* head,
                             uint64_t* out_len, Deadline deadline, ErrorInfo* err) {
  *out_len = 0;
  ErrorInfo local{};
  ErrorInfo* e = err != nullptr ? err : &local;
  if (buf == nullptr) {
    error_set(e, mv_memory_error, Phase::read, "out of memory");
    return mv_memory_error;
  }
  uint64_t prev = 0;
  for (;;) {
    uint64_t view = buf->length < kResponseHeadLimitBytes ? buf->length : kResponseHeadLimitBytes;
    ErrorCode rc = parse_response_head(head, buf->data, view, prev, out_len, e);
    if (rc != mv_wouldblock) return rc;
    if (buf->length >= kResponseHeadLimitBytes) {
      error_set(e, mv_http_parse_error, Phase::read, "the response head exceeds the %" PRIu64
                " KiB limit", kResponseHeadLimitBytes / 1024);
      return mv_http_parse_error;
    }
    prev = view;
    // Read straight into the buffer's spare room: the head bytes are never copied twice.
    uint64_t room = kResponseHeadReadBytes;
    if (buf->limit != 0 && buf->limit - buf->length < room) room = buf->limit - buf->length;
    uint64_t need = 0;
    if (room == 0 || !safe_add(buf->length, room, &need) || !buffer_reserve(buf, need)) {
      error_set(e, mv_memory_error, Phase::read, "out of memory");
      return mv_memory_error;
    }
    int64_t n = stream_read(stream, buf->data + buf->length, room, deadline, e);
    if (n < 0) {
      if (e->code == mv_ok) error_set(e, mv_io_error, Phase::read, "read failed");
      return static_cast<ErrorCode>(e->code);
    }
    if (n == 0) {
      if (buf->length != 0) {
        error_set(e, mv_http_parse_error, Phase::read,
                  "connection closed before the response headers ended");
        return mv_http_parse_error;
      }
      error_set(e, mv_io_error, Phase::read,
                "the server closed the connection without sending a response");
      return mv_io_error;
    }
    buf->length += static_cast<uint64_t>(n);
  }
}

ErrorCode read_final_response_head(ByteStream* stream, ByteBuffer* buf, ResponseHead* head,
                                   uint64_t* out_len, Deadline deadline, ErrorInfo* err) {
  for (;;) {
    ErrorCode rc = read_response_head(stream, buf, head, out_len, deadline, err);
    if (rc != mv_ok) return rc;
    if (head->status == 101) {
      // RFC 9110 section 15.2.2: the bytes after a 101 belong to another protocol, which this
      // client never asks for; reading them as HTTP/1.1 would be wrong.
      error_set(err, mv_http_parse_error, Phase::read,
                "the server switched protocols (101), which is not supported");
      return mv_http_parse_error;
    }
    if (head->status >= 200) return mv_ok;
    // An interim response (RFC 9110 section 15.2): its head is discarded and the final one is
    // read from the bytes that follow it.
    buffer_consume(buf, *out_len);
    *out_len = 0;
    response_head_free(head);
    response_head_init(head);
    if (deadline_expired(deadline)) {
      deadline_error_set(err, Phase::read, deadline);
      return mv_timeout_error;
    }
  }
}

ErrorCode decide_framing(ResponseHead* head, bool is_head, ErrorInfo* err) {
  if (head == nullptr) {
    error_set(err, mv_http_parse_error, Phase::read, "invalid response status %d", 0);
    return mv_http_parse_error;
  }
  BodyFraming* f = &head->framing;
  // Defaults are stored before any check, so each later error return leaves this same framing
  // behind.
  f->mode = BodyMode::none;
  f->content_length = 0;
  f->reusable = 1;
  if (head->status < 100 || head->status > 599) {
    error_set(err, mv_http_parse_error, Phase::read, "invalid response status %d", head->status);
    return mv_http_parse_error;
  }
  uint64_t cl = header_list_count(&head->headers, "Content-Length");
  uint64_t te = header_list_count(&head->headers, "Transfer-Encoding");
  // RFC 9112 section 6.3: each of these is a sign of a message crafted to be read two ways.
  if (cl >= 1 && te >= 1) {
    error_set(err, mv_http_parse_error, Phase::read,
              "response has both Content-Length and Transfer-Encoding");
    return mv_http_parse_error;
  }
  // The count alone decides, so two fields with equal values are refused as well.
  if (cl > 1) {
    error_set(err, mv_http_parse_error, Phase::read, "response has %" PRIu64 " Content-Length headers",
              cl);
    return mv_http_parse_error;
  }
  if (te > 1) {
    error_set(err, mv_http_parse_error, Phase::read,
              "response has %" PRIu64 " Transfer-Encoding headers", te);
    return mv_http_parse_error;
  }
  if (te == 1) {
    // The count of 1 established above is what allows the value to be used without a null check.
    const char* v = header_list_get(&head->headers, "Transfer-Encoding");
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v);
    uint64_t n = std::strlen(v);
    trim_ows(&p, &n);
    // The whole trimmed value must match, ignoring case: "Chunked" passes, while "gzip, chunked"
    // is refused.
    if (ascii_casecmp_n(reinterpret_cast<const char*>(p), n, "chunked", 7) != 0) {
      error_set(err, mv_http_parse_error, Phase::read, "unsupported Transfer-Encoding");
      return mv_http_parse_error;
    }
  }
  uint64_t length = 0;
  // The value is checked before the status is considered, so a malformed length fails even a HEAD
  // or 304 response.
  if (cl == 1) {
    const char* v = header_list_get(&head->headers, "Content-Length");
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v);
    uint64_t n = std::strlen(v);
    trim_ows(&p, &n);
    if (!parse_decimal(p, n, &length)) {
      error_set(err, mv_http_parse_error, Phase::read, "malformed Content-Length");
      return mv_http_parse_error;
    }
  }
  int32_t status = head->status;
  // RFC 9112 section 6.3 rule 1: these responses never carry a body, whatever the fields say.
  if ((status >= 100 && status <= 199) || is_head || status == 204 || status == 304) {
    f->mode = BodyMode::none;
  } else if (te == 1) {
    f->mode = BodyMode::chunked;
  } else if (cl == 1) {
    f->mode = BodyMode::length;
    f->content_length = length;
  } else {
    f->mode = BodyMode::until_close;
    // The close is what marks the end of this body, so no connection remains for another request.
    f->reusable = 0;
  }
  // An HTTP/1.0 peer does not know Transfer-Encoding, so an intermediary may have passed the body
  // on with other framing (RFC 9112 section 6.1): the connection is not trusted afterwards.
  if (head->minor_version == 0 && te >= 1) f->reusable = 0;
  return mv_ok;
}

}  // namespace mv
