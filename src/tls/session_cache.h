// The sessions kept for resuming TLS: a bounded cache of what servers issued (TLS 1.3 tickets,
// TLS 1.2 session IDs and tickets), each filed under the key bytes of the connection that
// received it, so that a later connect offers it only when its own key bytes are the same. The
// caller chooses the key (the pool files sessions under its connection key, so a session is only
// ever offered where a pooled connection could have been reused). The cache is counted memory and
// has no lock: one thread uses it at a time, as it does the pool that owns it. It is shared by
// reference: the owner and every TLS stream that may still receive a session hold one, so a
// ticket that arrives late never lands in freed memory.
#pragma once

#include <cstdint>

namespace mv {

// A session saved by the backend (OpenSSL: an SSL_SESSION); opaque here.
struct TlsSavedSession;
struct TlsSessionCache;

// Sessions kept per key: a server issues two TLS 1.3 tickets per handshake by default, and a few
// more cover a burst of parallel connects.
constexpr uint64_t kTlsSessionsPerKey = 4;
// Sessions kept in all; the oldest goes first.
constexpr uint64_t kTlsSessionCacheEntries = 64;

// An empty cache holding one reference (the caller's); null when memory runs out.
TlsSessionCache* tls_session_cache_create();
void tls_session_cache_retain(TlsSessionCache* cache);
// Drops a reference; the last one frees every session and the cache. Null is accepted.
void tls_session_cache_release(TlsSessionCache* cache);
// Frees every session and starts a new generation: sessions that connections set up before this
// call receive later are refused (put returns false). Null is accepted.
void tls_session_cache_clear(TlsSessionCache* cache);
// Sessions kept now; 0 for null.
uint64_t tls_session_cache_count(const TlsSessionCache* cache);
// The generation a connect records when it starts, for put.
uint64_t tls_session_cache_generation(const TlsSessionCache* cache);

// Files session under the key_len bytes of key, newest first, for a connection set up in
// generation; single_use says that it must be offered once only (a TLS 1.3 ticket, RFC 8446
// appendix C.4). The oldest session of that key, and then the oldest of all, make room. Takes
// ownership in every case: a refused session (an old generation, memory running out, a null
// cache) is freed, and the result is false.
bool tls_session_cache_put(TlsSessionCache* cache, const uint8_t* key, uint64_t key_len,
                           uint64_t generation, TlsSavedSession* session, bool single_use);
// The newest session filed under exactly these key bytes that the backend still finds usable
// (tls_saved_session_usable; unusable ones met on the way are freed), owned by the caller, or
// null. A single-use session leaves the cache; another stays and the caller gets its own
// reference.
TlsSavedSession* tls_session_cache_take(TlsSessionCache* cache, const uint8_t* key,
                                        uint64_t key_len);

// What each backend defines for its saved sessions. A backend that never saves one (Schannel)
// defines them too, so the cache builds everywhere.
void tls_saved_session_free(TlsSavedSession* session);  // null is accepted
// Another reference to the same session (the cache keeps its own); null when that fails.
TlsSavedSession* tls_saved_session_share(TlsSavedSession* session);
// Whether the session can still be offered (resumable and not past its lifetime).
bool tls_saved_session_usable(const TlsSavedSession* session);

}  // namespace mv
