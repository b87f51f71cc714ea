#include "tls/context_openssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/alloc.h"

namespace mv {

namespace {

// One cached context and the trust settings it was built for. Kept in a list, most recently
// used first; the strings and the entry are counted blocks.
struct ContextEntry {
  ContextEntry* next;
  int32_t trust_source;
  int32_t min_version;
  char* ca_file;   // null when the configuration has none
  char* ca_extra;  // null when the configuration has none
  SSL_CTX* ctx;
};

std::mutex g_cache_mutex;
ContextEntry* g_cache = nullptr;
uint64_t g_cache_count = 0;

// The settings that choose a context. ca_file matters only when it replaces the store.
struct TrustKey {
  int32_t trust_source;
  int32_t min_version;
  const char* ca_file;
  const char* ca_extra;
};

TrustKey trust_key_of(const TlsOptions* opts) {
  TrustKey key{};
  key.trust_source = opts->trust_source != 0 ? 1 : 0;
  key.min_version = opts->min_version == 13 ? 13 : 12;
  key.ca_file = key.trust_source == 1 ? opts->ca_file : nullptr;
  key.ca_extra = opts->ca_extra;
  return key;
}

bool same_text(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

bool entry_matches(const ContextEntry* e, const TrustKey& key) {
  return e->trust_source == key.trust_source && e->min_version == key.min_version &&
         same_text(e->ca_file, key.ca_file) && same_text(e->ca_extra, key.ca_extra);
}

void entry_free(ContextEntry* e) {
  if (e == nullptr) return;
  SSL_CTX_free(e->ctx);
  counted_free(e->ca_file);
  counted_free(e->ca_extra);
  counted_free(e);
}

ErrorCode ca_file_error(ErrorInfo* err, const char* path) {
  char text[kMessageBytes];
  uint32_t code = 0;
  tls_openssl_error(text, sizeof text, "no certificates found", &code);
  error_set(err, mv_tls_error, Phase::tls, "cannot load the CA file %s: %s", path, text);
  error_set_native(err, "openssl", static_cast<int32_t>(code));
  return mv_tls_error;
}

// Builds a context for key; the caller owns the result.
ErrorCode context_build(const TrustKey& key, SSL_CTX** out, ErrorInfo* err) {
  *out = nullptr;
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    ERR_clear_error();
    error_set(err, mv_memory_error, Phase::tls, "out of memory");
    return mv_memory_error;
  }
  // The handshake never judges the certificate; the library checks it right after (verify.h).
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  int lowest = key.min_version == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx, lowest) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    char text[kMessageBytes];
    uint32_t code = 0;
    tls_openssl_error(text, sizeof text, "unsupported protocol version", &code);
    error_set(err, mv_tls_error, Phase::tls, "cannot set the TLS versions: %s", text);
    error_set_native(err, "openssl", static_cast<int32_t>(code));
    SSL_CTX_free(ctx);
    return mv_tls_error;
  }
  if (key.trust_source == 1) {
    // The bundle replaces the store: the default locations are never loaded.
    const char* path = key.ca_file != nullptr ? key.ca_file : "(none)";
    ERR_clear_error();
    if (key.ca_file == nullptr || SSL_CTX_load_verify_locations(ctx, key.ca_file, nullptr) != 1) {
      ErrorCode rc = ca_file_error(err, path);
      SSL_CTX_free(ctx);
      return rc;
    }
  } else {
    // A system without default locations leaves an empty store, which fails every chain: closed.
    ERR_clear_error();
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  }
  if (key.ca_extra != nullptr) {
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(ctx, key.ca_extra, nullptr) != 1) {
      ErrorCode rc = ca_file_error(err, key.ca_extra);
      SSL_CTX_free(ctx);
      return rc;
    }
  }
  *out = ctx;
  return mv_ok;
}

ContextEntry* entry_new(const TrustKey& key, SSL_CTX* ctx) {
  auto* e = static_cast<ContextEntry*>(counted_calloc(1, sizeof(ContextEntry)));
  if (e == nullptr) return nullptr;
  e->trust_source = key.trust_source;
  e->min_version = key.min_version;
  e->ca_file = key.ca_file != nullptr ? counted_strdup(key.ca_file) : nullptr;
  e->ca_extra = key.ca_extra != nullptr ? counted_strdup(key.ca_extra) : nullptr;
  if ((key.ca_file != nullptr && e->ca_file == nullptr) ||
      (key.ca_extra != nullptr && e->ca_extra == nullptr)) {
    entry_free(e);
    return nullptr;
  }
  e->ctx = ctx;
  return e;
}

// Drops the last entry of the list (the least recently used); called with the lock held.
void cache_evict_oldest() {
  ContextEntry** link = &g_cache;
  while (*link != nullptr && (*link)->next != nullptr) link = &(*link)->next;
  if (*link == nullptr) return;
  entry_free(*link);
  *link = nullptr;
  g_cache_count--;
}

}  // namespace

ErrorCode tls_context_acquire(const TlsOptions* opts, SSL_CTX** out, ErrorInfo* err) {
  if (out == nullptr) return mv_memory_error;
  *out = nullptr;
  TlsOptions defaults;
  if (opts == nullptr) {
    tls_options_init(&defaults);
    opts = &defaults;
  }
  TrustKey key = trust_key_of(opts);
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  for (ContextEntry** link = &g_cache; *link != nullptr; link = &(*link)->next) {
    ContextEntry* e = *link;
    if (!entry_matches(e, key)) continue;
    *link = e->next;
    e->next = g_cache;
    g_cache = e;
    SSL_CTX_up_ref(e->ctx);
    *out = e->ctx;
    return mv_ok;
  }
  SSL_CTX* ctx = nullptr;
  ErrorCode rc = context_build(key, &ctx, err);
  if (rc != mv_ok) return rc;
  ContextEntry* e = entry_new(key, ctx);
  if (e == nullptr) {
    SSL_CTX_free(ctx);
    error_set(err, mv_memory_error, Phase::tls, "out of memory");
    return mv_memory_error;
  }
  if (g_cache_count >= kTlsContextCacheEntries) cache_evict_oldest();
  e->next = g_cache;
  g_cache = e;
  g_cache_count++;
  SSL_CTX_up_ref(ctx);
  *out = ctx;
  return mv_ok;
}

uint64_t tls_context_cache_count() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  return g_cache_count;
}

void tls_context_cache_clear() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  while (g_cache != nullptr) {
    ContextEntry* e = g_cache;
    g_cache = e->next;
    entry_free(e);
  }
  g_cache_count = 0;
}

void tls_openssl_error(char* out, uint64_t capacity, const char* fallback, uint32_t* code) {
  unsigned long first = ERR_get_error();
  if (code != nullptr) *code = static_cast<uint32_t>(first);
  if (out != nullptr && capacity > 0) {
    if (first != 0) {
      ERR_error_string_n(first, out, static_cast<size_t>(capacity));
    } else {
      std::snprintf(out, static_cast<size_t>(capacity), "%s",
                    fallback != nullptr ? fallback : "unknown error");
    }
  }
  ERR_clear_error();
}

}  // namespace mv
