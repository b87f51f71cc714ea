#include "tls/context_openssl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/alloc.h"
#include "core/file_path.h"
#include "tls/resume_openssl.h"

namespace mv {

namespace {

// A file changed within this long of the moment its context was built may have changed again
// without a visible change of its times (their resolution is the kernel's clock tick), so such
// an entry is checked against the file's contents as well.
constexpr int64_t kRacyWindowNs = 2000000000;

// What identifies the contents of a file without reading it: a replacement by rename changes the
// inode, a rewrite in place the size or the times (ctime cannot be set back by a caller).
struct FileStamp {
  uint64_t device;
  uint64_t inode;
  uint64_t size;
  int64_t mtime_ns;
  int64_t ctime_ns;
};

// One cached context and the trust settings it was built for. Kept in a list, most recently
// used first; the strings and the entry are counted blocks.
struct ContextEntry {
  ContextEntry* next;
  int32_t trust_source;
  int32_t min_version;
  char* ca_file;   // absolute; null when the configuration has none
  char* ca_extra;  // absolute; null when the configuration has none
  FileStamp ca_file_stamp;
  FileStamp ca_extra_stamp;
  uint8_t ca_file_digest[SHA256_DIGEST_LENGTH];
  uint8_t ca_extra_digest[SHA256_DIGEST_LENGTH];
  int64_t built_ns;  // the wall-clock time the files were stamped
  SSL_CTX* ctx;
};

std::mutex g_cache_mutex;
ContextEntry* g_cache = nullptr;
uint64_t g_cache_count = 0;

// The settings that choose a context: the paths made absolute when the request asks for its
// context, and what the files at those paths are now. ca_file matters only when it replaces the
// store. A path that cannot be stamped (missing, unreadable) matches no entry.
struct TrustKey {
  int32_t trust_source;
  int32_t min_version;
  const char* ca_file;
  const char* ca_extra;
  bool stamped;
  FileStamp ca_file_stamp;
  FileStamp ca_extra_stamp;
  char ca_file_absolute[kPathBytes];
  char ca_extra_absolute[kPathBytes];
};

int64_t timespec_ns(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

int64_t wall_clock_ns() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return timespec_ns(now);
}

bool file_stamp_of(const char* path, FileStamp* out) {
  std::memset(out, 0, sizeof *out);
  if (path == nullptr) return true;
  struct stat st {};
  if (stat(path, &st) != 0) return false;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  out->size = static_cast<uint64_t>(st.st_size);
  out->mtime_ns = timespec_ns(st.st_mtim);
  out->ctime_ns = timespec_ns(st.st_ctim);
  return true;
}

bool same_stamp(const FileStamp& a, const FileStamp& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

bool stamp_is_racy(const FileStamp& stamp, int64_t built_ns) {
  return stamp.mtime_ns + kRacyWindowNs >= built_ns || stamp.ctime_ns + kRacyWindowNs >= built_ns;
}

// The SHA-256 of the file's contents; all zero for a null path. False when it cannot be read.
bool file_digest_of(const char* path, uint8_t out[SHA256_DIGEST_LENGTH]) {
  std::memset(out, 0, SHA256_DIGEST_LENGTH);
  if (path == nullptr) return true;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  unsigned char chunk[8192];
  while (ok) {
    size_t n = std::fread(chunk, 1, sizeof chunk, f);
    if (n > 0) ok = EVP_DigestUpdate(md, chunk, n) == 1;
    if (n < sizeof chunk) {
      ok = ok && std::ferror(f) == 0;
      break;
    }
  }
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(md, out, &len) == 1 && len == SHA256_DIGEST_LENGTH;
  EVP_MD_CTX_free(md);
  std::fclose(f);
  ERR_clear_error();
  return ok;
}

// A relative path names the file in the current directory of this moment; a path too long to
// make absolute is kept as given, and stays uncached in effect because it is stamped as given.
const char* absolute_or_given(const char* path, char* buf) {
  if (path == nullptr) return nullptr;
  return path_absolute(path, buf, kPathBytes) ? buf : path;
}

void trust_key_of(const TlsOptions* opts, TrustKey* key) {
  std::memset(key, 0, sizeof *key);
  key->trust_source = opts->trust_source != 0 ? 1 : 0;
  key->min_version = opts->min_version == 13 ? 13 : 12;
  key->ca_file = absolute_or_given(key->trust_source == 1 ? opts->ca_file : nullptr,
                                   key->ca_file_absolute);
  key->ca_extra = absolute_or_given(opts->ca_extra, key->ca_extra_absolute);
  key->stamped = file_stamp_of(key->ca_file, &key->ca_file_stamp) &&
                 file_stamp_of(key->ca_extra, &key->ca_extra_stamp);
}

bool same_text(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

bool entry_matches(const ContextEntry* e, const TrustKey& key) {
  return e->trust_source == key.trust_source && e->min_version == key.min_version &&
         same_text(e->ca_file, key.ca_file) && same_text(e->ca_extra, key.ca_extra);
}

// Whether the files are still the ones e was built from. Called with the lock held.
bool entry_is_current(const ContextEntry* e, const TrustKey& key) {
  if (!key.stamped || !same_stamp(e->ca_file_stamp, key.ca_file_stamp) ||
      !same_stamp(e->ca_extra_stamp, key.ca_extra_stamp)) {
    return false;
  }
  uint8_t digest[SHA256_DIGEST_LENGTH];
  if (stamp_is_racy(e->ca_file_stamp, e->built_ns) &&
      (!file_digest_of(e->ca_file, digest) ||
       std::memcmp(digest, e->ca_file_digest, sizeof digest) != 0)) {
    return false;
  }
  if (stamp_is_racy(e->ca_extra_stamp, e->built_ns) &&
      (!file_digest_of(e->ca_extra, digest) ||
       std::memcmp(digest, e->ca_extra_digest, sizeof digest) != 0)) {
    return false;
  }
  return true;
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
  // Contexts are shared by every pool: sessions are kept by the pool that asked for them, never
  // in the context (resume_openssl.h).
  tls_resume_install(ctx);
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

// An entry for key, stamped before the files are loaded, so that a change while they load shows
// at the next lookup. Null when memory runs out.
ContextEntry* entry_new(const TrustKey& key) {
  auto* e = static_cast<ContextEntry*>(counted_calloc(1, sizeof(ContextEntry)));
  if (e == nullptr) return nullptr;
  e->trust_source = key.trust_source;
  e->min_version = key.min_version;
  e->built_ns = wall_clock_ns();
  e->ca_file_stamp = key.ca_file_stamp;
  e->ca_extra_stamp = key.ca_extra_stamp;
  // A file that cannot be read leaves its digest unlike any file's: the load fails anyway.
  if (!file_digest_of(key.ca_file, e->ca_file_digest)) {
    std::memset(e->ca_file_digest, 0xff, sizeof e->ca_file_digest);
  }
  if (!file_digest_of(key.ca_extra, e->ca_extra_digest)) {
    std::memset(e->ca_extra_digest, 0xff, sizeof e->ca_extra_digest);
  }
  e->ca_file = key.ca_file != nullptr ? counted_strdup(key.ca_file) : nullptr;
  e->ca_extra = key.ca_extra != nullptr ? counted_strdup(key.ca_extra) : nullptr;
  if ((key.ca_file != nullptr && e->ca_file == nullptr) ||
      (key.ca_extra != nullptr && e->ca_extra == nullptr)) {
    entry_free(e);
    return nullptr;
  }
  return e;
}

// Unlinks and frees *link; called with the lock held.
void cache_drop(ContextEntry** link) {
  ContextEntry* e = *link;
  *link = e->next;
  entry_free(e);
  g_cache_count--;
}

// Drops the last entry of the list (the least recently used); called with the lock held.
void cache_evict_oldest() {
  ContextEntry** link = &g_cache;
  while (*link != nullptr && (*link)->next != nullptr) link = &(*link)->next;
  if (*link != nullptr) cache_drop(link);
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
  TrustKey key;
  trust_key_of(opts, &key);
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  for (ContextEntry** link = &g_cache; *link != nullptr; link = &(*link)->next) {
    ContextEntry* e = *link;
    if (!entry_matches(e, key)) continue;
    if (!entry_is_current(e, key)) {
      // The file at that path has changed: its trust goes, whoever asks next.
      cache_drop(link);
      break;
    }
    *link = e->next;
    e->next = g_cache;
    g_cache = e;
    SSL_CTX_up_ref(e->ctx);
    *out = e->ctx;
    return mv_ok;
  }
  ContextEntry* e = entry_new(key);
  if (e == nullptr) {
    error_set(err, mv_memory_error, Phase::tls, "out of memory");
    return mv_memory_error;
  }
  ErrorCode rc = context_build(key, &e->ctx, err);
  if (rc != mv_ok) {
    entry_free(e);
    return rc;
  }
  if (g_cache_count >= kTlsContextCacheEntries) cache_evict_oldest();
  e->next = g_cache;
  g_cache = e;
  g_cache_count++;
  SSL_CTX_up_ref(e->ctx);
  *out = e->ctx;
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
