// Session resumption on OpenSSL: the contexts hand every session a server issues to a callback
// (OpenSSL keeps none of its own), which files it in the cache the connection was tied to; the
// connect offers the newest usable one with SSL_set_session. TLS 1.3 tickets arrive after the
// handshake, during any later read or probe, so the tie lasts as long as the SSL object.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "core/error.h"
#include "tls/session.h"
#include "tls/session_cache.h"

namespace mv {

// What ties one connection to the cache: a reference to it and a copy of the key. All zero when
// the connection neither offers nor keeps sessions.
struct TlsResumeLink {
  TlsSessionCache* cache;
  uint8_t* key;
  uint64_t key_len;
  uint64_t generation;  // of the cache when the connection was set up
};

// Sets ctx to hand each new client session to the callback, with no internal store.
void tls_resume_install(SSL_CTX* ctx);
// Ties ssl to resume's cache through link (which must stay at its address until
// tls_resume_detach, after SSL_free) and offers the newest usable session of its key. Nothing
// happens for a null resume or cache. 0, or mv_memory_error (err filled) when the key cannot be
// copied; link is then all zero.
ErrorCode tls_resume_attach(SSL* ssl, TlsResumeLink* link, const TlsResume* resume,
                            ErrorInfo* err);
// Keeps SSL_free from marking the session of a connection tied to a cache unresumable only
// because no close_notify was sent; call right before SSL_free. Null is accepted.
void tls_resume_before_free(SSL* ssl, const TlsResumeLink* link);
// Drops the reference and the key copy; call after SSL_free. A zeroed link is accepted.
void tls_resume_detach(TlsResumeLink* link);

}  // namespace mv
