// The CONNECT tunnel through an HTTP proxy (RFC 9110 section 9.3.6): the request, the judgement
// of the proxy's reply, and the exchange that leaves the stream ready for TLS to the target.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/deadline.h"
#include "core/error.h"
#include "http1/response_head.h"
#include "net/byte_stream.h"
#include "net/proxy.h"
#include "net/url.h"

namespace mv {

// Longest CONNECT authority ("host:port", IPv6 hosts bracketed) is kProxyAuthorityBytes - 1.
constexpr uint64_t kProxyAuthorityBytes = 300;

// Appends the CONNECT request for target to out: the authority-form target (always with the
// port) in the request line and the Host field, Proxy-Authorization when cfg has a user (cfg may
// be null: no credentials), and "Proxy-Connection: keep-alive". 0; mv_proxy_error "proxy target
// is too long" (phase "connect") for an authority of 300 characters or more; mv_memory_error
// "out of memory" (phase "none") when an append fails, with out then as it was.
ErrorCode proxy_connect_request(const ProxyConfig* cfg, const ParsedUrl* target, ByteBuffer* out,
                                ErrorInfo* err);

// Judges the proxy's reply to CONNECT in the first len bytes. *out_len is the length of the reply
// head and *out_status its status once a head was parsed (both 0 before). 0 for a 2xx status;
// mv_wouldblock while the head is incomplete; the failures of parse_response_head (for instance
// mv_http_parse_error "malformed response head", phase "read"); mv_proxy_auth_error "proxy
// requires authentication (407)"; mv_proxy_error "proxy refused CONNECT with status %d" (both
// phase "connect"). The reply's header fields are not kept.
ErrorCode proxy_connect_response(const uint8_t* bytes, uint64_t len, uint64_t* out_len,
                                 int32_t* out_status, ErrorInfo* err);

// Sizes of the tunnel exchange.
constexpr uint64_t kProxyConnectRequestInitialBytes = 256;
constexpr uint64_t kProxyReplyInitialBytes = 1024;
// A proxy's reply head has the limits of any response head.
constexpr uint64_t kProxyReplyHeadLimitBytes = kResponseHeadLimitBytes;
constexpr uint64_t kProxyReplyReadBytes = 16384;
constexpr uint64_t kProxyReplyLimitBytes = kProxyReplyHeadLimitBytes + kProxyReplyReadBytes;

// Opens a tunnel to target through the proxy at the other end of stream (already connected to
// cfg's host and port): sends the CONNECT request, then reads the reply in pieces of at most
// 16384 bytes under deadline. 0 when the proxy answered 2xx and sent nothing after its head, so
// that TLS can start on the same stream. Otherwise the code with its message: the codes of
// proxy_connect_request and proxy_connect_response, the stream's own failures (mv_io_error,
// without a message, when the stream recorded none), mv_memory_error, and mv_proxy_error (phase
// "connect") "the proxy's CONNECT response head exceeds the 256 KiB limit", "proxy closed the
// connection during CONNECT" or "proxy sent %lu unexpected bytes after CONNECT". The stream is
// never closed here; after a failure the caller closes and destroys it.
ErrorCode proxy_tunnel_exchange(ByteStream* stream, const ProxyConfig* cfg,
                                const ParsedUrl* target, Deadline deadline, ErrorInfo* err);

}  // namespace mv
