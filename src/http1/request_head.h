// RequestHead: the head of one hop before it is written. For HTTP/1.1 it is serialized into
// bytes under a 64 KiB limit; for HTTP/2 its header list becomes the header block.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "http/header_list.h"
#include "net/url.h"
#include "trace/redact.h"

namespace mv {

// target_form values.
constexpr int32_t kTargetOriginForm = 0;
constexpr int32_t kTargetAbsoluteForm = 1;  // plain HTTP through a proxy
constexpr int32_t kTargetAuthorityForm = 2;

// body_mode values.
constexpr int32_t kBodyModeNone = 0;
constexpr int32_t kBodyModeLength = 1;   // Content-Length: body_length
constexpr int32_t kBodyModeChunked = 2;  // Transfer-Encoding: chunked

// A serialized head (request line, fields and the empty line) never exceeds this.
constexpr uint64_t kRequestHeadLimitBytes = 65536;
constexpr uint64_t kRequestHeadInitialBytes = 512;
// Room for the Host value: host (bracketed when IPv6), ":" and a port, and the terminator.
constexpr uint64_t kHostValueBytes = 300;

struct RequestHead {
  const char* method;      // borrowed
  const char* target;      // borrowed: path and query, or the whole URL in absolute-form
  const char* host_value;  // borrowed (host_text after request_head_build); null: no Host field
  int32_t target_form;
  HeaderList headers;  // no limits; the fields in wire order
  int32_t body_mode;
  uint64_t body_length;  // for kBodyModeLength
  int32_t close;         // non-zero: the default Connection field says "close"
  // Storage for the Host value that request_head_build formats; host_value points here, so the
  // record must not be copied after it was built.
  char host_text[kHostValueBytes];
};

// What a proxy contributes to a plain-HTTP head. Both texts are borrowed and must outlive the
// head. An https request through a proxy ignores them: it travels inside the CONNECT tunnel.
struct RequestHeadProxy {
  const char* absolute_target;  // absolute-form target; null keeps origin-form
  const char* authorization;    // Proxy-Authorization value ("Basic ..."), or null
};

// The per-hop inputs of request_head_build that the perform loop tracks itself.
struct RequestHeadHop {
  const char* method;      // the current method; null means "GET"
  uint64_t body_length;    // the raw body still carried (0 after a redirect dropped it)
  int32_t streamed;        // a BodySource supplies the body
  int32_t streamed_sized;  // non-zero: that body is streamed_length bytes, sent with a length
  uint64_t streamed_length;
  int32_t drop_secret_headers;   // leave out caller fields with secret names
  int32_t drop_content_headers;  // leave out caller Content-* and digest fields
  int32_t drop_host_header;      // leave out a caller Host: the URL's own authority is used
  int32_t http2;           // the head goes to an HTTP/2 exchange
};

// What request_head_build takes from the caller's request and options. Everything is borrowed. A
// null record means no caller fields, the built-in secret names, "morvel", decoding asked for and
// Connection: close.
struct RequestHeadCaller {
  const char* const* header_names;  // header_count entries (null entries are refused)
  const char* const* header_values;
  uint64_t header_count;
  const SecretNames* secret_names;  // extra secret header names; may be null
  const char* user_agent;           // null: "morvel"
  int32_t no_decode;                // ask for the identity coding
  int32_t keep_alive;               // 0: the default Connection field says "close"
};

// Zeroes the record and sets up the header list without limits.
void request_head_init(RequestHead* head);
// Frees the header list; a null head is ignored.
void request_head_free(RequestHead* head);

// Appends Host (when host_value is set), User-Agent (user_agent, or "morvel" when null), Accept,
// Accept-Encoding and Connection, each only when no field of that name is in the list yet.
// 0, the code of the first addition that failed, or mv_http_parse_error for a null head.
ErrorCode request_head_add_defaults(RequestHead* head, const char* user_agent);

// Appends the request line, the fields, the framing field the list lacks and the empty line.
// mv_http_parse_error (nothing written) for a method that is not a token, a target that is empty
// or holds a space, control byte or DEL, a missing Host outside authority-form, or both
// Content-Length and Transfer-Encoding in the list; mv_memory_error when an append fails (then
// buffer_limit_hit tells whether the buffer's limit was the cause). Writes no ErrorInfo.
ErrorCode request_head_write(const RequestHead* head, ByteBuffer* buf);

// request_head_write into buf, which this sets up with 512 bytes and the 64 KiB limit. On failure
// the buffer is freed and the failure reported: mv_overflow_error "request headers exceed the
// 64 KiB limit" when the limit was hit, else the code with "could not build the request"
// (phase "none" for both).
ErrorCode request_head_serialize(const RequestHead* head, ByteBuffer* buf, ErrorInfo* err);

// Builds the head of one hop into head, which must be uninitialised or freed: method and target,
// the Host value, the proxy's absolute-form target and Proxy-Authorization (plain HTTP only; proxy
// may be null), the framing, Accept-Encoding "identity" for no_decode, the caller's fields minus
// Content-Length and the fields the hop flags leave out, the defaults, and for HTTP/2 a
// Content-Length for a raw body. caller may be null (see RequestHeadCaller).
// On failure the error is reported (phase "none") and the caller frees the head:
// mv_url_error "host name too long", the code of a caller field with "request header %lu could
// not be added", or "could not build the request" for a default that failed.
ErrorCode request_head_build(RequestHead* head, const RequestHeadHop* hop, const ParsedUrl* url,
                             const RequestHeadProxy* proxy, const RequestHeadCaller* caller,
                             ErrorInfo* err);

// The Host field that the head will send (the caller's when given, else the default), borrowed
// from the list; null when the list has none. HTTP/2 sends this as :authority, so a request
// reaches the same virtual host whichever protocol ALPN picks.
const char* request_head_authority(const RequestHead* head);

}  // namespace mv
