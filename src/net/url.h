// URLs and origins: absolute http and https URLs parsed into the one form the library uses for a
// destination, relative references resolved (RFC 3986 section 5.2), origins compared and written.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace mv {

struct ParsedUrl {
  char* scheme;    // "http" or "https"
  char* host;      // lower case; an IPv6 literal without brackets; one trailing "." removed
  char* target;    // "/" path, then "?" query when the URL has one; escapes as written
  char* userinfo;  // as written, or null when the URL has none
  uint16_t port;   // written, or the scheme's default
  int32_t is_https;
  int32_t port_explicit;  // 1 when the URL wrote a non-empty port
};

// Parses [start, end). 0, mv_memory_error or mv_url_error; the record is zeroed on failure.
ErrorCode url_parse(ParsedUrl* out, const char* start, const char* end);
// url_parse that also says, in err's message, what makes a refused URL unusable ("its port is
// not a number from 1 to 65535"); a clause that follows "not a usable URL: ". Nothing is set on
// success.
ErrorCode url_parse_explained(ParsedUrl* out, const char* start, const char* end, ErrorInfo* err);
// Removes the byte position from such a clause ("it has a space at byte 11" becomes "it has a
// space"), for messages that show the URL with a secret redacted.
void url_reason_drop_position(char* reason);
// Resolves the reference [start, end) against base (strict RFC 3986 resolution).
ErrorCode url_resolve(ParsedUrl* out, const ParsedUrl* base, const char* start, const char* end);
// Releases the strings and zeroes the record; null is accepted.
void url_free(ParsedUrl* url);
// 443 for "https", 80 for "http" (ASCII case ignored), else 0.
uint16_t url_default_port(const char* scheme);
// True when scheme, host and effective port agree.
bool url_same_origin(const ParsedUrl* a, const ParsedUrl* b);
// Writes "scheme://host[:port]" (an IPv6 host in brackets, the port only when it is not the
// default); true when it fit.
bool url_origin_string(const ParsedUrl* url, char* buf, uint64_t size);
// Owned "METHOD origin target", or null.
char* url_request_key(const char* method, const ParsedUrl* url);
// Refuses credentials in a URL and host names past 253 bytes, with a message, phase "none".
ErrorCode url_check_authority(const char* host, const char* userinfo, ErrorInfo* err);

}  // namespace mv
