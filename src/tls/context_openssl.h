// The OpenSSL client contexts, one per distinct trust configuration, kept for the life of the
// process: loading a trust store is slow, so no connection builds its own. Also the one place
// that turns OpenSSL's error queue into message text.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "core/error.h"
#include "tls/options.h"

namespace mv {

// The most contexts kept at once; the least recently used one goes when another is needed.
// Sessions hold their own reference, so dropping a context never disturbs an open connection.
constexpr uint64_t kTlsContextCacheEntries = 16;

// A client context for the trust settings of opts (trust_source, ca_file, ca_extra,
// min_version): verification left to the library (SSL_VERIFY_NONE), no renegotiation, TLS 1.2
// and 1.3 (1.3 only for min_version 13), new sessions handed to tls_resume_install's callback. Relative CA paths are taken against the current
// directory of this call, and a cached context serves only while its files are the ones it was
// loaded from (the same device, inode, size and times, and the same contents while those times
// are too recent to tell); a context whose file has changed is dropped. On success *out holds a
// new reference that the caller releases with SSL_CTX_free. A CA file that cannot be loaded fails
// closed with mv_tls_error, phase "tls", "cannot load the CA file %s: %s" (the absolute path);
// nothing is cached then. The cache entry itself is counted memory that stays live until
// tls_context_cache_clear.
ErrorCode tls_context_acquire(const TlsOptions* opts, SSL_CTX** out, ErrorInfo* err);

// Contexts currently cached.
uint64_t tls_context_cache_count();
// Drops every cached context (open sessions keep theirs) and frees the cache's memory.
void tls_context_cache_clear();

// Takes the first queued OpenSSL error as text (ERR_error_string_n) into out and its code into
// *code (0 when the queue was empty, and then out holds fallback), then empties the queue.
void tls_openssl_error(char* out, uint64_t capacity, const char* fallback, uint32_t* code);

}  // namespace mv
