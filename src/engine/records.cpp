#include "engine/records.h"

#include <cstring>

#include "core/alloc.h"
#include "engine/response_stream.h"

namespace mv {

void request_options_init(RequestOptions* opts) {
  if (opts == nullptr) return;
  std::memset(opts, 0, sizeof *opts);
  opts->connect_timeout_ms = kDefaultConnectTimeoutMs;
  opts->idle_timeout_ms = kDefaultIdleTimeoutMs;
  opts->max_redirects = kDefaultMaxRedirects;
  opts->verify = 1;
  opts->max_body_bytes = kDefaultMaxBodyBytes;
  opts->http_version = HttpVersion::automatic;
}

int32_t request_options_timeout_ms(const RequestOptions* opts) {
  if (opts == nullptr || opts->timeout_ms <= 0) return -1;
  return opts->timeout_ms;
}

int32_t request_options_connect_timeout_ms(const RequestOptions* opts) {
  if (opts == nullptr || opts->connect_timeout_ms == 0) return kDefaultConnectTimeoutMs;
  return opts->connect_timeout_ms < 0 ? -1 : opts->connect_timeout_ms;
}

int32_t request_options_idle_timeout_ms(const RequestOptions* opts) {
  if (opts == nullptr || opts->idle_timeout_ms == 0) return kDefaultIdleTimeoutMs;
  return opts->idle_timeout_ms < 0 ? -1 : opts->idle_timeout_ms;
}

uint64_t request_options_max_body_bytes(const RequestOptions* opts) {
  if (opts == nullptr || opts->max_body_bytes == 0) return kDefaultMaxBodyBytes;
  return opts->max_body_bytes;
}

int32_t request_options_stream_timeout_ms(const RequestOptions* opts) {
  if (opts != nullptr && opts->stream_timeout_ms > 0) return opts->stream_timeout_ms;
  return -1;
}

RequestHeadCaller request_head_caller_of(const RequestOptions* opts, const Request* request) {
  RequestHeadCaller caller{};
  if (request != nullptr) {
    caller.header_names = request->header_names;
    caller.header_values = request->header_values;
    caller.header_count = request->header_count;
  }
  if (opts != nullptr) {
    caller.secret_names = opts->secret_names;
    caller.user_agent = opts->user_agent;
    caller.no_decode = opts->no_decode;
    // Without a pool nothing keeps the connection, so the server may close it at once.
    caller.keep_alive = opts->pool != nullptr ? 1 : 0;
  }
  return caller;
}

TlsRequest tls_request_of(const RequestOptions* opts) {
  TlsRequest request{};
  request.tls = opts->tls;
  request.verify = opts->verify;
  request.ca_file = opts->ca_file;
  request.offer_h2 = opts->http_version == HttpVersion::off ? 0 : 1;
  return request;
}

void response_init(Response* resp) {
  if (resp == nullptr) return;
  std::memset(resp, 0, sizeof *resp);
  header_list_init_bounded(&resp->headers);
  header_list_init_bounded(&resp->trailers);
  timings_init(&resp->timings, 0);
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
