// CookieStore: a cookie jar and the cookies.txt file it is kept in, if any. The file is read once
// when the store is made and written again, whole and atomically, after every request that
// changed the jar.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "http/cookie_jar.h"

namespace mv {

// The largest cookies.txt read: a full jar is well under 16 MiB.
constexpr uint64_t kCookieFileMaxBytes = UINT64_C(16777216);

struct CookieStore {
  CookieJar jar;
  char* path;             // owned, native encoding; null: the jar lives in memory only
  uint64_t saved_changes; // jar.changes when the file was last written or read
};

// A new store in *out, the cookies of path (null: none) read into it when the file exists.
// mv_io_error "cannot read the cookie file <path>" for a file that exists but cannot be read or
// is larger than kCookieFileMaxBytes, mv_memory_error; *out is null on failure. Lines that are
// not cookies are skipped, counted in *out_skipped (may be null).
ErrorCode cookie_store_open(CookieStore** out, const char* path, int64_t now,
                            uint64_t* out_skipped, ErrorInfo* err);
// Frees the store and its jar; null is accepted.
void cookie_store_free(CookieStore* store);

// Writes the jar to the store's file when it changed since the last write: to a new owner-only
// temporary file beside it, made durable, then moved onto the path in one step, so that a crash
// never leaves a partial file. mv_ok also without a path; mv_io_error "cannot save the cookie file
// <path>" or mv_memory_error.
ErrorCode cookie_store_save(CookieStore* store, int64_t now, ErrorInfo* err);

// Seconds since 1970 by the wall clock: the time cookies expire by.
int64_t cookie_store_now();

}  // namespace mv
