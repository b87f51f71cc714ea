// ResponseHead and BodyFraming: reading an HTTP/1.x response head from a connection, skipping
// interim (1xx) responses, and deciding how the body that follows is delimited
// (RFC 9112 sections 4 to 6).
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/deadline.h"
#include "core/error.h"
#include "http/header_list.h"
#include "net/byte_stream.h"

namespace mv {

// How a response body is delimited.
enum class BodyMode : int32_t {
  none = 0,         // no body
  length = 1,       // Content-Length bytes
  chunked = 2,      // the chunked transfer coding
  until_close = 3,  // the body runs until the server closes the connection
};

struct BodyFraming {
  BodyMode mode;
  uint64_t content_length;  // the declared length in length mode, else 0
  int32_t reusable;         // the framing leaves the connection fit for another request
};

constexpr uint64_t kReasonBytes = 128;

struct ResponseHead {
  int32_t status;           // 100 to 599 once parsed
  int32_t minor_version;    // the x of HTTP/1.x: 0 or 1
  char reason[kReasonBytes];  // at most 127 bytes, NUL-terminated; "" when absent
  HeaderList headers;       // bounded (header_list_init_bounded), in received order
  BodyFraming framing;      // filled by decide_framing
};

// A head is at most this long, status line and empty line included; the bytes are read in pieces
// of at most kResponseHeadReadBytes.
constexpr uint64_t kResponseHeadLimitBytes = kReceivedHeadLimitBytes;
constexpr uint64_t kResponseHeadReadBytes = 16384;
// The read buffer the perform loop gives read_response_head: room for one whole head plus one
// further read. It grows only as bytes arrive.
constexpr uint64_t kResponseBufferInitialBytes = 4096;
constexpr uint64_t kResponseBufferLimitBytes = kResponseHeadLimitBytes + kResponseHeadReadBytes;
// The most header lines a head may have.
constexpr uint64_t kResponseMaxHeaderLines = kReceivedMaxFields;

// Zeroes the head and sets headers up bounded. Null is accepted.
void response_head_init(ResponseHead* head);
// Frees the header fields; the head may be initialised again. Null is accepted.
void response_head_free(ResponseHead* head);

// Parses a status line and header block from the first len bytes. prev_len is the length the same
// input had at the previous call that came back incomplete (0 at first), so that those bytes are
// not searched again. 0 with status, minor_version, reason and headers set and *out_len the length
// of the head (through its empty line); mv_wouldblock when the head is not complete yet;
// mv_http_parse_error (among them "the response head has more than 1000 fields", the number
// being the smaller of kResponseMaxHeaderLines and the list's max_count); or mv_memory_error.
// Messages have phase "read". framing is not touched. The caller bounds len: bytes past
// kResponseHeadLimitBytes are its business (read_response_head stops there).
ErrorCode parse_response_head(ResponseHead* head, const uint8_t* bytes, uint64_t len,
                              uint64_t prev_len, uint64_t* out_len, ErrorInfo* err);

// Reads from stream into buf until buf begins with a complete head, and parses it into head
// (initialised by the caller). buf may already hold bytes; the head is its first *out_len bytes
// and the bytes after it are the start of the body. Fails with the stream's code, mv_memory_error,
// mv_http_parse_error (a bad head, the stream ending inside it, or "the response head exceeds
// the 256 KiB limit" when no head ends within kResponseHeadLimitBytes), or mv_io_error
// "the server closed the connection without sending a response" when the stream ended before any
// byte arrived. An interim (1xx) head is returned like any other.
ErrorCode read_response_head(ByteStream* stream, ByteBuffer* buf, ResponseHead* head,
                             uint64_t* out_len, Deadline deadline, ErrorInfo* err);

// read_response_head, skipping interim heads: each 1xx head is dropped from buf and head is set up
// afresh, so only the final head is returned (with *out_len as read_response_head gives it). A 101
// (Switching Protocols) fails with mv_http_parse_error: what follows it is not HTTP/1.x, so the
// caller must close the connection. The deadline is checked after every interim head, so a server
// that sends them without end cannot hold the request past it (mv_timeout_error).
ErrorCode read_final_response_head(ByteStream* stream, ByteBuffer* buf, ResponseHead* head,
                                   uint64_t* out_len, Deadline deadline, ErrorInfo* err);

// Sets head->framing from the status, the request method and the Content-Length and
// Transfer-Encoding fields (RFC 9112 section 6.3). 0, or mv_http_parse_error (phase "read") for
// framing that is contradictory, repeated, unsupported or malformed; framing is then left as
// none, length 0, reusable.
ErrorCode decide_framing(ResponseHead* head, bool is_head, ErrorInfo* err);

}  // namespace mv
