#include "tls/session_cache.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <ctime>
#include <string>
#include <vector>

#include "support/alloc_check.h"

namespace mv {
namespace {

// A resumable OpenSSL session with a one-byte ID, made at made with a lifetime of seconds.
TlsSavedSession* make_session(int version, uint8_t id, long made = 0, long lifetime = 300) {
  SSL_SESSION* s = SSL_SESSION_new();
  SSL_SESSION_set_protocol_version(s, version);
  unsigned char sid[1] = {id};
  SSL_SESSION_set1_id(s, sid, 1);
  SSL_SESSION_set_time(s, made != 0 ? made : static_cast<long>(std::time(nullptr)));
  SSL_SESSION_set_timeout(s, lifetime);
  return reinterpret_cast<TlsSavedSession*>(s);
}

int id_of(TlsSavedSession* session) {
  if (session == nullptr) return -1;
  unsigned int len = 0;
  const unsigned char* id = SSL_SESSION_get_id(reinterpret_cast<SSL_SESSION*>(session), &len);
  return len == 1 ? id[0] : -1;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

bool put(TlsSessionCache* cache, const std::string& key, TlsSavedSession* s, bool single_use) {
  return tls_session_cache_put(cache, bytes(key), key.size(), tls_session_cache_generation(cache),
                               s, single_use);
}

// Takes one session for key and gives its ID (-1: none), freeing what was taken.
int take_id(TlsSessionCache* cache, const std::string& key) {
  TlsSavedSession* s = tls_session_cache_take(cache, bytes(key), key.size());
  int id = id_of(s);
  tls_saved_session_free(s);
  return id;
}

class SessionCacheTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tls_session_cache_release(cache_);
    EXPECT_TRUE(live_.leak_free());
  }
  test::LiveBlocks live_;
  TlsSessionCache* cache_ = tls_session_cache_create();
};

TEST_F(SessionCacheTest, TicketsAreTakenOnceAndSessionIdsStay) {
  ASSERT_NE(cache_, nullptr);
  ASSERT_TRUE(put(cache_, "k13", make_session(TLS1_3_VERSION, 1), true));
  ASSERT_TRUE(put(cache_, "k13", make_session(TLS1_3_VERSION, 2), true));
  ASSERT_TRUE(put(cache_, "k12", make_session(TLS1_2_VERSION, 3), false));
  EXPECT_EQ(tls_session_cache_count(cache_), 3u);
  // Newest first, each ticket once.
  EXPECT_EQ(take_id(cache_, "k13"), 2);
  EXPECT_EQ(take_id(cache_, "k13"), 1);
  EXPECT_EQ(take_id(cache_, "k13"), -1);
  // A TLS 1.2 session serves connection after connection, each with its own reference.
  TlsSavedSession* a = tls_session_cache_take(cache_, bytes("k12"), 3);
  TlsSavedSession* b = tls_session_cache_take(cache_, bytes("k12"), 3);
  EXPECT_EQ(id_of(a), 3);
  EXPECT_EQ(a, b);
  tls_saved_session_free(a);
  tls_saved_session_free(b);
  EXPECT_EQ(tls_session_cache_count(cache_), 1u);
  EXPECT_EQ(take_id(cache_, "k12"), 3) << "the cache's own reference is intact";
}

TEST_F(SessionCacheTest, KeysMatchByteForByte) {
  ASSERT_TRUE(put(cache_, std::string("ab\0c", 4), make_session(TLS1_2_VERSION, 7), false));
  for (const std::string& other :
       {std::string("ab"), std::string("ab\0", 3), std::string("AB\0c", 4),
        std::string("ab\0cd", 5), std::string()}) {
    EXPECT_EQ(take_id(cache_, other), -1) << "key of " << other.size() << " bytes";
  }
  EXPECT_EQ(take_id(cache_, std::string("ab\0c", 4)), 7);
  // The empty key is a key like any other.
  ASSERT_TRUE(put(cache_, "", make_session(TLS1_2_VERSION, 8), false));
  EXPECT_EQ(take_id(cache_, ""), 8);
}

TEST_F(SessionCacheTest, OldestGoFirstPerKeyAndInAll) {
  for (uint8_t id = 1; id <= kTlsSessionsPerKey + 1; ++id) {
    ASSERT_TRUE(put(cache_, "one", make_session(TLS1_3_VERSION, id), true));
  }
  EXPECT_EQ(tls_session_cache_count(cache_), kTlsSessionsPerKey);
  for (int id = static_cast<int>(kTlsSessionsPerKey) + 1; id >= 2; --id) {
    EXPECT_EQ(take_id(cache_, "one"), id);
  }
  EXPECT_EQ(take_id(cache_, "one"), -1) << "the oldest of the key made room";

  for (uint64_t i = 0; i <= kTlsSessionCacheEntries; ++i) {
    ASSERT_TRUE(put(cache_, "key" + std::to_string(i),
                    make_session(TLS1_2_VERSION, static_cast<uint8_t>(i)), false));
  }
  EXPECT_EQ(tls_session_cache_count(cache_), kTlsSessionCacheEntries);
  EXPECT_EQ(take_id(cache_, "key0"), -1) << "the oldest of all made room";
  EXPECT_EQ(take_id(cache_, "key1"), 1);
  EXPECT_EQ(take_id(cache_, "key" + std::to_string(kTlsSessionCacheEntries)),
            static_cast<int>(kTlsSessionCacheEntries));
}

TEST_F(SessionCacheTest, UnusableSessionsAreDroppedOnTheWay) {
  long now = static_cast<long>(std::time(nullptr));
  ASSERT_TRUE(put(cache_, "k", make_session(TLS1_2_VERSION, 1), false));
  ASSERT_TRUE(put(cache_, "k", make_session(TLS1_3_VERSION, 2, now - 600, 300), true));
  SSL_SESSION* no_id = SSL_SESSION_new();  // nothing to resume with
  SSL_SESSION_set_protocol_version(no_id, TLS1_2_VERSION);
  ASSERT_TRUE(put(cache_, "k", reinterpret_cast<TlsSavedSession*>(no_id), false));
  EXPECT_EQ(take_id(cache_, "k"), 1) << "past an expired ticket and a session without an ID";
  EXPECT_EQ(tls_session_cache_count(cache_), 1u);
}

TEST_F(SessionCacheTest, ClearStartsAGenerationThatRefusesLateSessions) {
  uint64_t before = tls_session_cache_generation(cache_);
  ASSERT_TRUE(put(cache_, "k", make_session(TLS1_3_VERSION, 1), true));
  tls_session_cache_clear(cache_);
  EXPECT_EQ(tls_session_cache_count(cache_), 0u);
  // A connection set up before the clear receives its ticket after it.
  EXPECT_FALSE(tls_session_cache_put(cache_, bytes("k"), 1, before,
                                     make_session(TLS1_3_VERSION, 2), true));
  EXPECT_EQ(take_id(cache_, "k"), -1);
  EXPECT_TRUE(put(cache_, "k", make_session(TLS1_3_VERSION, 3), true));
  EXPECT_EQ(take_id(cache_, "k"), 3);
}

TEST_F(SessionCacheTest, NullsAndSharedReferences) {
  EXPECT_FALSE(tls_session_cache_put(nullptr, bytes("k"), 1, 0, make_session(TLS1_2_VERSION, 1),
                                     false));
  EXPECT_FALSE(tls_session_cache_put(cache_, nullptr, 1, 0, make_session(TLS1_2_VERSION, 1),
                                     false));
  EXPECT_FALSE(tls_session_cache_put(cache_, bytes("k"), 1, 0, nullptr, false));
  EXPECT_EQ(tls_session_cache_take(nullptr, bytes("k"), 1), nullptr);
  EXPECT_EQ(tls_session_cache_count(nullptr), 0u);
  tls_session_cache_clear(nullptr);
  tls_session_cache_release(nullptr);
  tls_saved_session_free(nullptr);
  EXPECT_FALSE(tls_saved_session_usable(nullptr));

  // A stream's reference keeps the cache alive after its owner let go.
  tls_session_cache_retain(cache_);
  tls_session_cache_release(cache_);
  ASSERT_TRUE(put(cache_, "k", make_session(TLS1_2_VERSION, 1), false));
  EXPECT_EQ(take_id(cache_, "k"), 1);
}

TEST(SessionCacheAllocation, PutAndTakeUnderAllocationFailure) {
  test::for_each_allocation_failure([] {
    TlsSessionCache* cache = tls_session_cache_create();
    if (cache == nullptr) return;
    put(cache, "a", make_session(TLS1_3_VERSION, 1), true);
    put(cache, "a", make_session(TLS1_2_VERSION, 2), false);
    put(cache, "b", make_session(TLS1_2_VERSION, 3), false);
    int got = take_id(cache, "a");
    EXPECT_TRUE(got == 2 || got == 1 || got == -1) << got;
    tls_session_cache_release(cache);
  });
}

}  // namespace
}  // namespace mv
