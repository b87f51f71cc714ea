// The connection pool: finished connections kept open under the identity of where they lead
// (PoolKey), so that a later request to the same place skips the connect, the proxy tunnel and the
// TLS handshake. A connection is the outermost ByteStream of its stack; the pool only closes,
// destroys and probes it, and asks its session operations (HTTP/2) about idleness and PING.
// The pool has no locks: one thread uses it at a time. A forked child notices that it inherited
// the pool through the ProcessStamp and abandons the parent's connections without a word to the
// peers.
#pragma once

#include <cstdint>

#include "core/deadline.h"
#include "http1/body_reader.h"
#include "net/byte_stream.h"
#include "pool/pool_key.h"
#include "pool/process_stamp.h"
#include "tls/session_cache.h"

namespace mv {

constexpr int64_t kPoolDefaultMaxIdle = 16;
// As many as browsers and R curl open to one host at once: a parallel batch keeps that many busy.
constexpr int64_t kPoolDefaultMaxPerHost = 6;
constexpr int32_t kPoolDefaultIdleTimeoutMs = 30000;
// The PING wait when keepalive_timeout_ms is 0 or less.
constexpr int32_t kPoolDefaultKeepaliveTimeoutMs = 20000;

struct PoolConfig {
  int64_t max_idle;              // idle connections kept in all; 0: none
  int64_t max_per_host;          // idle connections per scheme, host and port; 0: no limit
  int32_t idle_timeout_ms;       // an idle connection this old or older is discarded; <= 0: never
  int32_t stale_probe_ms;        // wait of the stale probe; the host cannot set it (always 0)
  int32_t keepalive_time_ms;     // an HTTP/2 session idle this long is PINGed before reuse; <= 0:
                                 // never
  int32_t keepalive_timeout_ms;  // longest wait for the PING acknowledgement; <= 0: 20000
};

// 16, 6, 30000, 0, 0, 0.
void pool_config_init(PoolConfig* config);

// How the pool tells a multiplexed session (HTTP/2) among its connections and checks that it is
// still alive before reuse. The pool knows no protocol: the engine installs the HTTP/2 session's
// table (engine/pool_sessions.h). Every slot must be set.
struct PoolSessionOps {
  // True when the connection is such a session.
  bool (*is_session)(const ByteStream* conn);
  // Milliseconds since the session last moved bytes on its transport; negative when unknown.
  int32_t (*idle_ms)(ByteStream* conn);
  // One PING exchange bounded by deadline: true only when the acknowledgement arrived.
  bool (*ping)(ByteStream* conn, Deadline deadline);
  // True when the session can take one more request now, beside those it carries.
  bool (*can_carry_another)(ByteStream* conn);
};

// A session in use that other requests may join (pool_share): the pool only points at it, its
// users own it together, and the last of them hands it back with pool_release.
struct SharedEntry {
  SharedEntry* next;
  PoolKey key;             // owned copy
  ByteStream* connection;  // not owned
  uint64_t users;
};

// One idle connection.
struct PoolEntry {
  PoolEntry* next;
  PoolKey key;             // owned copy
  ByteStream* connection;  // owned
  uint64_t idle_since_ms;  // monotonic_ms when it was handed back
};

// Invariant: idle is the length of the list, newest hand-back first. The pool's memory lives
// while refs is not 0: the host handle holds one reference until pool_destroy, every streamed
// response made with the pool holds one (pool_retain / pool_unref), since the host may finalise
// the handle before the streams.
struct ConnectionPool {
  PoolEntry* head;
  uint64_t idle;
  PoolConfig config;
  ProcessStamp stamp;
  uint64_t hits;
  uint64_t misses;
  uint64_t discarded_stale;
  uint64_t discarded_expired;
  uint64_t discarded_capacity;
  uint64_t discarded_unusable;
  uint64_t discarded_fork;
  uint64_t forks_detected;
  uint64_t refs;                    // references to the memory, see above
  int32_t destroyed;                // pool_destroy ran: nothing more is kept
  const PoolSessionOps* session_ops;  // null: no connection is a multiplexed session
  SharedEntry* shared;              // sessions in use that more requests may join
  // The TLS sessions its connections were issued, filed under their keys (pool_key_serialize),
  // for resuming; made on first use. Its own reference; TLS streams hold theirs.
  TlsSessionCache* tls_sessions;
};

struct PoolStats {
  uint64_t idle;
  uint64_t hits;
  uint64_t misses;
  uint64_t discarded_stale;
  uint64_t discarded_expired;
  uint64_t discarded_capacity;
  uint64_t discarded_unusable;
  uint64_t discarded_fork;
  uint64_t forks_detected;
};

// A new empty pool (one reference, the caller's) with zero counters, stamped with this process.
// A null config gives the defaults. Null when memory runs out.
ConnectionPool* pool_create(const PoolConfig* config);
// The owner's end of the pool (the host finaliser): releases every idle connection (abandons them
// in a forked child, counting them), forgets the TLS sessions and drops the owner's reference, which frees the pool unless a
// streamed response still holds one. Null is accepted.
void pool_destroy(ConnectionPool* pool);
// Another reference to the pool's memory, for a streamed response; null is accepted.
void pool_retain(ConnectionPool* pool);
// Drops a reference taken with pool_retain; the last one frees the pool. Null is accepted.
void pool_unref(ConnectionPool* pool);

// A connection filed under a key equal to key, or null (a miss). A session in use that can carry
// another request is joined first: it stays shared and the caller becomes one more of its users.
// Otherwise an idle connection is taken out of the pool (the caller owns it); an idle session
// taken out is shared from then on, so that requests made while it is in use can join it.
// Expired entries, entries whose probe says stale and HTTP/2 sessions that fail their keepalive
// PING (bounded by the earlier of deadline and keepalive_timeout_ms) are released and counted on
// the way.
ByteStream* pool_acquire(ConnectionPool* pool, const PoolKey* key, Deadline deadline);
// Lets other requests join a session the caller has just opened under key (the caller is its one
// user). Nothing happens for a null pool, a connection that is not a session, or when memory runs
// out: the session then simply carries the caller's request alone.
void pool_share(ConnectionPool* pool, const PoolKey* key, ByteStream* session);
// Hands a finished connection back; from here the caller must not touch it. A shared session with
// other users stays with them. Otherwise it is kept only for verdict ok when it is quiet and the
// limits allow (the oldest of its host, or of all, makes room); else it is released (closed and
// destroyed) and counted. A null pool or key releases it without counting.
void pool_release(ConnectionPool* pool, const PoolKey* key, ByteStream* conn,
                  ReuseVerdict verdict);
// Releases every idle connection and forgets every TLS session (also those that connections still
// open receive later); counters unchanged. Null is accepted.
void pool_clear(ConnectionPool* pool);
// The pool's cache of TLS sessions, made on first use: borrowed, valid while the pool's memory is
// (a connect takes its own reference). Null for a null or destroyed pool, or when memory runs
// out: connections then simply do not resume.
TlsSessionCache* pool_tls_sessions(ConnectionPool* pool);
// The counters; all 0 for a null pool.
void pool_get_stats(const ConnectionPool* pool, PoolStats* out);
// The settings; the defaults for a null pool.
void pool_get_config(const ConnectionPool* pool, PoolConfig* out);
// When the pool was stamped by another process (we are a forked child): abandons every idle
// connection (destroyed, never closed), forgets the TLS sessions, counts the connections and the
// fork, and stamps the pool with this
// process. True when that happened now.
bool pool_check_fork(ConnectionPool* pool);

}  // namespace mv
