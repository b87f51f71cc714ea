#include "tls/resume_openssl.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net/tcp.h"
#include "support/alloc_check.h"
#include "support/resume_server.h"
#include "support/test_certs.h"
#include "tls/session.h"
#include "tls/session_cache.h"
#include "tls/verify_openssl.h"

namespace mv {
namespace {

using test::IssueMode;
using test::ResumeServer;
using test::test_certs;

TlsOptions trusting(const char* ca_file = nullptr) {
  TlsOptions o;
  tls_options_init(&o);
  o.trust_source = 1;
  o.ca_file = ca_file != nullptr ? ca_file : test_certs().ca_file.c_str();
  return o;
}

struct Outcome {
  ErrorCode rc = mv_ok;
  ErrorInfo err{};
  bool resumed = false;
  std::string body;
};

// One connection to the server and one request over it, with the sessions of cache under key.
Outcome fetch(const ResumeServer& server, const char* host, const TlsOptions& opts,
              TlsSessionCache* cache, const std::string& key = "the key") {
  Outcome o;
  error_clear(&o.err);
  ByteStream* tcp = nullptr;
  o.rc = tcp_connect(&tcp, "127.0.0.1", server.port(), deadline_after_ms(5000), nullptr, &o.err);
  if (o.rc != mv_ok) return o;
  TlsResume resume{cache, reinterpret_cast<const uint8_t*>(key.data()), key.size()};
  ByteStream* tls = nullptr;
  o.rc = tls_connect_resuming(&tls, tcp, host, &opts, &resume, deadline_after_ms(5000), &o.err);
  if (o.rc != mv_ok) {
    stream_close(tcp);
    stream_destroy(tcp);
    return o;
  }
  TlsInfo info;
  o.resumed = tls_get_info(tls, &info) && info.resumed == 1;
  static const char kRequest[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (stream_write_all(tls, reinterpret_cast<const uint8_t*>(kRequest), sizeof kRequest - 1,
                       deadline_after_ms(5000), &o.err)) {
    uint8_t buf[4096];
    for (;;) {
      int64_t r = stream_read(tls, buf, sizeof buf, deadline_after_ms(5000), &o.err);
      if (r <= 0) break;
      o.body.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
    }
  }
  stream_close(tls);
  stream_destroy(tls);
  return o;
}

std::string pin_of_leaf(const char* kind) {
  FILE* f = std::fopen(test_certs().leaf(kind).cert.c_str(), "rb");
  X509* cert = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) std::fclose(f);
  char pin[64] = "";
  if (cert != nullptr) tls_pin_of(cert, pin, sizeof pin);
  X509_free(cert);
  return pin;
}

class TlsResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_certs().ok) GTEST_SKIP() << "cannot generate test certificates: " << test_certs().failure;
    cache_ = tls_session_cache_create();
    ASSERT_NE(cache_, nullptr);
  }
  void TearDown() override { tls_session_cache_release(cache_); }
  TlsSessionCache* cache_ = nullptr;
};

TEST_F(TlsResumeTest, ResumesWhatEachKindOfServerIssues) {
  struct Case {
    const char* name;
    IssueMode mode;
    const char* leaf;
    bool resumes;
  } cases[] = {
      {"TLS 1.3 tickets", IssueMode::tls13_tickets, "good", true},
      {"TLS 1.2 tickets", IssueMode::tls12_tickets, "good", true},
      {"TLS 1.2 session IDs", IssueMode::tls12_session_ids, "good", true},
      // The chain is verified again on resumption, intermediate included.
      {"TLS 1.3, chain with an intermediate", IssueMode::tls13_tickets, "chained", true},
      {"TLS 1.2, chain with an intermediate", IssueMode::tls12_session_ids, "chained", true},
      {"a server that issues nothing", IssueMode::none, "good", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls_session_cache_clear(cache_);
    ResumeServer server(c.mode, c.leaf);
    ASSERT_NE(server.port(), 0);
    TlsOptions o = trusting();
    std::vector<bool> client;
    for (int i = 0; i < 3; ++i) {
      Outcome got = fetch(server, "localhost", o, cache_);
      ASSERT_EQ(got.rc, mv_ok) << got.err.message;
      EXPECT_NE(got.body.find("\r\n\r\nok"), std::string::npos) << got.body;
      client.push_back(got.resumed);
    }
    std::vector<bool> expected = {false, c.resumes, c.resumes};
    EXPECT_EQ(client, expected);
    EXPECT_EQ(server.resumed(3), expected) << "the server agrees";
    if (!c.resumes) {
      EXPECT_EQ(tls_session_cache_count(cache_), 0u);
    }
  }
}

TEST_F(TlsResumeTest, ASessionTheServerNoLongerKnowsGivesAFullHandshake) {
  for (IssueMode mode : {IssueMode::tls13_tickets, IssueMode::tls12_session_ids}) {
    tls_session_cache_clear(cache_);
    TlsOptions o = trusting();
    {
      ResumeServer first(mode);
      ASSERT_EQ(fetch(first, "localhost", o, cache_).rc, mv_ok);
    }
    ASSERT_GT(tls_session_cache_count(cache_), 0u);
    // Another server with its own ticket keys and session cache, offered the same session.
    ResumeServer second(mode);
    Outcome got = fetch(second, "localhost", o, cache_);
    EXPECT_EQ(got.rc, mv_ok) << got.err.message;
    EXPECT_FALSE(got.resumed);
    EXPECT_EQ(second.resumed(1), std::vector<bool>{false});
    EXPECT_TRUE(fetch(second, "localhost", o, cache_).resumed) << "its own session resumes";
  }
}

// Offered the session anyway (the same key bytes), a connection under stricter settings still
// fails: resumption never stands in for the certificate checks or the pins.
TEST_F(TlsResumeTest, AResumedHandshakeIsVerifiedLikeAFullOne) {
  std::string other_pin = pin_of_leaf("other-host");
  ASSERT_FALSE(other_pin.empty());
  const char* pins[] = {other_pin.c_str()};
  struct Case {
    const char* name;
    const char* host;
    const char* ca_file;
    bool pinned;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {"pins that do not match", "localhost", nullptr, true, mv_tls_pin_error,
       "the certificate for 'localhost' matches none of the 1 `pins`"},
      {"a CA that did not sign it", "localhost", test_certs().other_ca.c_str(), false,
       mv_tls_certificate_error,
       "certificate verification failed for 'localhost': unable to get local issuer certificate"},
  };
  for (IssueMode mode : {IssueMode::tls13_tickets, IssueMode::tls12_session_ids}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == IssueMode::tls13_tickets ? " 1.3" : " 1.2"));
      tls_session_cache_clear(cache_);
      ResumeServer server(mode);
      TlsOptions o = trusting();
      ASSERT_EQ(fetch(server, "localhost", o, cache_).rc, mv_ok);
      TlsOptions strict = trusting(c.ca_file);
      if (c.pinned) {
        strict.pins = pins;
        strict.pin_count = 1;
      }
      Outcome got = fetch(server, c.host, strict, cache_);
      EXPECT_EQ(got.rc, c.code);
      EXPECT_STREQ(got.err.message, c.message);
      EXPECT_EQ(server.resumed(2), (std::vector<bool>{false, true}))
          << "the failure came after a resumed handshake";
    }
  }
}

