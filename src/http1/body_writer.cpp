#include "http1/body_writer.h"

#include <cstdio>

namespace mv {

namespace {

// Writes all bytes, or returns the failure's code: what the stream recorded, else mv_io_error.
// *reached becomes true once the stream has taken any byte, and stays so.
ErrorCode write_all(ByteStream* conn, const uint8_t* bytes, uint64_t len, Deadline deadline,
                    ErrorInfo* err, bool* reached) {
  uint64_t taken = 0;
  bool ok = stream_write_all(conn, bytes, len, deadline, err, &taken);
  if (taken > 0) *reached = true;
  if (ok) return mv_ok;
  if (err->code != mv_ok) return static_cast<ErrorCode>(err->code);
  return mv_io_error;
}

// RFC 9112 section 7.1: chunk-size line, data, CRLF per piece; the zero-size piece is the last
// chunk, and the CRLF after it closes an empty trailer section. Each part is its own write.
ErrorCode send_chunked(ByteStream* conn, const BodySource* source, Deadline deadline,
                       ErrorInfo* err, uint64_t* sent, bool* reached) {
  static const uint8_t kCrlf[2] = {'\r', '\n'};
  for (;;) {
    const uint8_t* piece = nullptr;
    uint64_t piece_len = 0;
    ErrorCode rc = source->body_read(source->body_state, &piece, &piece_len, &deadline, err);
    if (rc != mv_ok) return rc;
    if (piece_len > 0 && piece == nullptr) {
      error_set(err, mv_io_error, Phase::write,
                "the request body function returned a piece without data");
      return mv_io_error;
    }
    char size_line[24];
    int n = std::snprintf(size_line, sizeof size_line, "%llx\r\n",
                          static_cast<unsigned long long>(piece_len));
    rc = write_all(conn, reinterpret_cast<const uint8_t*>(size_line), static_cast<uint64_t>(n),
                   deadline, err, reached);
    if (rc == mv_ok && piece_len > 0) {
      rc = write_all(conn, piece, piece_len, deadline, err, reached);
      if (rc == mv_ok) *sent += piece_len;
    }
    if (rc == mv_ok) rc = write_all(conn, kCrlf, sizeof kCrlf, deadline, err, reached);
    if (rc != mv_ok) return rc;
    if (piece_len == 0) return mv_ok;
  }
}

// A source of known length goes as it is, after a Content-Length. The length was promised in the
// head, so a source that ends early or runs long would leave the connection out of step with the
// server: the request fails instead of sending anything past the promise.
ErrorCode send_sized(ByteStream* conn, const BodySource* source, Deadline deadline, ErrorInfo* err,
                     uint64_t* sent, bool* reached) {
  uint64_t left = source->body_size;
  for (;;) {
    const uint8_t* piece = nullptr;
    uint64_t piece_len = 0;
    ErrorCode rc = source->body_read(source->body_state, &piece, &piece_len, &deadline, err);
    if (rc != mv_ok) return rc;
    if (piece_len == 0) break;
    if (piece == nullptr || piece_len > left) {
      error_set(err, mv_io_error, Phase::write,
                "the request body is longer than the %llu bytes its Content-Length announced",
                static_cast<unsigned long long>(source->body_size));
      return mv_io_error;
    }
    rc = write_all(conn, piece, piece_len, deadline, err, reached);
    if (rc != mv_ok) return rc;
    *sent += piece_len;
    left -= piece_len;
  }
  if (left != 0) {
    error_set(err, mv_io_error, Phase::write,
              "the request body ended %llu bytes short of the %llu its Content-Length announced",
              static_cast<unsigned long long>(left),
              static_cast<unsigned long long>(source->body_size));
    return mv_io_error;
  }
  return mv_ok;
}

}  // namespace

ErrorCode request_send_body(ByteStream* conn, ByteBuffer* head, const uint8_t* body,
                            uint64_t body_len, const BodySource* source, Deadline deadline,
                            ErrorInfo* err, uint64_t* out_bytes_sent, bool* out_reached) {
  ErrorInfo scratch{};
  if (err == nullptr) err = &scratch;
  uint64_t sent = 0;
  bool reached = false;
  if (out_bytes_sent != nullptr) *out_bytes_sent = 0;
  if (out_reached != nullptr) *out_reached = false;
  if (head == nullptr || (body_len > 0 && body == nullptr)) {
    error_set(err, mv_http_parse_error, Phase::none, "could not build the request");
    return mv_http_parse_error;
  }

  ErrorCode rc = mv_ok;
  if (body_len > 0 && head->capacity - head->length >= body_len) {
    if (!buffer_append(head, body, body_len)) {
      error_set(err, mv_memory_error, Phase::none, "out of memory");
      return mv_memory_error;
    }
    rc = write_all(conn, head->data, head->length, deadline, err, &reached);
    if (rc == mv_ok) sent = head->length;
  } else {
    rc = write_all(conn, head->data, head->length, deadline, err, &reached);
    if (rc == mv_ok) sent = head->length;
    if (rc == mv_ok && body_len > 0) {
      rc = write_all(conn, body, body_len, deadline, err, &reached);
      if (rc == mv_ok) sent += body_len;
    }
  }
  if (rc == mv_ok && body_source_sized(source)) {
    rc = send_sized(conn, source, deadline, err, &sent, &reached);
  } else if (rc == mv_ok && body_source_streamed(source)) {
    rc = send_chunked(conn, source, deadline, err, &sent, &reached);
  }
  if (out_bytes_sent != nullptr) *out_bytes_sent = sent;
  if (out_reached != nullptr) *out_reached = reached;
  return rc;
}

}  // namespace mv
