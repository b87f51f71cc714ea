// Whether a host text names a numeric address, as certificate checks, SNI and no_proxy need to
// know: an address is matched against IP address entries, never sent as a server name, and never
// matched as a domain suffix.
#pragma once

#include <cstdint>

namespace mv {

// Host texts longer than this (after brackets are removed) are always names.
constexpr uint64_t kHostAddressMaxBytes = 63;

// When host (a name, an IPv4 literal, or an IPv6 literal with or without brackets) is a numeric
// address, stores its 4 or 16 network-order bytes in out and their count in *out_len and returns
// true; false for names. SNI is sent only when this is false (RFC 6066 section 3 forbids literal
// addresses in server_name).
bool host_ip_bytes(const char* host, uint8_t out[16], uint64_t* out_len);
// host_ip_bytes' answer for len bytes that need not be NUL-terminated: the one test of "is this
// host an address" that SNI, certificate checks and no_proxy all share.
bool host_is_ip_literal(const char* bytes, uint64_t len);

}  // namespace mv