TEST_F(TlsResumeTest, NothingIsOfferedOrKeptWithResumeOff) {
  ResumeServer server(IssueMode::tls13_tickets);
  TlsOptions off = trusting();
  off.resume = 0;
  EXPECT_EQ(fetch(server, "localhost", off, cache_).rc, mv_ok);
  EXPECT_EQ(tls_session_cache_count(cache_), 0u) << "nothing kept";
  TlsOptions on = trusting();
  ASSERT_EQ(fetch(server, "localhost", on, cache_).rc, mv_ok);
  ASSERT_GT(tls_session_cache_count(cache_), 0u);
  uint64_t kept = tls_session_cache_count(cache_);
  Outcome got = fetch(server, "localhost", off, cache_);
  EXPECT_FALSE(got.resumed) << "nothing offered";
  EXPECT_EQ(tls_session_cache_count(cache_), kept);
  // And without a cache at all.
  EXPECT_FALSE(fetch(server, "localhost", on, nullptr).resumed);
  EXPECT_EQ(server.resumed(4), (std::vector<bool>{false, false, false, false}));
}

TEST_F(TlsResumeTest, TicketsArrivingAfterAClearAreRefused) {
  ResumeServer server(IssueMode::tls13_tickets);
  TlsOptions o = trusting();
  ByteStream* tcp = nullptr;
  ErrorInfo err;
  error_clear(&err);
  ASSERT_EQ(tcp_connect(&tcp, "127.0.0.1", server.port(), deadline_after_ms(5000), nullptr, &err),
            mv_ok);
  std::string key = "k";
  TlsResume resume{cache_, reinterpret_cast<const uint8_t*>(key.data()), key.size()};
  ByteStream* tls = nullptr;
  ASSERT_EQ(tls_connect_resuming(&tls, tcp, "localhost", &o, &resume, deadline_after_ms(5000),
                                 &err),
            mv_ok);
  // The client's handshake ends when its Finished leaves: the tickets come after.
  tls_session_cache_clear(cache_);
  static const char kRequest[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(stream_write_all(tls, reinterpret_cast<const uint8_t*>(kRequest),
                               sizeof kRequest - 1, deadline_after_ms(5000), &err));
  uint8_t buf[4096];
  while (stream_read(tls, buf, sizeof buf, deadline_after_ms(5000), &err) > 0) {
  }
  EXPECT_EQ(tls_session_cache_count(cache_), 0u);
  // The connection keeps the cache alive after its owner let go.
  tls_session_cache_retain(cache_);
  stream_close(tls);
  stream_destroy(tls);
  tls_session_cache_release(cache_);
}

TEST_F(TlsResumeTest, ResumedConnectUnderAllocationFailure) {
  ResumeServer server(IssueMode::tls13_tickets);
  TlsOptions o = trusting();
  // The trust context and a first session exist before the counting starts.
  ASSERT_EQ(fetch(server, "localhost", o, cache_).rc, mv_ok);
  test::for_each_allocation_failure([&] {
    TlsSessionCache* cache = tls_session_cache_create();
    if (cache == nullptr) return;
    Outcome first = fetch(server, "localhost", o, cache);
    Outcome second = fetch(server, "localhost", o, cache);
    for (const Outcome* got : {&first, &second}) {
      EXPECT_TRUE(got->rc == mv_ok || got->rc == mv_memory_error) << got->err.message;
    }
    tls_session_cache_release(cache);
  });
}

}  // namespace
}  // namespace mv
