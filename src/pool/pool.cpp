#include "pool/pool.h"

#include <cstring>

#include "core/alloc.h"

namespace mv {

namespace {

// Release: the peer is told in order (as far as the layers do) and the memory freed.
void connection_release(ByteStream* conn) {
  stream_close(conn);
  stream_destroy(conn);
}

void entry_free(PoolEntry* entry) {
  pool_key_free(&entry->key);
  counted_free(entry);
}

void entry_release(PoolEntry* entry) {
  connection_release(entry->connection);
  entry_free(entry);
}

// Unlinks the entry that follows prev (the head when prev is null).
PoolEntry* unlink_after(ConnectionPool* pool, PoolEntry* prev) {
  PoolEntry** link = prev != nullptr ? &prev->next : &pool->head;
  PoolEntry* entry = *link;
  *link = entry->next;
  entry->next = nullptr;
  pool->idle -= 1;
  return entry;
}

void release_all(ConnectionPool* pool) {
  PoolEntry* entry = pool->head;
  pool->head = nullptr;
  pool->idle = 0;
  while (entry != nullptr) {
    PoolEntry* next = entry->next;
    entry_release(entry);
    entry = next;
  }
}

// In a forked child the fork check has abandoned the entries already, so a parent's connection
// is never closed by the child.
void release_or_abandon_all(ConnectionPool* pool) {
  pool_check_fork(pool);
  release_all(pool);
}

void shared_forget_all(ConnectionPool* pool);

void pool_free(ConnectionPool* pool) {
  // Only pool_destroy normally empties the pool before the last reference goes.
  release_or_abandon_all(pool);
  shared_forget_all(pool);
  tls_session_cache_release(pool->tls_sessions);
  counted_free(pool);
}

// Releases the entry that has waited longest among those of host_of's scheme, host and port (of
// all entries when host_of is null) and counts it; false when there is none.
bool evict_oldest(ConnectionPool* pool, const PoolKey* host_of) {
  PoolEntry* prev_of_victim = nullptr;
  PoolEntry* victim = nullptr;
  PoolEntry* prev = nullptr;
  for (PoolEntry* e = pool->head; e != nullptr; prev = e, e = e->next) {
    if (host_of == nullptr || pool_key_same_origin(&e->key, host_of)) {
      victim = e;
      prev_of_victim = prev;
    }
  }
  if (victim == nullptr) return false;
  entry_release(unlink_after(pool, prev_of_victim));
  pool->discarded_capacity += 1;
  return true;
}

uint64_t count_host(const ConnectionPool* pool, const PoolKey* key) {
  uint64_t n = 0;
  for (const PoolEntry* e = pool->head; e != nullptr; e = e->next) {
    if (pool_key_same_origin(&e->key, key)) ++n;
  }
  return n;
}

// The keepalive check of an idle HTTP/2 session: a session quiet for keepalive_time_ms must answer
// a PING before it carries a request, since a peer or middlebox may have dropped it silently.
bool session_alive(const ConnectionPool* pool, ByteStream* conn, Deadline deadline) {
  const PoolSessionOps* ops = pool->session_ops;
  int32_t keepalive_ms = pool->config.keepalive_time_ms;
  if (keepalive_ms <= 0 || ops == nullptr || !ops->is_session(conn)) return true;
  int32_t idle_ms = ops->idle_ms(conn);
  if (idle_ms >= 0 && idle_ms < keepalive_ms) return true;
  int32_t wait_ms = pool->config.keepalive_timeout_ms > 0 ? pool->config.keepalive_timeout_ms
                                                          : kPoolDefaultKeepaliveTimeoutMs;
  Deadline probe = deadline_earliest(deadline, deadline_after_ms(wait_ms));
  return ops->ping(conn, probe);
}

SharedEntry* shared_find(const ConnectionPool* pool, const ByteStream* conn) {
  for (SharedEntry* e = pool->shared; e != nullptr; e = e->next) {
    if (e->connection == conn) return e;
  }
  return nullptr;
}

void shared_unlink(ConnectionPool* pool, SharedEntry* entry) {
  SharedEntry** at = &pool->shared;
  while (*at != nullptr && *at != entry) at = &(*at)->next;
  if (*at != nullptr) *at = entry->next;
  pool_key_free(&entry->key);
  counted_free(entry);
}

// The pool forgets every shared session; their users still hold them.
void shared_forget_all(ConnectionPool* pool) {
  while (pool->shared != nullptr) shared_unlink(pool, pool->shared);
}

// A session in use under key that can take one more request, or null.
SharedEntry* shared_joinable(const ConnectionPool* pool, const PoolKey* key) {
  const PoolSessionOps* ops = pool->session_ops;
  if (ops == nullptr) return nullptr;
  for (SharedEntry* e = pool->shared; e != nullptr; e = e->next) {
    if (pool_key_equal(&e->key, key) && ops->can_carry_another(e->connection)) return e;
  }
  return nullptr;
}

}  // namespace

void pool_config_init(PoolConfig* config) {
  if (config == nullptr) return;
  std::memset(config, 0, sizeof *config);
  config->max_idle = kPoolDefaultMaxIdle;
  config->max_per_host = kPoolDefaultMaxPerHost;
  config->idle_timeout_ms = kPoolDefaultIdleTimeoutMs;
}

ConnectionPool* pool_create(const PoolConfig* config) {
  auto* pool = static_cast<ConnectionPool*>(counted_calloc(1, sizeof(ConnectionPool)));
  if (pool == nullptr) return nullptr;
  if (config != nullptr) {
    pool->config = *config;
  } else {
    pool_config_init(&pool->config);
  }
  process_stamp_set(&pool->stamp);
  pool->refs = 1;
  return pool;
}

void pool_destroy(ConnectionPool* pool) {
  if (pool == nullptr || pool->destroyed) return;
  pool->destroyed = 1;
  release_or_abandon_all(pool);
  tls_session_cache_clear(pool->tls_sessions);
  // Shared sessions stay listed: the last of their users, which may be a stream that outlives the
  // handle, is the one to close them.
  pool_unref(pool);
}

void pool_retain(ConnectionPool* pool) {
  if (pool != nullptr) pool->refs += 1;
}

void pool_unref(ConnectionPool* pool) {
  if (pool == nullptr || pool->refs == 0) return;
  pool->refs -= 1;
  if (pool->refs == 0) pool_free(pool);
}

bool pool_check_fork(ConnectionPool* pool) {
  if (pool == nullptr || !process_stamp_forked(&pool->stamp)) return false;
  uint64_t n = 0;
  PoolEntry* entry = pool->head;
  while (entry != nullptr) {
    PoolEntry* next = entry->next;
    // The socket is shared with the parent, which may still use it: free our side only.
    stream_destroy(entry->connection);
    entry_free(entry);
    ++n;
    entry = next;
  }
  pool->head = nullptr;
  pool->idle = 0;
  shared_forget_all(pool);
  // A TLS 1.3 ticket is for one connection; parent and child must not both offer it.
  tls_session_cache_clear(pool->tls_sessions);
  pool->discarded_fork += n;
  pool->forks_detected += 1;
  process_stamp_set(&pool->stamp);
  return true;
}

ByteStream* pool_acquire(ConnectionPool* pool, const PoolKey* key, Deadline deadline) {
  if (pool == nullptr || key == nullptr) return nullptr;
  pool_check_fork(pool);
  SharedEntry* joined = shared_joinable(pool, key);
  if (joined != nullptr) {
    joined->users += 1;
    pool->hits += 1;
    return joined->connection;
  }
  uint64_t now = monotonic_ms();
  for (;;) {
    PoolEntry* prev = nullptr;
    PoolEntry* e = pool->head;
    while (e != nullptr && !pool_key_equal(&e->key, key)) {
      prev = e;
      e = e->next;
    }
    if (e == nullptr) {
      pool->misses += 1;
      return nullptr;
    }
    PoolEntry* entry = unlink_after(pool, prev);
    int32_t idle_timeout = pool->config.idle_timeout_ms;
    if (idle_timeout > 0 && now >= entry->idle_since_ms &&
        now - entry->idle_since_ms >= static_cast<uint64_t>(idle_timeout)) {
      pool->discarded_expired += 1;
      entry_release(entry);
      continue;
    }
    if (stream_probe(entry->connection, pool->config.stale_probe_ms) == 1 ||
        !session_alive(pool, entry->connection, deadline)) {
      pool->discarded_stale += 1;
      entry_release(entry);
      continue;
    }
    ByteStream* conn = entry->connection;
    entry_free(entry);
    pool->hits += 1;
    pool_share(pool, key, conn);
    return conn;
  }
}

void pool_share(ConnectionPool* pool, const PoolKey* key, ByteStream* session) {
  if (pool == nullptr || key == nullptr || pool->destroyed || pool->session_ops == nullptr ||
      !pool->session_ops->is_session(session) || shared_find(pool, session) != nullptr) {
    return;
  }
  auto* entry = static_cast<SharedEntry*>(counted_calloc(1, sizeof(SharedEntry)));
  if (entry == nullptr || !pool_key_copy(&entry->key, key)) {
    counted_free(entry);
    return;
  }
  entry->connection = session;
  entry->users = 1;
  entry->next = pool->shared;
  pool->shared = entry;
}

void pool_release(ConnectionPool* pool, const PoolKey* key, ByteStream* conn,
                  ReuseVerdict verdict) {
  if (conn == nullptr) return;
  if (pool != nullptr) {
    pool_check_fork(pool);
    // The other users go on with a shared session, also when this one could not even build its
    // key; the last one's verdict decides whether it is kept.
    SharedEntry* shared = shared_find(pool, conn);
    if (shared != nullptr) {
      if (--shared->users > 0) return;
      shared_unlink(pool, shared);
    }
  }
  if (pool == nullptr || key == nullptr) {
    connection_release(conn);
    return;
  }
  if (pool->destroyed) {
    // The host has let the pool go; a stream that outlived it only closes its connection.
    connection_release(conn);
    return;
  }
  if (verdict != ReuseVerdict::ok) {
    pool->discarded_unusable += 1;
    connection_release(conn);
    return;
  }
  if (stream_probe(conn, pool->config.stale_probe_ms) == 1) {
    pool->discarded_stale += 1;
    connection_release(conn);
    return;
  }
  if (pool->config.max_idle <= 0) {
    pool->discarded_capacity += 1;
    connection_release(conn);
    return;
  }
  auto* entry = static_cast<PoolEntry*>(counted_calloc(1, sizeof(PoolEntry)));
  if (entry == nullptr || !pool_key_copy(&entry->key, key)) {
    counted_free(entry);
    connection_release(conn);
    return;
  }
  entry->connection = conn;
  entry->idle_since_ms = monotonic_ms();

  if (pool->config.max_per_host > 0 &&
      count_host(pool, key) >= static_cast<uint64_t>(pool->config.max_per_host)) {
    evict_oldest(pool, key);
  }
  while (pool->idle >= static_cast<uint64_t>(pool->config.max_idle) && evict_oldest(pool, nullptr)) {
  }
  entry->next = pool->head;
  pool->head = entry;
  pool->idle += 1;
}

void pool_clear(ConnectionPool* pool) {
  if (pool == nullptr) return;
  release_or_abandon_all(pool);
  tls_session_cache_clear(pool->tls_sessions);
}

TlsSessionCache* pool_tls_sessions(ConnectionPool* pool) {
  if (pool == nullptr || pool->destroyed) return nullptr;
  if (pool->tls_sessions == nullptr) pool->tls_sessions = tls_session_cache_create();
  return pool->tls_sessions;
}

void pool_get_stats(const ConnectionPool* pool, PoolStats* out) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  if (pool == nullptr) return;
  out->idle = pool->idle;
  out->hits = pool->hits;
  out->misses = pool->misses;
  out->discarded_stale = pool->discarded_stale;
  out->discarded_expired = pool->discarded_expired;
  out->discarded_capacity = pool->discarded_capacity;
  out->discarded_unusable = pool->discarded_unusable;
  out->discarded_fork = pool->discarded_fork;
  out->forks_detected = pool->forks_detected;
}

void pool_get_config(const ConnectionPool* pool, PoolConfig* out) {
  if (out == nullptr) return;
  if (pool == nullptr) {
    pool_config_init(out);
    return;
  }
  *out = pool->config;
}

}  // namespace mv
