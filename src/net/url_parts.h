// URLs taken apart and put together: the written parts of a URL that url_parse accepts, percent
// encoding and decoding by the rules of each part (RFC 3986 sections 2 and 3), and a URL written
// from its parts and checked by url_parse, so that what is built is what a request would use.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "net/url.h"

namespace mv {

struct UrlParts {
  ParsedUrl url;      // as url_parse fills it
  char* path;         // as written, escapes kept; "/" when the URL has none
  char* query;        // as written, without the "?"; null when the URL has none
  char* fragment;     // as written, without the "#"; null when the URL has none
  uint64_t path_end;  // offset in the text where the path ends: its first "?" or "#", or its end
};

// Parses [start, end) as url_parse does and splits out the path, the query and the fragment. The
// URLs accepted are those a request accepts: url_parse's, with a host name of at most 253
// characters (url_check_authority); credentials are accepted, for taking apart. 0, mv_memory_error
// or mv_url_error with err's message saying why (see url_parse_explained); the record is zeroed on
// failure.
ErrorCode url_parts_parse(UrlParts* out, const char* start, const char* end, ErrorInfo* err);
// Releases the strings and zeroes the record; null is accepted.
void url_parts_free(UrlParts* parts);

// What a part may keep unencoded. Every byte outside its set is written as %XX (upper case).
enum class UrlPart : int32_t {
  // Data in a query or form item or in a path segment: only the unreserved characters (section
  // 2.3) are kept, so every delimiter and "%" survive as data.
  data = 0,
  // A user name or password: unreserved and sub-delims; ":" and "@" are encoded.
  userinfo = 1,
  // A path as written: pchar and "/" are kept, and so are escapes already in it ("%2F" stays);
  // a "%" that does not begin an escape is encoded.
  path = 2,
  // A fragment as written: as a path, and "?" too.
  fragment = 3,
  // A query name or value taken from a parsed URL: what a query allows except the characters
  // that carry meaning inside one ("&", "=", "+") and "%"; "," and ":" stay as written.
  query_item = 4,
};

// Appends the len bytes encoded for part. False when out of memory or past the buffer's limit.
bool url_encode_append(ByteBuffer* out, UrlPart part, const char* bytes, uint64_t len);
// Appends the len bytes with each %XX decoded; a "%" that begins no escape stays as it is, and
// "+" becomes a space when plus_is_space (as query strings are read by nearly every server).
bool url_decode_append(ByteBuffer* out, const char* bytes, uint64_t len, bool plus_is_space);

// Appends "/" and one path segment encoded as data, without a second "/" when out already ends
// with one. mv_url_error for an empty segment, and for "." and ".." (their escapes "%2E" read as
// the same dot segments to many servers): a segment must never move the path up or stay in
// place. mv_memory_error when out of memory.
ErrorCode url_segment_append(ByteBuffer* out, const char* segment, uint64_t len);

// A piece of text that may be absent (data null).
struct UrlText {
  const char* data;
  uint64_t len;
};

// The parts url_build writes; what is absent is left out. Text is UTF-8 or bytes, taken as data
// except the path and the fragment, which are taken as written (only what the part cannot hold
// is encoded).
struct UrlBuildInput {
  UrlText scheme;              // required: "http" or "https", any case
  UrlText user;                // decoded; a password without a user writes an empty user
  UrlText password;            // decoded
  UrlText host;                // a name, an IPv4 address or an IPv6 address (without brackets)
  int32_t port;                // 1 to 65535, or 0 for none
  UrlText path;                // "/" when absent or empty; a leading "/" is added when missing
  const UrlText* query_names;  // decoded names and values, query_count of each
  const UrlText* query_values;
  uint64_t query_count;  // 0 writes no "?"
  UrlText fragment;
};

// Writes the URL into out (initialised by the caller) and checks it as url_parts_parse does: the
// host and port it names must be the ones given. 0, mv_memory_error, or mv_url_error with err's
// message naming the part at fault.
ErrorCode url_build(const UrlBuildInput* in, ByteBuffer* out, ErrorInfo* err);

}  // namespace mv
