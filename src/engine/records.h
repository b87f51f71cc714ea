// The three records that cross between the host binding and the request engine: what to send
// (Request), how to send it (RequestOptions) and what came back (Response).
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/deadline.h"
#include "core/error.h"
#include "core/timings.h"
#include "http/body_source.h"
#include "http/header_list.h"
#include "http1/request_head.h"
#include "tls/options.h"
#include "trace/redact.h"

namespace mv {

struct BodySink;
struct ByteStream;
struct ConnectionPool;
struct CookieStore;
struct Deadline;
struct EnvLookup;
struct ResponseStream;
struct TraceLog;

// Replaces the TCP connect step (tests only; the host binding never sets it).
using ConnectFn = ErrorCode (*)(void* data, const char* host, uint16_t port, ByteStream** out,
                                ErrorInfo* err);
struct ParsedUrl;

// Told once per hop, as soon as the hop's connection is there (new or reused), whether it is a
// multiplexed (HTTP/2) session; url is the hop's. For a scheduler that holds back requests to an
// origin until it knows how many connections they need.
using ConnectionNoteFn = void (*)(void* data, const ParsedUrl* url, int32_t multiplexed);

// Everything is borrowed from the caller for the duration of perform_request. A request carries a
// raw body, a streamed body (body_read set) or none.
struct Request {
  const char* method;  // null means "GET"
  const char* const* header_names;
  const char* const* header_values;
  uint64_t header_count;
  const uint8_t* body;
  uint64_t body_length;  // 0 means no raw body
  BodyReadFn body_read;
  BodyReleaseFn body_release;
  void* body_state;
  BodyRewindFn body_rewind;  // null: a streamed body goes once (see BodySource)
  int32_t body_sized;        // non-zero: the streamed body is exactly body_size bytes
  uint64_t body_size;
};

enum class HttpVersion : int32_t { automatic = 0, required = 1, off = 2 };

constexpr int32_t kDefaultConnectTimeoutMs = 10000;
constexpr int32_t kDefaultIdleTimeoutMs = 30000;
constexpr int32_t kDefaultMaxRedirects = 10;
constexpr uint64_t kDefaultMaxBodyBytes = UINT64_C(16777216);  // 16 MiB

// Told, as a request runs, of each head it sends (every hop, every attempt on a new connection)
// and each final response head it receives (interim 1xx heads are not shown): a live display.
// Every pointer is valid for the call only.
struct HeadObserver {
  // The request head as text: for HTTP/1.1 the bytes written; for HTTP/2 the same form with
  // "HTTP/2" on the request line (the fields travel as pseudo-header and header fields).
  void (*sent)(void* data, const uint8_t* head, uint64_t len);
  void (*received)(void* data, int32_t status, int32_t major, int32_t minor,
                   const HeaderList* headers);
  void* data;
};

struct RequestOptions {
  // The three limits. A transfer that keeps moving bytes is bounded only by timeout_ms.
  int32_t timeout_ms;          // whole request, redirects included; <= 0: none
  int32_t connect_timeout_ms;  // each new connection: DNS, TCP, proxy tunnel and TLS; 0 means
                               // 10000, < 0: none
  int32_t idle_timeout_ms;     // longest wait with no byte in either direction; 0 means 30000,
                               // < 0: none
  int32_t max_redirects;  // <= 0: a redirect response is returned as it is
  int32_t verify;         // verify the certificate chain and host name
  const char* ca_file;
  const TlsOptions* tls;    // null: backend defaults
  uint64_t max_body_bytes;  // after decoding; 0 means 16 MiB
  int32_t no_decode;        // non-zero: ask for identity and deliver the body undecoded
  const char* user_agent;   // null means "morvel"
  CancelFn cancel;
  void* cancel_data;
  ConnectFn connect;
  void* connect_data;
  ConnectionPool* pool;    // null: every connection closes after its request
  BodySink* sink;          // null: the body goes to Response.body
  const char* proxy;       // explicit proxy URL
  int32_t proxy_set;       // 1: the caller decided the proxy (proxy null means none)
  const EnvLookup* env;    // null: the process environment
  TraceLog* trace;         // null: no trace
  const SecretNames* secret_names;
  HttpVersion http_version;
  int32_t stream;             // non-zero with sink null: leave the body for incremental reading
  int32_t stream_timeout_ms;  // longest wait of one stream read; <= 0: only the idle limit
  ConnectionNoteFn on_connection;  // may be null
  void* on_connection_data;
  // null: no cookies. Every hop sends the jar's cookies for its URL and stores what its response
  // sets; requests beside each other may share one store.
  CookieStore* cookies;
  // Digest credentials (UTF-8): a 401 with a Digest challenge from the request's own origin is
  // answered once for each URL of the chain. Null: no Digest. Never traced or shown.
  const char* digest_user;
  const char* digest_password;
  const HeadObserver* heads;  // null: nobody is told
};

// Owned by the engine until perform_request succeeds, then by the caller until response_free.
struct Response {
  int32_t status;
  HeaderList headers;  // bounded
  ByteBuffer body;     // empty when a sink was given
  char* url;           // final hop, redacted
  char* method;        // final hop
  char* tls_version;
  char* tls_cipher;
  int32_t redirects;
  char* remote_ip;
  char* trust_backend;
  int32_t http_minor;
  int32_t http_major;
  HeaderList trailers;  // bounded
  ResponseStream* stream;
  int32_t proxy_used;
  int32_t reused_connection;
  int32_t tls_resumed;  // the TLS handshake of the connection resumed an earlier session
  Timings timings;
};

// What request_head_build takes from the request and its options; either may be null.
RequestHeadCaller request_head_caller_of(const RequestOptions* opts, const Request* request);
// What the request asks of TLS, for tls_options_effective.
TlsRequest tls_request_of(const RequestOptions* opts);

// The defaults: no total deadline, a 10 s connect deadline, a 30 s idle limit, 10 redirects,
// verify on, 16 MiB, everything else zero or null.
void request_options_init(RequestOptions* opts);
// The effective values of the defaulted fields; -1 means no limit.
int32_t request_options_timeout_ms(const RequestOptions* opts);
int32_t request_options_connect_timeout_ms(const RequestOptions* opts);
int32_t request_options_idle_timeout_ms(const RequestOptions* opts);
uint64_t request_options_max_body_bytes(const RequestOptions* opts);
int32_t request_options_stream_timeout_ms(const RequestOptions* opts);

// All fields zero, bounded header and trailer lists, timings -1 and counts 0.
void response_init(Response* resp);
// Frees everything the response owns and zeroes it; a zeroed record and a second call are fine.
void response_free(Response* resp);

}  // namespace mv
