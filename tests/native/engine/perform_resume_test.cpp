// Session resumption through the whole request path: two requests, each on a new connection (the
// server closes after every response), and whether the second resumed the first one's session.
// A session must only ever be offered where the pool could have reused the connection itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/perform.h"
#include "engine/records.h"
#include "pool/pool.h"
#include "support/alloc_check.h"
#include "support/resume_server.h"
#include "support/test_certs.h"
#include "trace/trace_log.h"

namespace mv {
namespace {

using test::IssueMode;
using test::ResumeServer;
using test::test_certs;

// What one request is made with; the defaults trust the test CA.
struct Settings {
  std::string host = "127.0.0.1";
  std::string ca_file = test_certs().ca_file;
  std::vector<std::string> pins;
  int32_t verify = 1;
  int32_t min_version = 12;
  int32_t resume = 1;
  HttpVersion http_version = HttpVersion::automatic;
  ConnectionPool* pool = nullptr;  // null: the test's pool
};

struct Result {
  ErrorCode rc = mv_ok;
  std::string message;
  bool resumed = false;
  std::string tls_done;  // the detail of the trace's TLS event
};

Result perform(const ResumeServer& server, const Settings& s, ConnectionPool* pool) {
  TlsOptions tls;
  tls_options_init(&tls);
  std::vector<const char*> pins;
  for (const std::string& p : s.pins) pins.push_back(p.c_str());
  tls.pins = pins.data();
  tls.pin_count = pins.size();
  tls.min_version = s.min_version;
  tls.resume = s.resume;
  RequestOptions opts;
  request_options_init(&opts);
  opts.timeout_ms = 5000;
  opts.verify = s.verify;
  opts.ca_file = s.ca_file.c_str();
  opts.tls = &tls;
  opts.http_version = s.http_version;
  opts.pool = s.pool != nullptr ? s.pool : pool;
  auto trace = std::make_unique<TraceLog>();
  trace_init(trace.get());
  opts.trace = trace.get();
  Response resp{};
  ErrorInfo err;
  error_clear(&err);
  Result r;
  r.rc = perform_request(&resp, server.url(s.host).c_str(), nullptr, &opts, &err);
  r.message = err.message;
  if (r.rc == mv_ok) {
    r.resumed = resp.tls_resumed != 0;
    response_free(&resp);
  }
  for (uint64_t i = 0; i < trace->count; ++i) {
    if (trace->events[i].event == kTraceTlsDone) r.tls_done = trace->events[i].detail;
  }
  return r;
}

// The pin of the "good" leaf, through the openssl command line.
std::string good_pin() {
  std::string path = test_certs().path("resume-pin.txt");
  std::string cmd = "openssl x509 -in '" + test_certs().leaf("good").cert +
                    "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 "
                    "-binary | openssl base64 -A > '" + path + "'";
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream in(path);
  std::string b64;
  std::getline(in, b64);
  return "sha256//" + b64;
}

class PerformResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_certs().ok) GTEST_SKIP() << "cannot generate test certificates: " << test_certs().failure;
  }
};

