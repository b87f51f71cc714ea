#include "http1/connect_tunnel.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "http1/response_head.h"

namespace mv {

namespace {

ErrorCode fail_memory(ErrorInfo* err) {
  error_set(err, mv_memory_error, Phase::none, "out of memory");
  return mv_memory_error;
}

// proxy_connect_response with the length of an earlier incomplete attempt, so that a reply
// arriving in small pieces is not searched from its start each time.
ErrorCode judge_reply(const uint8_t* bytes, uint64_t len, uint64_t prev_len, uint64_t* out_len,
                      int32_t* out_status, ErrorInfo* err) {
  *out_len = 0;
  *out_status = 0;
  if (bytes == nullptr || len == 0) return mv_wouldblock;
  ResponseHead head;
  response_head_init(&head);
  uint64_t head_len = 0;
  ErrorCode rc = parse_response_head(&head, bytes, len, prev_len, &head_len, err);
  int32_t status = head.status;
  response_head_free(&head);
  if (rc != mv_ok) return rc;
  *out_len = head_len;
  *out_status = status;
  if (status >= 200 && status <= 299) return mv_ok;
  if (status == 407) {
    error_set(err, mv_proxy_auth_error, Phase::connect, "proxy requires authentication (407)");
    return mv_proxy_auth_error;
  }
  error_set(err, mv_proxy_error, Phase::connect, "proxy refused CONNECT with status %d", status);
  return mv_proxy_error;
}

// Room for the CONNECT request, so the buffer holding the credentials never moves (and leaves
// an unwiped copy behind).
uint64_t connect_request_bound(const ProxyConfig* cfg) {
  uint64_t n = 2 * kProxyAuthorityBytes + 128;
  if (cfg != nullptr && cfg->user != nullptr) {
    uint64_t creds = std::strlen(cfg->user) + 1 + (cfg->password ? std::strlen(cfg->password) : 0);
    if (creds <= kProxyCredentialsLimitBytes) n += (creds + 2) / 3 * 4 + 32;
  }
  return n;
}

}  // namespace

ErrorCode proxy_connect_request(const ProxyConfig* cfg, const ParsedUrl* target, ByteBuffer* out,
                                ErrorInfo* err) {
  if (target == nullptr || target->host == nullptr || out == nullptr) return mv_proxy_error;
  // RFC 9110 section 9.3.6: the CONNECT target is host and port, always with the port.
  char authority[kProxyAuthorityBytes];
  const char* fmt = std::strchr(target->host, ':') != nullptr ? "[%s]:%u" : "%s:%u";
  int n = std::snprintf(authority, sizeof authority, fmt, target->host,
                        static_cast<unsigned>(target->port));
  if (n < 0 || static_cast<uint64_t>(n) >= sizeof authority) {
    error_set(err, mv_proxy_error, Phase::connect, "proxy target is too long");
    return mv_proxy_error;
  }
  uint64_t mark = out->length;
  bool ok = buffer_append_str(out, "CONNECT ") && buffer_append_str(out, authority) &&
            buffer_append_str(out, " HTTP/1.1\r\nHost: ") && buffer_append_str(out, authority) &&
            buffer_append_str(out, "\r\n");
  if (ok && cfg != nullptr && cfg->user != nullptr) {
    ok = buffer_append_str(out, "Proxy-Authorization: ") && proxy_basic_credentials(cfg, out) &&
         buffer_append_str(out, "\r\n");
  }
  ok = ok && buffer_append_str(out, "Proxy-Connection: keep-alive\r\n\r\n");
  if (!ok) {
    out->length = mark;
    return fail_memory(err);
  }
  return mv_ok;
}

ErrorCode proxy_connect_response(const uint8_t* bytes, uint64_t len, uint64_t* out_len,
                                 int32_t* out_status, ErrorInfo* err) {
  uint64_t head_len = 0;
  int32_t status = 0;
  ErrorCode rc = judge_reply(bytes, len, 0, &head_len, &status, err);
  if (out_len != nullptr) *out_len = head_len;
  if (out_status != nullptr) *out_status = status;
  return rc;
}

ErrorCode proxy_tunnel_exchange(ByteStream* stream, const ProxyConfig* cfg,
                                const ParsedUrl* target, Deadline deadline, ErrorInfo* err) {
  ErrorInfo scratch;
  error_clear(&scratch);
  ErrorInfo* e = err != nullptr ? err : &scratch;
  ByteBuffer request{};
  ByteBuffer reply{};
  uint64_t prev_view = 0;
  ErrorCode rc = mv_ok;

  if (!buffer_init(&request, kProxyConnectRequestInitialBytes, 0) ||
      !buffer_reserve(&request, connect_request_bound(cfg))) {
    rc = fail_memory(e);
    goto done;
  }
  rc = proxy_connect_request(cfg, target, &request, e);
  if (rc != mv_ok) goto done;
  if (!stream_write_all(stream, request.data, request.length, deadline, e)) {
    rc = e->code != 0 ? static_cast<ErrorCode>(e->code) : mv_io_error;
    goto done;
  }

  if (!buffer_init(&reply, kProxyReplyInitialBytes, kProxyReplyLimitBytes)) {
    rc = fail_memory(e);
    goto done;
  }
  for (;;) {
    uint64_t view = reply.length < kProxyReplyHeadLimitBytes ? reply.length
                                                             : kProxyReplyHeadLimitBytes;
    uint64_t head_len = 0;
    int32_t status = 0;
    rc = judge_reply(reply.data, view, prev_view, &head_len, &status, e);
    if (rc == mv_ok) {
      // The tunnel must stay silent until the client starts TLS; bytes here would be taken for
      // the server's handshake.
      if (reply.length > head_len) {
        error_set(e, mv_proxy_error, Phase::connect,
                  "proxy sent %" PRIu64 " unexpected bytes after CONNECT", reply.length - head_len);
        rc = mv_proxy_error;
      }
      break;
    }
    if (rc != mv_wouldblock) break;
    if (reply.length >= kProxyReplyHeadLimitBytes) {
      error_set(e, mv_proxy_error, Phase::connect,
                "the proxy's CONNECT response head exceeds the %" PRIu64 " KiB limit",
                kProxyReplyHeadLimitBytes / 1024);
      rc = mv_proxy_error;
      break;
    }
    prev_view = view;
    // Below the head limit, one more piece always fits under the buffer's limit.
    uint64_t need = 0;
    if (!safe_add(reply.length, kProxyReplyReadBytes, &need) || !buffer_reserve(&reply, need)) {
      rc = fail_memory(e);
      break;
    }
    int64_t n = stream_read(stream, reply.data + reply.length, kProxyReplyReadBytes, deadline, e);
    if (n < 0) {
      rc = e->code != 0 ? static_cast<ErrorCode>(e->code) : mv_io_error;
      break;
    }
    if (n == 0) {
      error_set(e, mv_proxy_error, Phase::connect, "proxy closed the connection during CONNECT");
      rc = mv_proxy_error;
      break;
    }
    reply.length += static_cast<uint64_t>(n);
  }

done:
  buffer_free_wiped(&request);
  buffer_free(&reply);
  return rc;
}

}  // namespace mv
