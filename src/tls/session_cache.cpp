#include "tls/session_cache.h"

#include <cstring>

#include "core/alloc.h"

namespace mv {

namespace {

// One kept session; the key is a counted copy.
struct CacheEntry {
  CacheEntry* next;
  uint8_t* key;
  uint64_t key_len;
  TlsSavedSession* session;
  int32_t single_use;
};

}  // namespace

// Invariant: count is the length of the list, newest first.
struct TlsSessionCache {
  CacheEntry* head;
  uint64_t count;
  uint64_t refs;
  uint64_t generation;
};

namespace {

bool same_key(const CacheEntry* e, const uint8_t* key, uint64_t key_len) {
  return e->key_len == key_len && (key_len == 0 || std::memcmp(e->key, key, key_len) == 0);
}

void entry_free(CacheEntry* e) {
  tls_saved_session_free(e->session);
  counted_free(e->key);
  counted_free(e);
}

// Unlinks and frees *link.
void drop(TlsSessionCache* cache, CacheEntry** link) {
  CacheEntry* e = *link;
  *link = e->next;
  cache->count -= 1;
  entry_free(e);
}

// Frees the oldest entry under key (of all entries when key is null); false when there is none.
bool drop_oldest(TlsSessionCache* cache, const uint8_t* key, uint64_t key_len) {
  CacheEntry** victim = nullptr;
  for (CacheEntry** link = &cache->head; *link != nullptr; link = &(*link)->next) {
    if (key == nullptr || same_key(*link, key, key_len)) victim = link;
  }
  if (victim == nullptr) return false;
  drop(cache, victim);
  return true;
}

uint64_t count_key(const TlsSessionCache* cache, const uint8_t* key, uint64_t key_len) {
  uint64_t n = 0;
  for (const CacheEntry* e = cache->head; e != nullptr; e = e->next) {
    if (same_key(e, key, key_len)) ++n;
  }
  return n;
}

void drop_all(TlsSessionCache* cache) {
  while (cache->head != nullptr) drop(cache, &cache->head);
}

}  // namespace

TlsSessionCache* tls_session_cache_create() {
  auto* cache = static_cast<TlsSessionCache*>(counted_calloc(1, sizeof(TlsSessionCache)));
  if (cache != nullptr) cache->refs = 1;
  return cache;
}

void tls_session_cache_retain(TlsSessionCache* cache) {
  if (cache != nullptr) cache->refs += 1;
}

void tls_session_cache_release(TlsSessionCache* cache) {
  if (cache == nullptr || cache->refs == 0) return;
  cache->refs -= 1;
  if (cache->refs > 0) return;
  drop_all(cache);
  counted_free(cache);
}

void tls_session_cache_clear(TlsSessionCache* cache) {
  if (cache == nullptr) return;
  drop_all(cache);
  cache->generation += 1;
}

uint64_t tls_session_cache_count(const TlsSessionCache* cache) {
  return cache != nullptr ? cache->count : 0;
}

uint64_t tls_session_cache_generation(const TlsSessionCache* cache) {
  return cache != nullptr ? cache->generation : 0;
}

bool tls_session_cache_put(TlsSessionCache* cache, const uint8_t* key, uint64_t key_len,
                           uint64_t generation, TlsSavedSession* session, bool single_use) {
  if (session == nullptr) return false;
  if (cache == nullptr || (key == nullptr && key_len != 0) || generation != cache->generation) {
    tls_saved_session_free(session);
    return false;
  }
  auto* e = static_cast<CacheEntry*>(counted_calloc(1, sizeof(CacheEntry)));
  uint8_t* copy = static_cast<uint8_t*>(counted_alloc(key_len > 0 ? key_len : 1));
  if (e == nullptr || copy == nullptr) {
    counted_free(e);
    counted_free(copy);
    tls_saved_session_free(session);
    return false;
  }
  if (key_len > 0) std::memcpy(copy, key, key_len);
  e->key = copy;
  e->key_len = key_len;
  e->session = session;
  e->single_use = single_use ? 1 : 0;
  if (count_key(cache, key, key_len) >= kTlsSessionsPerKey) drop_oldest(cache, key, key_len);
  while (cache->count >= kTlsSessionCacheEntries && drop_oldest(cache, nullptr, 0)) {
  }
  e->next = cache->head;
  cache->head = e;
  cache->count += 1;
  return true;
}

TlsSavedSession* tls_session_cache_take(TlsSessionCache* cache, const uint8_t* key,
                                        uint64_t key_len) {
  if (cache == nullptr || (key == nullptr && key_len != 0)) return nullptr;
  CacheEntry** link = &cache->head;
  while (*link != nullptr) {
    CacheEntry* e = *link;
    if (!same_key(e, key, key_len)) {
      link = &e->next;
      continue;
    }
    if (!tls_saved_session_usable(e->session)) {
      drop(cache, link);
      continue;
    }
    if (!e->single_use) return tls_saved_session_share(e->session);
    TlsSavedSession* taken = e->session;
    e->session = nullptr;
    drop(cache, link);
    return taken;
  }
  return nullptr;
}

}  // namespace mv
