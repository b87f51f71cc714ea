// The client side of a SOCKS5 proxy (RFC 1928), with username/password authentication (RFC
// 1929): asks the proxy, over a connected stream, to connect on to a host and port. The proxy
// resolves names, for socks5:// and socks5h:// alike, so that no name of the request is looked
// up on this machine; an address host is sent as an address.
#pragma once

#include <cstdint>

#include "core/deadline.h"
#include "core/error.h"
#include "net/byte_stream.h"
#include "net/proxy.h"

namespace mv {

// The longest name SOCKS5 can carry (one length byte), and credential parts (RFC 1929).
constexpr uint64_t kSocksNameBytes = 255;

// True for a proxy record whose scheme is socks5 or socks5h.
bool proxy_is_socks(const ProxyConfig* proxy);

// Runs the greeting, the authentication the proxy chooses (none, or username/password when the
// proxy record has a user) and the CONNECT to host:port over stream, every wait bounded by
// deadline. On success the stream carries bytes to and from the target. Failures, phase
// "connect": mv_proxy_error ("the SOCKS5 proxy refused the connection to <host>:<port>: <reason>",
// "the SOCKS5 proxy accepts none of the offered authentication methods", a reply that breaks the
// protocol, a name or credentials too long to send), mv_proxy_auth_error ("the SOCKS5 proxy
// refused the username and password", "the SOCKS5 proxy requires a username and password"), and
// the stream's own timeout, cancellation and I/O failures. Credentials never appear in a message.
ErrorCode socks5_connect(ByteStream* stream, const ProxyConfig* proxy, const char* host,
                         uint16_t port, Deadline deadline, ErrorInfo* err);

}  // namespace mv
