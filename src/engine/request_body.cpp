/*
 * Checks the caller's method and header fields, and writes a request's head and body to an
 * HTTP/1.1 connection. Validation looks at framing fields first, since they must agree with how
 * the body is sent, then at the spelling of names and values, and last at the method. Sending
 * writes the head, joined with a raw body when there is room, and then pulls a streamed body piece
 * by piece as chunks. Failures travel as an error code plus a message in the shared error record,
 * and the first one stops the work.
 */
#include "engine/request_body.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "http1/field_rules.h"

namespace mv {

namespace {

// Longest field name that a value message quotes; longer names are given by position.
constexpr uint64_t kQuotedNameBytes = 64;
// A running Content-Length value above this cannot take another digit within 64 bits.
constexpr uint64_t kLengthDigitCeiling = UINT64_C(1844674407370955160);

bool is_ows(uint8_t c) { return c == ' ' || c == '\t'; }

// The caller's Content-Length must be exactly the raw body's length: optional whitespace, digits,
// optional whitespace (RFC 9110 section 8.6), and no list or sign.
bool content_length_matches(const char* value, uint64_t body_length) {
  // No length is passed: the terminating NUL is neither whitespace nor a digit, so each loop stops
  // at it.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(value);
  while (is_ows(*p)) ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t n = 0;
  while (*p >= '0' && *p <= '9') {
    // At exactly 1844674407370955160 one more digit gives at most 18446744073709551609, which
    // still fits in 64 bits; anything larger is refused before the multiplication could wrap and
    // match by accident.
    if (n > kLengthDigitCeiling) return false;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  while (is_ows(*p)) ++p;
  // Requiring the NUL here rejects whatever follows the number, so "5, 5" and "5x" fail for a
  // 5-byte body while " 5 " passes.
  return *p == '\0' && n == body_length;
}

// Looks at every field and does not stop at the first Content-Length, so repeated ones must each
// match the body.
ErrorCode check_framing_fields(const Request* request, int32_t streamed, ErrorInfo* err) {
  for (uint64_t i = 0; i < request->header_count; ++i) {
    const char* name = request->header_names[i];
    // A null name is left for check_names_and_values, which reports it by position.
    if (name == nullptr) continue;
    if (ascii_casecmp(name, "Transfer-Encoding") == 0) {
      error_set(err, mv_http_parse_error, Phase::none,
                "a Transfer-Encoding header cannot be set: morvel frames the body itself, with "
                "Content-Length");
      return mv_http_parse_error;
    }
    if (ascii_casecmp(name, "Content-Length") != 0) continue;
    if (streamed) {
      error_set(err, mv_http_parse_error, Phase::none,
                "a Content-Length header cannot be set on a streamed body, which carries no "
                "length: morvel sends it chunked, or as HTTP/2 DATA");
      return mv_http_parse_error;
    }
    const char* value = request->header_values != nullptr ? request->header_values[i] : nullptr;
    // A missing value becomes an empty string, which has no digit and so fails the match, even for
    // an empty body.
    if (value == nullptr) value = "";
    if (!content_length_matches(value, request->body_length)) {
      error_set(err, mv_http_parse_error, Phase::none,
                "a Content-Length header of '%.40s' does not match the %" PRIu64 "-byte body",
                value, request->body_length);
      return mv_http_parse_error;
    }
  }
  return mv_ok;
}

// Stops at the first bad field. Positions in messages count from 1, so index 0 is reported as
// header 1.
ErrorCode check_names_and_values(const Request* request, ErrorInfo* err) {
  for (uint64_t i = 0; i < request->header_count; ++i) {
    const char* name = request->header_names[i];
    uint64_t name_len = name != nullptr ? std::strlen(name) : 0;
    if (!is_token(reinterpret_cast<const uint8_t*>(name), name_len)) {
      error_set(err, mv_http_parse_error, Phase::none,
                "request header %" PRIu64
                " has an invalid name: a name must be an RFC 7230 token (§17.1)",
                i + 1);
      return mv_http_parse_error;
    }
    const char* value = request->header_values != nullptr ? request->header_values[i] : nullptr;
    // A null value has nothing to check and is accepted here; a Content-Length without a value was
    // already refused by the framing pass.
    if (value == nullptr) continue;
    if (is_field_value(reinterpret_cast<const uint8_t*>(value), std::strlen(value))) continue;
    if (name_len > kQuotedNameBytes) {
      error_set(err, mv_http_parse_error, Phase::none,
                "request header %" PRIu64
                " has an invalid value: a value must not contain CR, LF, NUL or other control "
                "characters (§17.1)",
                i + 1);
    } else {
      error_set(err, mv_http_parse_error, Phase::none,
                "request header `%s` has an invalid value: a value must not contain CR, LF, NUL "
                "or other control characters (§17.1)",
                name);
    }
    return mv_http_parse_error;
  }
  return mv_ok;
}

// Writes all bytes, or returns the failure's code: what the stream recorded, else mv_io_error.
ErrorCode write_all(ByteStream* conn, const uint8_t* bytes, uint64_t len, Deadline deadline,
                    ErrorInfo* err) {
  if (stream_write_all(conn, bytes, len, deadline, err)) return mv_ok;
  // Reads err without a null check, so callers must pass a real record; request_send_body
  // substitutes its own when it was given none.
  if (err->code != mv_ok) return static_cast<ErrorCode>(err->code);
  return mv_io_error;
}

// RFC 9112 section 7.1: chunk-size line, data, CRLF per piece; the zero-size piece is the last
// chunk, and the CRLF after it closes an empty trailer section. Each part is its own write.
ErrorCode send_chunked(ByteStream* conn, const BodySource* source, Deadline deadline,
                       ErrorInfo* err, uint64_t* sent) {
  static const uint8_t kCrlf[2] = {'\r', '\n'};
  for (;;) {
    const uint8_t* piece = nullptr;
    uint64_t piece_len = 0;
    // The piece is valid only until the next call, so it is written out completely before the loop
    // comes round again.
    ErrorCode rc = source->body_read(source->body_state, &piece, &piece_len, &deadline, err);
    if (rc != mv_ok) return rc;
    // A null pointer is fine with length 0, which is the normal end of the body.
    if (piece_len > 0 && piece == nullptr) {
      error_set(err, mv_io_error, Phase::write,
                "the request body function returned a piece without data");
      return mv_io_error;
    }
    char size_line[24];
    // The size is in hexadecimal: a 26-byte piece gives "1a" and CRLF. The longest 64-bit size
    // takes 16 digits, so with CRLF and the terminator 19 of the 24 bytes are used.
    int n = std::snprintf(size_line, sizeof size_line, "%llx\r\n",
                          static_cast<unsigned long long>(piece_len));
    rc = write_all(conn, reinterpret_cast<const uint8_t*>(size_line), static_cast<uint64_t>(n),
                   deadline, err);
    if (rc == mv_ok && piece_len > 0) {
      rc = write_all(conn, piece, piece_len, deadline, err);
      // Only the piece's data is counted, not the size line or the CRLF.
      if (rc == mv_ok) *sent += piece_len;
    }
    if (rc == mv_ok) rc = write_all(conn, kCrlf, sizeof kCrlf, deadline, err);
    if (rc != mv_ok) return rc;
    // Tested after the writes, because the empty piece must still send "0", CRLF, CRLF; without
    // them the peer would go on waiting for more chunks.
    if (piece_len == 0) return mv_ok;
  }
}

}  // namespace

BodySource body_source_from_request(const Request* request) {
  BodySource source{};
  if (request != nullptr) {
    source.body_read = request->body_read;
    source.body_release = request->body_release;
    source.body_state = request->body_state;
  }
  return source;
}

bool body_source_streamed(const BodySource* source) {
  return source != nullptr && source->body_read != nullptr;
}

// A null request is valid and means a plain GET. The streamed flag decides how Content-Length is
// treated: refused outright for a streamed body, compared with body_length otherwise.
ErrorCode request_validate(const Request* request, int32_t streamed, ErrorInfo* err) {
  const char* method = "GET";
  if (request != nullptr) {
    // Without a name array the passes below would read through a null pointer, so this gives the
    // message that a bad first name would get.
    if (request->header_count > 0 && request->header_names == nullptr) {
      error_set(err, mv_http_parse_error, Phase::none,
                "request header 1 has an invalid name: a name must be an RFC 7230 token "
                "(§17.1)");
      return mv_http_parse_error;
    }
    if (request->header_count > 0) {
      ErrorCode rc = check_framing_fields(request, streamed, err);
      if (rc == mv_ok) rc = check_names_and_values(request, err);
      if (rc != mv_ok) return rc;
    }
    if (request->method != nullptr) method = request->method;
  }
  // Checked here rather than only when the HTTP/1.1 head is written, so that an HTTP/2 hop never
  // puts a CR or LF into :method either; the message is the one the head writer would give.
  if (!is_token(reinterpret_cast<const uint8_t*>(method), std::strlen(method))) {
    error_set(err, mv_http_parse_error, Phase::none, "could not build the request");
    return mv_http_parse_error;
  }
  return mv_ok;
}

ErrorCode request_send_body(ByteStream* conn, ByteBuffer* head, const uint8_t* body,
                            uint64_t body_len, const BodySource* source, Deadline deadline,
                            ErrorInfo* err, uint64_t* out_bytes_sent) {
  // write_all reads the code back from err, so a null err is replaced by a local record.
  ErrorInfo scratch{};
  if (err == nullptr) err = &scratch;
  uint64_t sent = 0;
  if (out_bytes_sent != nullptr) *out_bytes_sent = 0;
  if (head == nullptr || (body_len > 0 && body == nullptr)) {
    error_set(err, mv_http_parse_error, Phase::none, "could not build the request");
    return mv_http_parse_error;
  }

  ErrorCode rc = mv_ok;
  // Appends only into space already allocated, so the head never grows for the body. With capacity
  // 1024 and length 200, a body of 824 bytes joins the head and one of 825 gets its own write.
  if (body_len > 0 && head->capacity - head->length >= body_len) {
    if (!buffer_append(head, body, body_len)) {
      error_set(err, mv_memory_error, Phase::none, "out of memory");
      return mv_memory_error;
    }
    rc = write_all(conn, head->data, head->length, deadline, err);
    // The length now includes the appended body, so nothing more is added for it.
    if (rc == mv_ok) sent = head->length;
  } else {
    rc = write_all(conn, head->data, head->length, deadline, err);
    // Counts completed writes only: if a 200-byte head goes out and the body write then fails, the
    // total stays 200.
    if (rc == mv_ok) sent = head->length;
    if (rc == mv_ok && body_len > 0) {
      rc = write_all(conn, body, body_len, deadline, err);
      if (rc == mv_ok) sent += body_len;
    }
  }
  // A streamed body starts only after the head was written in full. Its release callback is not
  // called here, so that remains the caller's job on success and failure alike.
  if (rc == mv_ok && body_source_streamed(source)) {
    rc = send_chunked(conn, source, deadline, err, &sent);
  }
  if (out_bytes_sent != nullptr) *out_bytes_sent = sent;
  return rc;
}

}  // namespace mv
