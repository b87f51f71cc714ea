// Proxies: choosing one (an explicit proxy URL, or the usual environment variables with a
// no_proxy exemption list), and the absolute-form target and Basic Proxy-Authorization of
// plain-HTTP requests sent through an HTTP proxy. The CONNECT tunnel that carries HTTPS through an
// HTTP proxy speaks HTTP/1.1 and is http1/connect_tunnel.h; SOCKS5 proxies are net/socks5.h.
// An https:// proxy is reached over TLS (the engine's part); the others over plain TCP.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/deadline.h"
#include "core/error.h"
#include "net/byte_stream.h"
#include "net/url.h"

namespace mv {

// A proxy decision for one request step. All strings are owned (counting allocator); a zeroed
// record means no proxy.
struct ProxyConfig {
  int32_t in_use;   // 1 when a proxy is to be used
  char* scheme;     // "http", "https" (TLS to the proxy), "socks5" or "socks5h"
  char* host;       // lower case; an IPv6 literal without brackets
  uint16_t port;    // 80 when the proxy URL gives none
  char* user;       // percent-decoded user name, or null when the URL has no user information
  char* password;   // percent-decoded; "" for a user without a colon; null without a user
  char* source;     // "explicit", or the name of the environment variable the proxy came from
};

// Returns the value of the environment variable name, or null when it is unset. The text must
// stay valid until the next call.
using EnvGetFn = const char* (*)(void* user_data, const char* name);

// Where proxy_select reads environment variables from. Borrowed; owns nothing.
struct EnvLookup {
  EnvGetFn get;
  void* user_data;
};

// A lookup that reads the process environment with getenv. The perform loop passes it when the
// request options carry no lookup of their own. Never null; the record is static.
const EnvLookup* env_lookup_default();

// Chooses the proxy for a request to target, zeroing *out first.
// proxy_set non-zero: the caller decided; a null or empty text means no proxy, any other text is
// parsed with proxy_parse_url (source "explicit") and the environment is not consulted.
// Otherwise the variables are read through env (null env or null get: no proxy) at each call:
// https_proxy then HTTPS_PROXY for an https target, http_proxy only for an http target (an
// upper-case HTTP_PROXY may be set by a web server for a CGI request and is never trusted), then
// all_proxy and ALL_PROXY. Unset and empty variables do not count. A proxy found is dropped when
// no_proxy (or NO_PROXY when no_proxy is unset or empty) exempts the target; otherwise source
// names the variable. 0 with or without a proxy; mv_proxy_error (no message for a target without
// scheme or host), or the failures of proxy_parse_url. On failure *out holds nothing.
ErrorCode proxy_select(ProxyConfig* out, const ParsedUrl* target, const EnvLookup* env,
                       const char* text, int32_t proxy_set, ErrorInfo* err);

// Parses a proxy URL into *out (zeroed first). "http://" is assumed when the text has no "://".
// The port defaults to 80 (443 for https://, 1080 for socks5:// and socks5h://); a path and query
// are ignored. User information (up to the last "@" of
// the authority) is split at its first ":" and percent-decoded; it never appears in a message.
// A null or empty text: 0 and no proxy. Failures, phase "connect" unless noted:
// mv_proxy_error "proxy URL is not usable", "only http://, https://, socks5:// and socks5h:// proxies are supported, not %s://",
// "proxy credentials contain a malformed percent-escape"; mv_memory_error "out of memory"
// (phase "none"). On failure *out holds nothing.
ErrorCode proxy_parse_url(ProxyConfig* out, const char* text, ErrorInfo* err);

// True when the no_proxy list exempts host (as stored in a ParsedUrl: lower case, IPv6 without
// brackets) on port. Entries are separated by commas with blanks around them ignored: "*" exempts
// every host; "name" exempts name and its subdomains (one leading and one trailing "." ignored);
// "name:port" and "[v6]:port" only that port; an IP literal only itself; "address/bits" (CIDR,
// "10.0.0.0/8", "::1/128", "[fd00::]/8") every address host in that range, on every port (a name
// is not resolved to be matched). ASCII case is ignored. Null or empty list or host: false.
bool no_proxy_match(const char* list, const char* host, uint16_t port);

// Decodes %XX escapes (either case) in place and NUL-terminates the result; an escaped zero byte
// therefore ends the text. The decoded length, or -1 for a "%" not followed by two hexadecimal
// digits (the text is then left partly decoded). -1 for a null text.
int64_t percent_decode(char* text);

// Appends the standard base64 of the bytes (RFC 4648 section 4, "=" padding, no line breaks).
// False when the append fails; out is then as it was.
bool base64_encode(const uint8_t* bytes, uint64_t len, ByteBuffer* out);

// Appends "Basic " and the base64 of user ":" password (RFC 7617 section 2) to out. False without
// a user, for credentials over 4096 bytes, or when an append fails; out is then as it was.
bool proxy_basic_credentials(const ProxyConfig* cfg, ByteBuffer* out);

// Appends the absolute-form target of url (RFC 9112 section 3.2.2): scheme, "://", the host
// (bracketed when it holds ":"), ":" and the port only when the URL wrote one, then the target.
// False when an append fails; out is then as it was.
bool proxy_absolute_target(const ParsedUrl* url, ByteBuffer* out);

// The Basic credentials text (user ":" password) is at most this long.
constexpr uint64_t kProxyCredentialsLimitBytes = 4096;

// Frees the strings (credentials are wiped first) and zeroes the record. Null is accepted.
void proxy_config_free(ProxyConfig* cfg);

}  // namespace mv
