/*
 * Fills request options with defaults, reads them back with fallbacks, and sets up and tears down
 * responses. Each init zeroes the whole record and then writes the fields whose starting value is
 * not zero. The getters apply the time and size defaults again on reading, so they also accept a
 * null or merely zeroed record.
 */
#include "engine/records.h"

#include <cstring>

#include "core/alloc.h"
#include "engine/response_stream.h"

namespace mv {

void request_options_init(RequestOptions* opts) {
  if (opts == nullptr) return;
  // max_redirects and verify have no fallback getter here, so a record that was only zeroed would
  // keep both at 0.
  std::memset(opts, 0, sizeof *opts);
  opts->timeout_ms = kDefaultTimeoutMs;
  opts->max_redirects = kDefaultMaxRedirects;
  opts->verify = 1;
  opts->max_body_bytes = kDefaultMaxBodyBytes;
  opts->http_version = HttpVersion::automatic;
}

int32_t request_options_timeout_ms(const RequestOptions* opts) {
  if (opts == nullptr || opts->timeout_ms <= 0) return kDefaultTimeoutMs;
  return opts->timeout_ms;
}

uint64_t request_options_max_body_bytes(const RequestOptions* opts) {
  if (opts == nullptr || opts->max_body_bytes == 0) return kDefaultMaxBodyBytes;
  return opts->max_body_bytes;
}

int32_t request_options_stream_timeout_ms(const RequestOptions* opts) {
  // With stream_timeout_ms 0 and timeout_ms 5000 the result is 5000; with both 0 it is 30000.
  if (opts != nullptr && opts->stream_timeout_ms > 0) return opts->stream_timeout_ms;
  return request_options_timeout_ms(opts);
}

// Overwrites without freeing: a filled response must go through response_free first, or its
// pointers are lost.
void response_init(Response* resp) {
  if (resp == nullptr) return;
  std::memset(resp, 0, sizeof *resp);
  header_list_init_bounded(&resp->headers);
  header_list_init_bounded(&resp->trailers);
  Timings& t = resp->timings;
  t.dns_ms = t.connect_ms = t.tls_ms = t.request_write_ms = -1;
  t.ttfb_ms = t.response_read_ms = t.total_ms = -1;
}

void response_free(Response* resp) {
  if (resp == nullptr) return;
  // A stream still here was never handed to the host; it owns a connection.
  response_stream_destroy(resp->stream);
  header_list_free(&resp->headers);
  header_list_free(&resp->trailers);
  buffer_free(&resp->body);
  counted_free(resp->url);
  counted_free(resp->method);
  counted_free(resp->tls_version);
  counted_free(resp->tls_cipher);
  counted_free(resp->remote_ip);
  counted_free(resp->trust_backend);
  std::memset(resp, 0, sizeof *resp);
}

}  // namespace mv
