// CookieJar: the cookies a session has been given, stored and sent by the rules of RFC 6265 (with
// the "Secure only from secure origins" and __Secure- / __Host- prefix rules of its revision).
// Every operation takes the current time in seconds since 1970 so that expiry is testable.
// Requests running beside each other (fibers on one thread) share one jar; no operation yields.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "http/header_list.h"
#include "net/url.h"

namespace mv {

// RFC 6265 section 6.1 asks for at least these; more than a server may set is dropped.
constexpr uint64_t kCookieMaxBytes = 4096;        // name and value together
constexpr uint64_t kCookieAttributeMaxBytes = 1024;
constexpr uint64_t kCookiesPerDomain = 50;
constexpr uint64_t kCookiesTotal = 3000;

struct Cookie {
  char* name;    // all four point into one owned block
  char* value;
  char* domain;  // lower case, no leading dot
  char* path;
  int64_t expires;   // seconds since 1970; meaningful only when persistent
  int64_t created;   // seconds since 1970
  uint64_t order;    // creation order within the jar, for the send order of equal paths
  uint64_t last_used;  // the jar's use counter when last sent or stored, for eviction
  int32_t persistent;  // 0: a session cookie, gone with the jar
  int32_t host_only;   // sent to the host domain names exactly, never to its subdomains
  int32_t secure;
  int32_t http_only;
};

struct CookieJar {
  Cookie* cookies;
  uint64_t count;
  uint64_t capacity;
  uint64_t next_order;
  uint64_t use_counter;
  uint64_t changes;  // bumped whenever the stored set changes (not when cookies are only sent)
};

// Why a Set-Cookie value was not stored (or that it was).
enum class CookieVerdict {
  stored,
  deleted,        // it expired an existing cookie (or itself, when there was none)
  malformed,      // no name=value pair, an empty name, control bytes
  too_large,      // name and value past kCookieMaxBytes
  foreign_domain, // its Domain does not domain-match the request host
  public_suffix,  // its Domain is a public suffix
  insecure,       // Secure (or a __Secure-/__Host- name) from http, or it would shadow a
                  // Secure cookie from http
  bad_prefix,     // a __Secure- or __Host- name without what the prefix requires
};

void cookie_jar_init(CookieJar* jar);
// Frees every cookie and zeroes the jar; null and a second call are fine.
void cookie_jar_free(CookieJar* jar);

// Stores one Set-Cookie value received from url (RFC 6265 section 5.2 and 5.3). mv_ok with
// *out_verdict saying what became of it, or mv_memory_error with the jar unchanged.
ErrorCode cookie_jar_set(CookieJar* jar, const ParsedUrl* url, const char* set_cookie,
                         int64_t now, CookieVerdict* out_verdict);
// Every Set-Cookie field of a response from url, in order. mv_ok or mv_memory_error.
ErrorCode cookie_jar_store_response(CookieJar* jar, const ParsedUrl* url,
                                    const HeaderList* headers, int64_t now);

// Appends the Cookie value for a request to url ("a=1; b=2", RFC 6265 section 5.4: longer paths
// first, then the earlier created) to out and counts the cookies in *out_count; appends nothing
// when none match. False when out could not grow. Expired cookies are dropped on the way.
bool cookie_jar_header(CookieJar* jar, const ParsedUrl* url, int64_t now, ByteBuffer* out,
                       uint64_t* out_count);

// Adds a cookie as it is (from a saved file): the same replacement and limits as a Set-Cookie,
// none of its checks. An expired one only replaces. mv_ok or mv_memory_error.
ErrorCode cookie_jar_put(CookieJar* jar, const Cookie* cookie, int64_t now);

// Drops the cookies expired at now.
void cookie_jar_purge(CookieJar* jar, int64_t now);

// The RFC 6265 section 5.1.1 date parser for Expires: true with *out (seconds since 1970) when
// text holds a valid cookie-date.
bool cookie_date_parse(const char* text, uint64_t len, int64_t* out);

}  // namespace mv
