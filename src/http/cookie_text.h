// The Netscape cookies.txt format that curl and browsers' export tools read and write: one cookie
// a line, seven fields separated by tabs (domain, include-subdomains, path, secure, expiry,
// name, value). A domain written with a leading dot, or include-subdomains TRUE, is a domain
// cookie; "#HttpOnly_" before the domain marks HttpOnly; expiry 0 is a session cookie; other
// lines starting with "#", and blank lines, are comments.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "http/cookie_jar.h"

namespace mv {

// Appends the jar's unexpired cookies, after a header comment, to out. False when out could not
// grow.
bool cookie_text_write(const CookieJar* jar, int64_t now, ByteBuffer* out);

// Adds the cookies of text [text, text + len) to the jar; lines that are not cookies (too few
// fields, a field that does not parse, control bytes, a name and value past kCookieMaxBytes) are
// skipped and counted in *out_skipped, expired cookies left out. mv_ok or mv_memory_error.
ErrorCode cookie_text_read(CookieJar* jar, const char* text, uint64_t len, int64_t now,
                           uint64_t* out_skipped);

}  // namespace mv