TEST_F(PerformResumeTest, OnlyTheSameSettingsInTheSamePoolResume) {
  std::string pin = good_pin();
  ASSERT_NE(pin, "sha256//");
  // The same CA at another path: equal trust, but another pool key.
  std::string ca_copy = test_certs().path("resume-ca-copy.pem");
  ASSERT_EQ(std::system(("cp '" + test_certs().ca_file + "' '" + ca_copy + "'").c_str()), 0);
  ConnectionPool* other_pool = pool_create(nullptr);
  struct Case {
    const char* name;
    std::function<void(Settings*)> second;  // how the second request differs from the first
    bool resumes;
  } cases[] = {
      {"the same settings", [](Settings*) {}, true},
      {"pins", [&](Settings* s) { s->pins = {pin}; }, false},
      {"another CA file", [&](Settings* s) { s->ca_file = ca_copy; }, false},
      {"verification off", [](Settings* s) { s->verify = 0; }, false},
      {"TLS 1.3 at least", [](Settings* s) { s->min_version = 13; }, false},
      {"another host name", [](Settings* s) { s->host = "localhost"; }, false},
      {"another ALPN offer", [](Settings* s) { s->http_version = HttpVersion::off; }, false},
      {"another pool", [&](Settings* s) { s->pool = other_pool; }, false},
      {"resume off", [](Settings* s) { s->resume = 0; }, false},
  };
  for (IssueMode mode : {IssueMode::tls13_tickets, IssueMode::tls12_session_ids}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == IssueMode::tls13_tickets ? ", 1.3" : ", 1.2"));
      if (mode == IssueMode::tls12_session_ids && std::string(c.name) == "TLS 1.3 at least") {
        continue;  // the server speaks TLS 1.2 only
      }
      ResumeServer server(mode);
      ConnectionPool* pool = pool_create(nullptr);
      pool_clear(other_pool);
      Settings first;
      Settings second;
      c.second(&second);
      Result a = perform(server, first, pool);
      ASSERT_EQ(a.rc, mv_ok) << a.message;
      EXPECT_FALSE(a.resumed);
      Result b = perform(server, second, pool);
      ASSERT_EQ(b.rc, mv_ok) << b.message;
      EXPECT_EQ(b.resumed, c.resumes);
      EXPECT_EQ(server.resumed(2), (std::vector<bool>{false, c.resumes})) << "the server agrees";
      EXPECT_EQ(b.tls_done, std::string(mode == IssueMode::tls13_tickets ? "TLSv1.3" : "TLSv1.2") +
                                (c.resumes ? " resumed" : ""));
      // The other way round as well: the second request's settings left nothing for the first's.
      if (!c.resumes) {
        ResumeServer again(mode);
        pool_clear(pool);
        pool_clear(other_pool);
        ASSERT_EQ(perform(again, second, pool).rc, mv_ok);
        Result d = perform(again, first, pool);
        EXPECT_EQ(d.resumed, false) << "a session made under the second settings served the first";
      }
      pool_destroy(pool);
    }
  }
  pool_destroy(other_pool);
}

TEST_F(PerformResumeTest, ClearingThePoolForgetsItsSessions) {
  ResumeServer server(IssueMode::tls13_tickets);
  ConnectionPool* pool = pool_create(nullptr);
  Settings s;
  ASSERT_EQ(perform(server, s, pool).rc, mv_ok);
  EXPECT_TRUE(perform(server, s, pool).resumed);
  pool_clear(pool);
  EXPECT_EQ(tls_session_cache_count(pool->tls_sessions), 0u);
  EXPECT_FALSE(perform(server, s, pool).resumed);
  EXPECT_TRUE(perform(server, s, pool).resumed);
  pool_destroy(pool);
}

TEST_F(PerformResumeTest, WithoutAPoolNothingIsKept) {
  ResumeServer server(IssueMode::tls13_tickets);
  Settings s;
  EXPECT_FALSE(perform(server, s, nullptr).resumed);
  EXPECT_FALSE(perform(server, s, nullptr).resumed);
}

TEST_F(PerformResumeTest, ResumedRequestsUnderAllocationFailure) {
  ResumeServer server(IssueMode::tls13_tickets);
  {
    // The trust context exists before the counting starts.
    ConnectionPool* warm = pool_create(nullptr);
    ASSERT_EQ(perform(server, Settings{}, warm).rc, mv_ok);
    pool_destroy(warm);
  }
  test::for_each_allocation_failure([&] {
    ConnectionPool* pool = pool_create(nullptr);
    if (pool == nullptr) return;
    for (int i = 0; i < 2; ++i) {
      Result r = perform(server, Settings{}, pool);
      EXPECT_TRUE(r.rc == mv_ok || r.rc == mv_memory_error) << r.message;
    }
    pool_destroy(pool);
  });
}

}  // namespace
}  // namespace mv
