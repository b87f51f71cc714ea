#include "pool/pool.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/ssl.h>
#endif
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/buffer.h"
#include "engine/records.h"
#include "net/proxy.h"
#include "net/url.h"
#include "support/alloc_check.h"
#include "tls/options.h"

namespace mv {
namespace {

// What happened to the fake connections of one test, in order: "c<id>" for a close, "d<id>" for a
// destroy.
struct ConnLog {
  std::vector<std::string> events;
  // Goes up in make_conn and down in fake_destroy, so 0 means that no fake leaked.
  int live = 0;
  bool has(const std::string& e) const {
    for (const auto& x : events) {
      if (x == e) return true;
    }
    return false;
  }
};

// A connection whose probe answer, session flag, idleness and PING answer the test sets.
struct FakeConn {
  int id;
  ConnLog* log;
  int32_t probe_result = 0;
  bool session = false;
  int32_t idle_ms = 0;
  bool ping_ok = true;
  int pings = 0;
  Deadline ping_deadline{};
  bool room = true;  // a session that can take one more request
};

// Logs the close and frees nothing: the fake must stay readable until fake_destroy, which the pool
// calls afterwards or, for inherited connections, on its own.
void fake_close(ByteStream* s) {
  auto* f = static_cast<FakeConn*>(s->impl);
  f->log->events.push_back("c" + std::to_string(f->id));
}

// The log is reached through f, so both log updates must come before the delete. It frees the fake
// and the stream because make_conn allocates the two separately.
void fake_destroy(ByteStream* s) {
  auto* f = static_cast<FakeConn*>(s->impl);
  f->log->events.push_back("d" + std::to_string(f->id));
  f->log->live -= 1;
  delete f;
  delete s;
}

// Answers at once and ignores the second argument. The tests use 0 for a usable connection, 1 for
// a stale one and -1 for an unknown state.
int32_t fake_probe(ByteStream* s, int32_t) { return static_cast<FakeConn*>(s->impl)->probe_result; }

const ByteStreamOps kFakeOps = {"fake", nullptr, nullptr, fake_close, fake_destroy, fake_probe, nullptr};

FakeConn* fake_of(ByteStream* s) { return static_cast<FakeConn*>(s->impl); }

// The ops comparison must come first: impl points to a FakeConn only when the stream uses
// kFakeOps, and the cast is not valid for another kind of stream.
bool fake_is_session(const ByteStream* s) {
  return s->ops == &kFakeOps && static_cast<const FakeConn*>(s->impl)->session;
}
int32_t fake_idle_ms(ByteStream* s) { return fake_of(s)->idle_ms; }
// Besides giving the preset answer, it keeps the count and the deadline it was passed, so that
// tests can check whether the pool pinged and how long it was willing to wait.
bool fake_ping(ByteStream* s, Deadline d) {
  FakeConn* f = fake_of(s);
  f->pings += 1;
  f->ping_deadline = d;
  return f->ping_ok;
}

bool fake_can_carry_another(ByteStream* s) { return fake_of(s)->room; }

const PoolSessionOps kFakeSessionOps = {fake_is_session, fake_idle_ms, fake_ping,
                                        fake_can_carry_another};

// The caller owns the result until it hands it to pool_release. The log is held by pointer and
// must outlive the connection, since even the destroy writes to it.
ByteStream* make_conn(ConnLog* log, int id) {
  auto* f = new FakeConn{};
  f->id = id;
  f->log = log;
  log->live += 1;
  return new ByteStream{&kFakeOps, f};
}

// pool_key_build as the engine calls it for a request with opts.
bool key_of_request(PoolKey* key, const ParsedUrl* url, const RequestOptions* opts,
                    const ProxyConfig* proxy) {
  TlsRequest request = tls_request_of(opts);
  TlsOptions tls;
  tls_options_effective(&tls, &request);
  return pool_key_build(key, url, &tls, static_cast<int32_t>(opts->http_version), proxy);
}

// A key as pool_key_build leaves it for a direct https request.
struct Key {
  PoolKey key;
  // Fields not set here keep the values from pool_key_init. Strings come from counted_strdup
  // because pool_key_free releases them, so a test that replaces one must allocate it the same
  // way.
  explicit Key(const char* host = "example.org", uint16_t port = 443, const char* scheme = "https") {
    pool_key_init(&key);
    key.scheme = counted_strdup(scheme);
    key.host = counted_strdup(host);
    key.port = port;
    key.alpn = counted_strdup("h2,http/1.1");
  }
  ~Key() { pool_key_free(&key); }
  // A copy would hold the same string pointers, and both destructors would free them.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // The tests pass &k where the pool wants the key.
  const PoolKey* operator&() const { return &key; }
};

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { make(nullptr); }
  // The order matters: destroying the pool releases the connections still filed, and only then can
  // the fake count and the block count reach zero. Keys declared in a test body are already gone
  // by now.
  void TearDown() override {
    pool_destroy(pool_);
    EXPECT_EQ(log_.live, 0) << "fake connections still alive";
    EXPECT_TRUE(live_.leak_free());
  }
  // A test that needs its own config calls this again; the pool from SetUp is then destroyed
  // first. On the first call pool_ is null, which pool_destroy accepts. Counters start again from
  // zero with the new pool.
  void make(const PoolConfig* config) {
    pool_destroy(pool_);
    pool_ = pool_create(config);
    ASSERT_NE(pool_, nullptr);
    pool_->session_ops = &kFakeSessionOps;
  }
  PoolStats stats() const {
    PoolStats s;
    pool_get_stats(pool_, &s);
    return s;
  }
  // The returned pointer is for inspection while the pool holds the connection. If the pool
  // refuses it, the fake is already destroyed and the pointer must not be used.
  ByteStream* put(const PoolKey* key, int id) {
    ByteStream* c = make_conn(&log_, id);
    pool_release(pool_, key, c, ReuseVerdict::ok);
    return c;
  }
  // Takes the connection out for good: a hit is closed and destroyed here, which adds its "c" and
  // "d" events to the log. The id must be read before the destroy. A miss gives -1.
  int acquired_id(const PoolKey* key) {
    ByteStream* c = pool_acquire(pool_, key, deadline_infinite());
    if (c == nullptr) return -1;
    int id = fake_of(c)->id;
    stream_close(c);
    stream_destroy(c);
    return id;
  }
  test::LiveBlocks live_;
  ConnLog log_;
  ConnectionPool* pool_ = nullptr;
};

// A session in use is joined by later requests while it has room; it is closed or kept only once
// its last user hands it back.
TEST_F(PoolTest, SharedSessionsAreJoinedAndKeptUntilTheirLastUserIsDone) {
  Key k;
  ByteStream* s = make_conn(&log_, 1);
  fake_of(s)->session = true;
  pool_share(pool_, &k, s);
  EXPECT_EQ(pool_acquire(pool_, &k, deadline_infinite()), s);
  EXPECT_EQ(pool_acquire(pool_, &k, deadline_infinite()), s);
  fake_of(s)->room = false;
  EXPECT_EQ(pool_acquire(pool_, &k, deadline_infinite()), nullptr);
  EXPECT_EQ(stats().hits, 2u);
  // Three users: two hand it back with failures of their own, the session stays.
  pool_release(pool_, &k, s, ReuseVerdict::body_incomplete);
  pool_release(pool_, &k, s, ReuseVerdict::body_incomplete);
  EXPECT_TRUE(log_.events.empty());
  EXPECT_EQ(stats().idle, 0u);
  fake_of(s)->room = true;
  pool_release(pool_, &k, s, ReuseVerdict::ok);
  EXPECT_EQ(stats().idle, 1u);
  // Taken from idle it is shared again: a second request joins it.
  EXPECT_EQ(pool_acquire(pool_, &k, deadline_infinite()), s);
  EXPECT_EQ(pool_acquire(pool_, &k, deadline_infinite()), s);
  EXPECT_EQ(stats().idle, 0u);
  pool_release(pool_, &k, s, ReuseVerdict::ok);
  pool_release(pool_, &k, s, ReuseVerdict::cancelled);
  EXPECT_TRUE(log_.has("c1"));
  EXPECT_TRUE(log_.has("d1"));
}

// A plain connection is never shared, and the handle's end leaves a shared session to its users.
TEST_F(PoolTest, OnlySessionsAreSharedAndOutliveTheHandle) {
  Key k;
  ByteStream* plain = make_conn(&log_, 1);
  pool_share(pool_, &k, plain);
  EXPECT_EQ(pool_acquire(pool_, &k, deadline_infinite()), nullptr);
  stream_destroy(plain);
  ByteStream* s = make_conn(&log_, 2);
  fake_of(s)->session = true;
  pool_share(pool_, &k, s);
  ASSERT_EQ(pool_acquire(pool_, &k, deadline_infinite()), s);
  pool_retain(pool_);  // as a stream holding the session would
  pool_destroy(pool_);
  ConnectionPool* kept = pool_;
  pool_ = nullptr;
  pool_release(kept, &k, s, ReuseVerdict::ok);
  EXPECT_FALSE(log_.has("d2"));
  pool_release(kept, &k, s, ReuseVerdict::ok);
  EXPECT_TRUE(log_.has("d2"));
  pool_unref(kept);
}

TEST_F(PoolTest, ReleasedConnectionIsReturnedNewestFirst) {
  Key k;
  ByteStream* a = put(&k, 1);
  ByteStream* b = put(&k, 2);
  EXPECT_EQ(stats().idle, 2u);
  EXPECT_EQ(pool_acquire(pool_, &k, deadline_infinite()), b);
  EXPECT_EQ(pool_acquire(pool_, &k, deadline_infinite()), a);
  EXPECT_EQ(pool_acquire(pool_, &k, deadline_infinite()), nullptr);
  PoolStats s = stats();
  EXPECT_EQ(s.idle, 0u);
  EXPECT_EQ(s.hits, 2u);
  EXPECT_EQ(s.misses, 1u);
  // Must run before the two releases below, because those do close the connections.
  EXPECT_TRUE(log_.events.empty()) << "a pooled connection was closed";
  // Both hits made the test the owner. Handing them back with a verdict other than ok has the pool
  // close and destroy them, which brings the live count to 0 for TearDown.
  pool_release(pool_, &k, a, ReuseVerdict::cancelled);
  pool_release(pool_, &k, b, ReuseVerdict::connection_close);
}

TEST_F(PoolTest, KeyFieldsDecideWhetherAnEntryMatches) {
  struct Case {
    const char* name;
    void (*change)(PoolKey*);
    bool hit;
  };
  const Case cases[] = {
      {"same key", [](PoolKey*) {}, true},
      {"host in upper case", [](PoolKey* k) { k->host[0] = 'E'; }, true},
      {"scheme in upper case", [](PoolKey* k) { k->scheme[0] = 'H'; }, true},
      {"port", [](PoolKey* k) { k->port = 8443; }, false},
      {"verify", [](PoolKey* k) { k->verify_peer = k->verify_host = 0; }, false},
      {"alpn", [](PoolKey* k) { std::strcpy(k->alpn, "http/1.1"); }, false},
      {"alpn missing", [](PoolKey* k) { counted_free(k->alpn); k->alpn = nullptr; }, false},
      {"http_version", [](PoolKey* k) { k->http_version = 2; }, false},
      {"ca_file", [](PoolKey* k) { k->ca_file = counted_strdup("/ca.pem"); }, false},
      {"ca_extra", [](PoolKey* k) { k->ca_extra = counted_strdup("/extra.pem"); }, false},
      {"pins", [](PoolKey* k) { k->pins = counted_strdup("sha256//x"); }, false},
      {"revocation", [](PoolKey* k) { k->revocation = 1; }, false},
      {"min_version", [](PoolKey* k) { k->min_version = 13; }, false},
      {"proxy", [](PoolKey* k) { k->proxy_identity = counted_strdup("4:http0:0:2:gw4:3128"); },
       false},
      {"tls_resume", [](PoolKey* k) { k->tls_resume = 1; }, false},
      {"client_identity",
       [](PoolKey* k) { k->client_identity = counted_strdup("/client.pem\x1f/client.key"); },
       false},
      {"alpn empty", [](PoolKey* k) { k->alpn[0] = '\0'; }, false},
      // Parts that would read alike if their bytes were simply joined.
      {"alpn split into ca_file",
       [](PoolKey* k) {
         k->alpn[2] = '\0';
         k->ca_file = counted_strdup(",http/1.1");
       },
       false},
      {"port digits", [](PoolKey* k) { k->port = 44; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key filed;
    Key wanted;
    c.change(&wanted.key);
    put(&filed, 1);
    PoolStats before = stats();
    EXPECT_EQ(acquired_id(&wanted), c.hit ? 1 : -1);
    EXPECT_EQ(pool_key_equal(&filed, &wanted), c.hit);
    // The bytes TLS sessions are filed under follow the same rule.
    ByteBuffer a;
    ByteBuffer b;
    ASSERT_TRUE(buffer_init(&a, 16, 0) && buffer_init(&b, 16, 0));
    ASSERT_TRUE(pool_key_serialize(&filed, &a) && pool_key_serialize(&wanted, &b));
    EXPECT_EQ(a.length == b.length && std::memcmp(a.data, b.data, a.length) == 0, c.hit);
    buffer_free(&a);
    buffer_free(&b);
    EXPECT_EQ(stats().misses - before.misses, c.hit ? 0u : 1u);
    pool_clear(pool_);
  }
}

TEST_F(PoolTest, ProxyIdentityDiffersByPasswordAlone) {
  Key filed;
  Key wanted;
  // Split by the length prefixes this reads 4:http, 1:u, 2:p1, 2:gw, 4:3128. The other identity
  // has p2 in place of p1, so a connection opened with one password is not given to a request with
  // another.
  filed.key.proxy_identity = counted_strdup("4:http1:u2:p12:gw4:3128");
  wanted.key.proxy_identity = counted_strdup("4:http1:u2:p22:gw4:3128");
  put(&filed, 1);
  EXPECT_EQ(acquired_id(&wanted), -1);
  EXPECT_EQ(acquired_id(&filed), 1);
}

TEST_F(PoolTest, ExpiredEntryIsDiscardedAndTheScanGoesOn) {
  Key k;
  put(&k, 1);
  put(&k, 2);
  // The head entry (2) has waited exactly the timeout: "at least" expires it.
  pool_->head->idle_since_ms = monotonic_ms() - 30000;
  // Entry 1 has waited 20000 ms of the default 30000, so the same acquire drops the head, moves on
  // and returns it: one expired, one hit.
  pool_->head->next->idle_since_ms = monotonic_ms() - 20000;
  EXPECT_EQ(acquired_id(&k), 1);
  PoolStats s = stats();
  EXPECT_EQ(s.discarded_expired, 1u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_TRUE(log_.has("c2") && log_.has("d2")) << "the expired connection was not released";
}

TEST_F(PoolTest, NoIdleTimeoutKeepsOldEntries) {
  PoolConfig cfg;
  pool_config_init(&cfg);
  // Zero turns the timeout off. The entry is then dated to the clock's start, as old as it can be,
  // and must still be returned.
  cfg.idle_timeout_ms = 0;
  make(&cfg);
  Key k;
  put(&k, 1);
  pool_->head->idle_since_ms = 0;
  EXPECT_EQ(acquired_id(&k), 1);
  EXPECT_EQ(stats().discarded_expired, 0u);
}

TEST_F(PoolTest, StaleProbeDiscardsOnAcquireAndRelease) {
  Key k;
  put(&k, 1);
  put(&k, 2);
  // The newest entry is at the head, so this marks connection 2 as stale and the acquire has to
  // pass it to reach 1.
  fake_of(pool_->head->connection)->probe_result = 1;
  // A layer that cannot tell (-1) is not stale.
  fake_of(pool_->head->next->connection)->probe_result = -1;
  EXPECT_EQ(acquired_id(&k), 1);
  EXPECT_EQ(stats().discarded_stale, 1u);
  EXPECT_TRUE(log_.has("c2"));

  // Release probes as well: the verdict is ok, but a stale connection is closed instead of filed,
  // and the stale count goes from 1 to 2.
  ByteStream* c = make_conn(&log_, 3);
  fake_of(c)->probe_result = 1;
  pool_release(pool_, &k, c, ReuseVerdict::ok);
  PoolStats s = stats();
  EXPECT_EQ(s.discarded_stale, 2u);
  EXPECT_EQ(s.idle, 0u);
  EXPECT_TRUE(log_.has("c3") && log_.has("d3"));
}

TEST_F(PoolTest, UnusableVerdictIsReleasedAndCounted) {
  Key k;
  const ReuseVerdict verdicts[] = {ReuseVerdict::body_incomplete, ReuseVerdict::cancelled,
                                   ReuseVerdict::framing,         ReuseVerdict::close_framed,
                                   ReuseVerdict::connection_close, ReuseVerdict::redirect_body,
                                   ReuseVerdict::tls_error};
  int id = 0;
  for (ReuseVerdict v : verdicts) {
    SCOPED_TRACE(static_cast<int>(v));
    // The pool takes the connection whatever the verdict, so nothing is left for the test to free.
    pool_release(pool_, &k, make_conn(&log_, ++id), v);
    EXPECT_TRUE(log_.has("c" + std::to_string(id)));
  }
  PoolStats s = stats();
  EXPECT_EQ(s.discarded_unusable, 7u);
  EXPECT_EQ(s.idle, 0u);
}

TEST_F(PoolTest, NullPoolOrKeyReleasesWithoutCounting) {
  Key k;
  // Without a pool or a key nothing can be filed, yet the connection was handed over and must be
  // closed and destroyed. A null connection is ignored, as the four logged events show.
  pool_release(nullptr, &k, make_conn(&log_, 1), ReuseVerdict::ok);
  pool_release(pool_, nullptr, make_conn(&log_, 2), ReuseVerdict::ok);
  pool_release(pool_, &k, nullptr, ReuseVerdict::ok);
  EXPECT_EQ(log_.events, (std::vector<std::string>{"c1", "d1", "c2", "d2"}));
  EXPECT_EQ(pool_acquire(nullptr, &k, deadline_infinite()), nullptr);
  EXPECT_EQ(pool_acquire(pool_, nullptr, deadline_infinite()), nullptr);
  PoolStats s = stats();
  EXPECT_EQ(s.misses + s.discarded_unusable + s.discarded_capacity, 0u);
}

TEST_F(PoolTest, PerHostLimitEvictsThatHostsOldest) {
  PoolConfig config;
  pool_config_init(&config);
  config.max_per_host = 4;
  make(&config);
  Key k;
  Key other("other.example");
  put(&other, 100);
  for (int id = 1; id <= 4; ++id) put(&k, id);
  // Another key of the same host (different verify) counts towards the same limit.
  Key same_host_upper("EXAMPLE.org");
  same_host_upper.key.verify_peer = same_host_upper.key.verify_host = 0;
  put(&same_host_upper, 5);
  PoolStats s = stats();
  EXPECT_EQ(s.discarded_capacity, 1u);
  EXPECT_EQ(s.idle, 5u);
  EXPECT_EQ(log_.events, (std::vector<std::string>{"c1", "d1"}));
  EXPECT_EQ(acquired_id(&other), 100);
}

TEST_F(PoolTest, NoPerHostLimitWhenZero) {
  PoolConfig cfg;
  pool_config_init(&cfg);
  // Zero lifts the per-host limit. The ten entries stay below the default max_idle of 16, so the
  // global limit does not interfere.
  cfg.max_per_host = 0;
  make(&cfg);
  Key k;
  for (int id = 1; id <= 10; ++id) put(&k, id);
  EXPECT_EQ(stats().idle, 10u);
  EXPECT_EQ(stats().discarded_capacity, 0u);
}

TEST_F(PoolTest, GlobalLimitEvictsTheLongestWaiting) {
  std::vector<std::string> hosts;
  // Seventeen different hosts keep the per-host limit out of play. The first 16 entries fill the
  // default max_idle, and the last one evicts h0, the longest waiting.
  for (int i = 0; i <= 16; ++i) hosts.push_back("h" + std::to_string(i) + ".example");
  for (int i = 0; i < 16; ++i) {
    Key k(hosts[i].c_str());
    put(&k, i);
  }
  Key extra(hosts[16].c_str());
  put(&extra, 16);
  PoolStats s = stats();
  EXPECT_EQ(s.idle, 16u);
  EXPECT_EQ(s.discarded_capacity, 1u);
  EXPECT_EQ(log_.events, (std::vector<std::string>{"c0", "d0"}));
}

TEST_F(PoolTest, MaxIdleZeroKeepsNothing) {
  PoolConfig cfg;
  pool_config_init(&cfg);
  // Zero here means that nothing is kept, unlike max_per_host, where zero means no limit.
  cfg.max_idle = 0;
  make(&cfg);
  Key k;
  put(&k, 1);
  EXPECT_EQ(stats().discarded_capacity, 1u);
  EXPECT_EQ(stats().idle, 0u);
  EXPECT_TRUE(log_.has("c1"));
}

TEST_F(PoolTest, ClearReleasesEverythingAndKeepsCounters) {
  Key k;
  Key other("other.example");
  put(&k, 1);
  put(&other, 2);
  EXPECT_EQ(acquired_id(&other), 2);
  put(&other, 3);
  PoolStats before = stats();
  pool_clear(pool_);
  PoolStats after = stats();
  EXPECT_EQ(after.idle, 0u);
  EXPECT_EQ(pool_->head, nullptr);
  EXPECT_EQ(after.hits, before.hits);
  EXPECT_EQ(after.misses, before.misses);
  EXPECT_TRUE(log_.has("c1") && log_.has("d1") && log_.has("c3") && log_.has("d3"));
  pool_clear(nullptr);
}

// The cache is filled with an OpenSSL session, which the Windows build has not.
#ifndef _WIN32
TEST_F(PoolTest, TlsSessionsAreMadeOnFirstUseAndForgottenWhenThePoolStartsFresh) {
  EXPECT_EQ(pool_->tls_sessions, nullptr) << "nothing until a TLS connect asks";
  TlsSessionCache* cache = pool_tls_sessions(pool_);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(pool_tls_sessions(pool_), cache);
  struct Case {
    const char* name;
    void (*fresh)(ConnectionPool*);
  } cases[] = {
      {"pool_clear", [](ConnectionPool* p) { pool_clear(p); }},
      {"a forked child", [](ConnectionPool* p) {
         p->stamp.pid ^= 0x40000000u;
         pool_check_fork(p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSL_SESSION* session = SSL_SESSION_new();
    const unsigned char id[1] = {1};
    SSL_SESSION_set1_id(session, id, 1);
    ASSERT_TRUE(tls_session_cache_put(cache, id, 1, tls_session_cache_generation(cache),
                                      reinterpret_cast<TlsSavedSession*>(session), false));
    c.fresh(pool_);
    EXPECT_EQ(tls_session_cache_count(cache), 0u);
  }
  EXPECT_EQ(pool_tls_sessions(nullptr), nullptr);
  // A pool whose owner let go (a stream still holds its memory) makes no cache.
  ConnectionPool* gone = pool_create(nullptr);
  pool_retain(gone);
  pool_destroy(gone);
  EXPECT_EQ(pool_tls_sessions(gone), nullptr);
  pool_unref(gone);
}

#endif  // _WIN32

TEST_F(PoolTest, ForkedChildAbandonsInheritedEntries) {
  Key k;
  Key other("other.example");
  put(&k, 1);
  put(&k, 2);
  put(&other, 3);
  // As a forked child sees it: the stamp names another process.
  pool_->stamp.pid ^= 0x40000000u;
  // The first operation after the change notices the foreign stamp and drops the entries of both
  // hosts, not just those matching k. They are destroyed without a close, because a close could
  // disturb a connection the parent still uses. The lookup then counts as an ordinary miss.
  EXPECT_EQ(acquired_id(&k), -1);
  PoolStats s = stats();
  EXPECT_EQ(s.discarded_fork, 3u);
  EXPECT_EQ(s.forks_detected, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.idle, 0u);
  EXPECT_EQ(log_.events, (std::vector<std::string>{"d3", "d2", "d1"}))
      << "an inherited connection was closed in order";
  // The child now owns the pool and uses it normally.
  EXPECT_FALSE(process_stamp_forked(&pool_->stamp));
  // The earlier acquire stamped the pool with the current process, so this entry is kept and no
  // second fork is counted.
  put(&k, 4);
  EXPECT_EQ(acquired_id(&k), 4);
  EXPECT_EQ(stats().forks_detected, 1u);
}

TEST_F(PoolTest, ForkCheckRunsFirstInEveryMutatingOperation) {
  struct Case {
    const char* name;
    void (*op)(ConnectionPool*, const PoolKey*, ConnLog*);
  };
  const Case cases[] = {
      {"release",
       [](ConnectionPool* p, const PoolKey* k, ConnLog* log) {
         pool_release(p, k, make_conn(log, 9), ReuseVerdict::ok);
       }},
      {"clear", [](ConnectionPool* p, const PoolKey*, ConnLog*) { pool_clear(p); }},
      {"check", [](ConnectionPool* p, const PoolKey*, ConnLog*) { pool_check_fork(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Key k;
    put(&k, 1);
    // Drops the "d1" of the previous case, which would otherwise satisfy the check below.
    log_.events.clear();
    uint64_t forks = stats().forks_detected;
    // Flipping one bit makes the stored pid differ from the running process without a real fork.
    pool_->stamp.pid ^= 0x40000000u;
    // For clear, a "d1" without a "c1" shows that the fork check ran before the clearing: a normal
    // clear would have closed the entry.
    c.op(pool_, &k, &log_);
    EXPECT_EQ(stats().forks_detected, forks + 1);
    EXPECT_FALSE(log_.has("c1"));
    EXPECT_TRUE(log_.has("d1"));
    pool_clear(pool_);
  }
}

TEST_F(PoolTest, DestroyInForkedChildNeverCloses) {
  Key k;
  put(&k, 1);
  pool_->stamp.pid ^= 0x40000000u;
  pool_destroy(pool_);
  pool_ = nullptr;
  EXPECT_EQ(log_.events, (std::vector<std::string>{"d1"}));
}

#ifndef _WIN32  // Windows has no fork
// A real fork: the child abandons what it inherited, the parent keeps using its entries.
TEST_F(PoolTest, RealForkLeavesTheParentsEntriesUsable) {
  Key k;
  put(&k, 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ByteStream* got = pool_acquire(pool_, &k, deadline_infinite());
    PoolStats s;
    pool_get_stats(pool_, &s);
    char verdict = (got == nullptr && s.discarded_fork == 1 && s.forks_detected == 1 &&
                    !log_.has("c1"))
                       ? 'y'
                       : 'n';
    ssize_t ignored = write(fds[1], &verdict, 1);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  char verdict = 0;
  EXPECT_EQ(read(fds[0], &verdict, 1), 1);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(verdict, 'y');
  EXPECT_EQ(acquired_id(&k), 1);
  EXPECT_EQ(stats().forks_detected, 0u);
}

#endif  // _WIN32

TEST(ProcessStamp, NullAndUnsetAreNotForked) {
  EXPECT_FALSE(process_stamp_forked(nullptr));
  // A zeroed stamp has valid unset and names no process, so it does not count as forked. Once set,
  // a pid that is off by one does.
  ProcessStamp s{};
  EXPECT_FALSE(process_stamp_forked(&s));
  process_stamp_set(&s);
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(s.pid, static_cast<uint32_t>(getpid()));
  EXPECT_FALSE(process_stamp_forked(&s));
  s.pid += 1;
  EXPECT_TRUE(process_stamp_forked(&s));
  process_stamp_set(nullptr);
}

TEST_F(PoolTest, KeepalivePing) {
  struct Case {
    const char* name;
    int32_t keepalive_time_ms;
    bool session;
    int32_t idle_ms;
    bool ping_ok;
    int pings;
    bool hit;
  };
  // The limit is inclusive: with 1000 ms, an idleness of 999 sends no PING and 1000 sends one. An
  // unknown idleness (-1) is pinged to be sure. Cases that expect no PING have ping_ok false, so
  // an unwanted one would turn the hit into a miss.
  const Case cases[] = {
      {"keepalive off never pings", 0, true, 1000000, false, 0, true},
      {"recently active session is reused without a PING", 1000, true, 999, false, 0, true},
      {"idle session answering the PING", 1000, true, 1000, true, 1, true},
      {"idle session not answering", 1000, true, 5000, false, 1, false},
      {"idleness unknown is probed", 1000, true, -1, true, 1, true},
      {"not a session", 1000, false, 5000, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolConfig cfg;
    pool_config_init(&cfg);
    cfg.keepalive_time_ms = c.keepalive_time_ms;
    make(&cfg);
    Key k;
    ByteStream* conn = put(&k, 1);
    FakeConn* f = fake_of(conn);
    f->session = c.session;
    f->idle_ms = c.idle_ms;
    f->ping_ok = c.ping_ok;
    ByteStream* got = pool_acquire(pool_, &k, deadline_infinite());
    EXPECT_EQ(got != nullptr, c.hit);
    PoolStats s = stats();
    EXPECT_EQ(s.discarded_stale, c.hit ? 0u : 1u);
    // After a failed PING the pool has destroyed the fake, and f must not be read.
    if (got != nullptr) {
      EXPECT_EQ(f->pings, c.pings);
      pool_release(pool_, &k, got, ReuseVerdict::cancelled);
    }
  }
}

TEST_F(PoolTest, KeepalivePingIsBoundedByTheEarlierDeadline) {
  struct Case {
    const char* name;
    int32_t keepalive_timeout_ms;
    int64_t request_ms;  // < 0: infinite
    int64_t expect_ms;
  };
  // The PING may take the configured wait, or 20000 ms when that is 0, but no longer than the
  // request has left: a wait of 3000 with 500 ms remaining gives 500.
  const Case cases[] = {
      {"default wait", 0, -1, 20000},
      {"configured wait", 3000, -1, 3000},
      {"request deadline earlier", 3000, 500, 500},
      {"request deadline later", 3000, 60000, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolConfig cfg;
    pool_config_init(&cfg);
    cfg.keepalive_time_ms = 10;
    cfg.keepalive_timeout_ms = c.keepalive_timeout_ms;
    make(&cfg);
    Key k;
    FakeConn* f = fake_of(put(&k, 1));
    f->session = true;
    // 100 ms idle is over the 10 ms threshold set above, so the acquire is certain to ping.
    f->idle_ms = 100;
    // Read before the deadlines are made, so the measured wait cannot fall below the expected one.
    // The 1000 ms allowed on top covers a slow machine.
    uint64_t before = monotonic_ms();
    Deadline request = c.request_ms < 0 ? deadline_infinite() : deadline_after_ms(c.request_ms);
    ByteStream* got = pool_acquire(pool_, &k, request);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(f->ping_deadline.infinite, 0);
    int64_t wait = f->ping_deadline.at_ms - static_cast<int64_t>(before);
    EXPECT_GE(wait, c.expect_ms);
    EXPECT_LE(wait, c.expect_ms + 1000);
    pool_release(pool_, &k, got, ReuseVerdict::cancelled);
  }
}

TEST(PoolDefaults, NullPoolReadsZerosAndDefaults) {
  PoolStats s;
  std::memset(&s, 0xff, sizeof s);
  pool_get_stats(nullptr, &s);
  const uint64_t values[] = {s.idle,
                             s.hits,
                             s.misses,
                             s.discarded_stale,
                             s.discarded_expired,
                             s.discarded_capacity,
                             s.discarded_unusable,
                             s.discarded_fork,
                             s.forks_detected};
  for (uint64_t v : values) EXPECT_EQ(v, 0u);
  PoolConfig c;
  pool_get_config(nullptr, &c);
  EXPECT_EQ(c.max_idle, 16);
  EXPECT_EQ(c.max_per_host, 6);
  EXPECT_EQ(c.idle_timeout_ms, 30000);
  EXPECT_EQ(c.stale_probe_ms, 0);
  EXPECT_EQ(c.keepalive_time_ms, 0);
  EXPECT_EQ(c.keepalive_timeout_ms, 0);
  pool_destroy(nullptr);
  pool_retain(nullptr);
  pool_unref(nullptr);
}

TEST(PoolCreate, ConfigIsKeptAndNoProtocolIsInstalled) {
  test::LiveBlocks live;
  PoolConfig cfg;
  pool_config_init(&cfg);
  cfg.max_idle = 3;
  cfg.keepalive_time_ms = 5000;
  ConnectionPool* p = pool_create(&cfg);
  ASSERT_NE(p, nullptr);
  PoolConfig got;
  pool_get_config(p, &got);
  EXPECT_EQ(got.max_idle, 3);
  EXPECT_EQ(got.keepalive_time_ms, 5000);
  EXPECT_EQ(p->session_ops, nullptr) << "the engine installs the HTTP/2 session table";
  EXPECT_EQ(p->refs, 1u);
  pool_destroy(p);
  EXPECT_TRUE(live.leak_free());
  alloc_fail_after(0);
  EXPECT_EQ(pool_create(nullptr), nullptr);
  alloc_fail_after(-1);
}

// A streamed response may outlive the host's handle: the pool's memory stays until its last
// reference, and a connection handed back after the destroy is closed, not kept.
TEST(PoolReferences, StreamReferenceOutlivesTheHandle) {
  test::LiveBlocks live;
  ConnLog log;
  ConnectionPool* p = pool_create(nullptr);
  ASSERT_NE(p, nullptr);
  Key k;
  pool_release(p, &k, make_conn(&log, 1), ReuseVerdict::ok);
  // The count goes from 1 to 2 here and back to 1 in the destroy. The destroy releases idle
  // connections at once and does not wait for the last reference.
  pool_retain(p);
  pool_destroy(p);
  EXPECT_EQ(log.events, (std::vector<std::string>{"c1", "d1"}));
  EXPECT_EQ(p->refs, 1u);
  pool_destroy(p);  // a second destroy does not drop another reference
  EXPECT_EQ(p->refs, 1u);
  // The pool still accepts the call through the remaining reference, but files nothing any more.
  pool_release(p, &k, make_conn(&log, 2), ReuseVerdict::ok);
  EXPECT_EQ(p->idle, 0u);
  EXPECT_TRUE(log.has("c2") && log.has("d2"));
  EXPECT_EQ(pool_acquire(p, &k, deadline_infinite()), nullptr);
  // Drops the last reference, which frees the pool; p must not be used after this.
  pool_unref(p);
  EXPECT_EQ(log.live, 0);
}

TEST(PoolReferences, HandleOutlivesTheStreams) {
  test::LiveBlocks live;
  ConnLog log;
  ConnectionPool* p = pool_create(nullptr);
  ASSERT_NE(p, nullptr);
  Key k;
  pool_retain(p);
  pool_retain(p);
  // The count goes 1, 2, 3 and back to 1. The creator's reference remains, so the pool keeps
  // filing connections.
  pool_unref(p);
  pool_unref(p);
  pool_release(p, &k, make_conn(&log, 1), ReuseVerdict::ok);
  EXPECT_EQ(p->idle, 1u);
  pool_destroy(p);
  EXPECT_EQ(log.live, 0);
}

TEST(PoolAllocation, ReleaseAndAcquireUnderAllocationFailure) {
  test::for_each_allocation_failure([] {
    ConnLog log;
    ConnectionPool* p = pool_create(nullptr);
    // An allocation may fail at any step, so the body creates all its state afresh and tests each
    // result before it is used.
    if (p == nullptr) return;
    PoolKey k;
    pool_key_init(&k);
    k.scheme = counted_strdup("https");
    k.host = counted_strdup("example.org");
    k.port = 443;
    if (k.scheme != nullptr && k.host != nullptr) {
      pool_release(p, &k, make_conn(&log, 1), ReuseVerdict::ok);
      PoolStats s;
      pool_get_stats(p, &s);
      // Filing may fail for want of memory: then the connection is released and nothing counted.
      EXPECT_EQ(s.discarded_capacity + s.discarded_unusable + s.discarded_stale, 0u);
      ByteStream* got = pool_acquire(p, &k, deadline_infinite());
      // The acquire must hit exactly when the release managed to file the connection.
      EXPECT_EQ(got != nullptr, s.idle == 1);
      if (s.idle == 0) {
        EXPECT_TRUE(log.has("c1") && log.has("d1"));
      }
      // After a miss got is null, which pool_release ignores.
      pool_release(p, &k, got, ReuseVerdict::cancelled);
    }
    pool_key_free(&k);
    pool_destroy(p);
    EXPECT_EQ(log.live, 0);
  });
}

// --- keys built from requests ---

struct UrlFixture {
  ParsedUrl url{};
  explicit UrlFixture(const char* text) {
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
    // permit.
    EXPECT_EQ(url_parse(&url, text, text + std::strlen(text)), mv_ok) << text;
  }
  ~UrlFixture() { url_free(&url); }
};

// Lets null fields be compared and printed, since building a std::string from a null pointer is
// undefined.
std::string or_null(const char* s) { return s != nullptr ? std::string(s) : std::string("<null>"); }

TEST(PoolKeyBuild, FieldsFromUrlOptionsAndProxy) {
  const char* pins[] = {"sha256//a", "sha256//b"};
  struct Case {
    const char* name;
    const char* url;
    int32_t verify;
    HttpVersion version;
    const char* ca_file;
    bool with_tls;
    bool with_proxy;
    const char* scheme;
    uint16_t port;
    const char* alpn;
    const char* proxy_identity;
    const char* pins;
    int32_t min_version;
    const char* key_ca_file;
  };
  const Case cases[] = {
      {"https direct", "https://Example.ORG/x", 1, HttpVersion::automatic, nullptr, false, false,
       "https", 443, "h2,http/1.1", nullptr, nullptr, 12, nullptr},
      {"https with HTTP/2 off", "https://example.org:8443/", 1, HttpVersion::off, nullptr, false,
       false, "https", 8443, "http/1.1", nullptr, nullptr, 12, nullptr},
      {"plain http has no alpn", "http://example.org/", 0, HttpVersion::required, nullptr, false,
       false, "http", 80, nullptr, nullptr, nullptr, 12, nullptr},
      {"through a proxy", "http://example.org/", 1, HttpVersion::automatic, nullptr, false, true,
       "http", 80, nullptr, "4:http0:0:2:gw4:3128", nullptr, 12, nullptr},
      {"tls options", "https://example.org/", 1, HttpVersion::automatic, "/req-ca.pem", true,
       false, "https", 443, "h2,http/1.1", nullptr, "sha256//a\x1fsha256//b", 13, "/req-ca.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UrlFixture u(c.url);
    test::LiveBlocks live;
    RequestOptions opts;
    request_options_init(&opts);
    opts.verify = c.verify;
    opts.http_version = c.version;
    opts.ca_file = c.ca_file;
    TlsOptions tls;
    tls_options_init(&tls);
    tls.pins = pins;
    tls.pin_count = 2;
    tls.min_version = 13;
    tls.ca_extra = "/extra.pem";
    if (c.with_tls) opts.tls = &tls;
    ProxyConfig proxy{};
    proxy.in_use = 1;
    proxy.host = const_cast<char*>("gw");
    proxy.port = 3128;
    PoolKey key;
    ASSERT_TRUE(key_of_request(&key, &u.url, &opts, c.with_proxy ? &proxy : nullptr));
    EXPECT_EQ(or_null(key.scheme), c.scheme);
    EXPECT_EQ(or_null(key.host), "example.org");
    EXPECT_EQ(key.port, c.port);
    EXPECT_EQ(key.verify_peer, c.verify);
    EXPECT_EQ(key.verify_host, c.verify);
    EXPECT_EQ(key.http_version, static_cast<int32_t>(c.version));
    EXPECT_EQ(or_null(key.alpn), or_null(c.alpn));
    EXPECT_EQ(or_null(key.proxy_identity), or_null(c.proxy_identity));
    EXPECT_EQ(or_null(key.pins), or_null(c.pins));
    EXPECT_EQ(or_null(key.ca_file), or_null(c.key_ca_file));
    EXPECT_EQ(or_null(key.ca_extra), c.with_tls ? "/extra.pem" : "<null>");
    EXPECT_EQ(key.min_version, c.min_version);
    EXPECT_EQ(key.revocation, 0);
    EXPECT_EQ(key.tls_resume, std::strcmp(c.scheme, "https") == 0 ? 1 : 0)
        << "resumption is on by default and means nothing without TLS";
    PoolKey copy;
    ASSERT_TRUE(pool_key_copy(&copy, &key));
    EXPECT_TRUE(pool_key_equal(&copy, &key));
    pool_key_free(&copy);
    pool_key_free(&key);
    EXPECT_EQ(key.host, nullptr);
    EXPECT_EQ(key.verify_peer, 1);
    EXPECT_TRUE(live.leak_free());
  }
}

TEST(PoolKeyBuild, ProxyIdentityPartsAreLengthPrefixed) {
  UrlFixture u("https://example.org/");
  RequestOptions opts;
  request_options_init(&opts);
  struct Case {
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    uint16_t port;
    const char* expect;
  };
  const Case cases[] = {
      {"http", nullptr, nullptr, "gw", 3128, "4:http0:0:2:gw4:3128"},
      {nullptr, "alice", "s:cr3t", "proxy.example", 80, "4:http5:alice6:s:cr3t13:proxy.example2:80"},
      {"http", "", "", nullptr, 0, "4:http0:0:0:1:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    ProxyConfig proxy{};
    proxy.in_use = 1;
    proxy.scheme = const_cast<char*>(c.scheme);
    proxy.user = const_cast<char*>(c.user);
    proxy.password = const_cast<char*>(c.password);
    proxy.host = const_cast<char*>(c.host);
    proxy.port = c.port;
    PoolKey key;
    ASSERT_TRUE(key_of_request(&key, &u.url, &opts, &proxy));
    EXPECT_EQ(or_null(key.proxy_identity), c.expect);
    pool_key_free(&key);
  }
  ProxyConfig unused{};
  unused.host = const_cast<char*>("gw");
  PoolKey key;
  ASSERT_TRUE(key_of_request(&key, &u.url, &opts, &unused));
  EXPECT_EQ(key.proxy_identity, nullptr) << "a proxy not in use is no identity";
  pool_key_free(&key);
}

TEST(PoolKeyBuild, JoinedPinsAreLimited) {
  UrlFixture u("https://example.org/");
  RequestOptions opts;
  request_options_init(&opts);
  std::string big(40000, 'p');
  const char* pins[] = {big.c_str(), big.c_str()};
  TlsOptions tls;
  tls_options_init(&tls);
  tls.pins = pins;
  tls.pin_count = 2;
  opts.tls = &tls;
  test::LiveBlocks live;
  PoolKey key;
  EXPECT_FALSE(key_of_request(&key, &u.url, &opts, nullptr));
  EXPECT_EQ(key.host, nullptr);
  EXPECT_TRUE(live.leak_free());
  tls.pin_count = 1;
  EXPECT_TRUE(key_of_request(&key, &u.url, &opts, nullptr));
  EXPECT_EQ(std::strlen(key.pins), big.size());
  pool_key_free(&key);
}

TEST(PoolKeyBuild, UnderAllocationFailure) {
  UrlFixture u("https://example.org/");
  RequestOptions opts;
  request_options_init(&opts);
  const char* pins[] = {"sha256//a", "sha256//b"};
  TlsOptions tls;
  tls_options_init(&tls);
  tls.pins = pins;
  tls.pin_count = 2;
  tls.ca_extra = "/extra.pem";
  opts.tls = &tls;
  opts.ca_file = "/ca.pem";
  ProxyConfig proxy{};
  proxy.in_use = 1;
  proxy.host = const_cast<char*>("gw");
  proxy.user = const_cast<char*>("u");
  proxy.password = const_cast<char*>("p");
  proxy.port = 3128;
  test::for_each_allocation_failure([&] {
    PoolKey key;
    if (key_of_request(&key, &u.url, &opts, &proxy)) {
      PoolKey copy;
      if (pool_key_copy(&copy, &key)) {
        EXPECT_TRUE(pool_key_equal(&copy, &key));
      } else {
        EXPECT_EQ(copy.scheme, nullptr);
        EXPECT_EQ(copy.pins, nullptr);
      }
      pool_key_free(&copy);
    } else {
      EXPECT_EQ(key.scheme, nullptr);
      EXPECT_EQ(key.proxy_identity, nullptr);
    }
    pool_key_free(&key);
  });
}

TEST(PoolKeyEqual, NullsAndIdentity) {
  Key a;
  EXPECT_TRUE(pool_key_equal(&a, &a));
  EXPECT_FALSE(pool_key_equal(&a, nullptr));
  EXPECT_FALSE(pool_key_equal(nullptr, &a));
  PoolKey empty1;
  PoolKey empty2;
  pool_key_init(&empty1);
  pool_key_init(&empty2);
  EXPECT_TRUE(pool_key_equal(&empty1, &empty2)) << "two null strings are equal";
  // A literal and not a counted string, so these two keys must not be given to pool_key_free.
  empty2.host = const_cast<char*>("");
  EXPECT_FALSE(pool_key_equal(&empty1, &empty2)) << "null never equals a string";
  EXPECT_FALSE(pool_key_same_origin(&empty1, &empty2));
}

}  // namespace
}  // namespace mv
