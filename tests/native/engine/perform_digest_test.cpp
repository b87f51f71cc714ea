// The perform loop's answer to a Digest challenge: once, on the kept connection, with the body
// sent again, and never to another origin or with a body that cannot go twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/perform.h"
#include "engine/records.h"
#include "h2/h2_test_server.h"
#include "pool/pool.h"
#include "support/alloc_check.h"
#include "support/script_server.h"
#include "support/upload_source.h"

namespace mv {
namespace {

using test::LiveBlocks;
using test::Script;
using test::ScriptServer;

std::string origin_of(const ScriptServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

const char kChallenge[] =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Basic realm=\"b\"\r\n"
    "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", qop=\"auth\", algorithm=SHA-256\r\n"
    "Content-Length: 7\r\n\r\nlocked\n";
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct Pool {
  ConnectionPool* pool = pool_create(nullptr);
  ~Pool() { pool_destroy(pool); }
};

// One perform_request with Digest credentials (unless told otherwise) and a pool.
struct DigestCall {
  Request req{};
  RequestOptions opts{};
  Response resp{};
  ErrorInfo err{};
  Pool pool;
  std::string body;
  std::vector<const char*> names;
  std::vector<const char*> values;

  DigestCall() {
    request_options_init(&opts);
    opts.pool = pool.pool;
    opts.digest_user = "Mufasa";
    opts.digest_password = "Circle of Life";
  }
  ~DigestCall() { response_free(&resp); }

  ErrorCode run(const std::string& url) {
    req.header_names = names.data();
    req.header_values = values.data();
    req.header_count = names.size();
    if (!body.empty()) {
      req.method = "POST";
      req.body = reinterpret_cast<const uint8_t*>(body.data());
      req.body_length = body.size();
    }
    return perform_request(&resp, url.c_str(), &req, &opts, &err);
  }
};

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

TEST(PerformDigest, AnswersOnTheSameConnectionWithTheBodyAgain) {
  LiveBlocks live;
  {
    ScriptServer server(Script().read_request().send(kChallenge).read_request().send(kOk));
    ASSERT_TRUE(server.ok());
    DigestCall c;
    c.body = "hello";
    c.names = {"Authorization"};
    c.values = {"Basic c2VjcmV0"};
    ASSERT_EQ(c.run(origin_of(server) + "/dir/index.html?q=1"), mv_ok) << c.err.message;
    EXPECT_EQ(c.resp.status, 200);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.resp.body.data), c.resp.body.length),
              "ok");
    pool_destroy(c.pool.pool);
    c.pool.pool = nullptr;
    EXPECT_EQ(server.accepted(), 1);
    std::string sent = server.received(0);
    EXPECT_EQ(count_of(sent, "POST /dir/index.html?q=1 HTTP/1.1\r\n"), 2u);
    EXPECT_EQ(count_of(sent, "\r\n\r\nhello"), 2u);
    // The caller's field goes first; the answer takes its place on the second request.
    size_t second = sent.find("POST", 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(sent.find("Authorization: Basic c2VjcmV0\r\n"), std::string::npos);
    EXPECT_EQ(sent.find("Authorization: Basic", second), std::string::npos);
    std::string answer = sent.substr(second);
    for (const char* part :
         {"Authorization: Digest username=\"Mufasa\", realm=\"r\", uri=\"/dir/index.html?q=1\", "
          "algorithm=SHA-256, nonce=\"n1\", nc=00000001, cnonce=\"",
          ", qop=auth, response=\""}) {
      EXPECT_NE(answer.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(sent.find("Circle"), std::string::npos);
  }
  EXPECT_TRUE(live.leak_free());
}

// Cases where the 401 is the response: how many requests the server saw says whether an answer
// went out.
TEST(PerformDigest, LeavesTheChallengeAsTheResponse) {
  struct Case {
    const char* name;
    std::string challenge;
    bool credentials;
    bool streamed;
    size_t requests;
  };
  const Case cases[] = {
      {"no credentials", kChallenge, false, false, 1},
      {"no Digest challenge",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"b\"\r\n"
       "Content-Length: 0\r\n\r\n",
       true, false, 1},
      {"malformed challenge",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\r\n"
       "Content-Length: 0\r\n\r\n",
       true, false, 1},
      {"streamed body", kChallenge, true, true, 1},
      {"refused answer", kChallenge, true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(Script().read_request().send(c.challenge).read_request().send(c.challenge));
    ASSERT_TRUE(server.ok());
    DigestCall call;
    if (!c.credentials) call.opts.digest_user = call.opts.digest_password = nullptr;
    test::Upload upload;
    if (c.streamed) {
      upload.pieces = {"hello"};
      upload.attach(&call.req);
      call.req.method = "PUT";
    }
    ASSERT_EQ(call.run(origin_of(server) + "/p"), mv_ok) << call.err.message;
    EXPECT_EQ(call.resp.status, 401);
    pool_destroy(call.pool.pool);
    call.pool.pool = nullptr;
    std::string sent = server.received(0);
    EXPECT_EQ(count_of(sent, " /p HTTP/1.1\r\n"), c.requests);
    EXPECT_EQ(count_of(sent, "Digest"), c.requests - 1);
  }
}

TEST(PerformDigest, NeverAnswersAnotherOrigin) {
  ScriptServer second(Script().read_request().send(kChallenge).read_request().send(kOk));
  ASSERT_TRUE(second.ok());
  ScriptServer first(Script().read_request().send(
      "HTTP/1.1 302 Found\r\nLocation: " + origin_of(second) + "/b\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(first.ok());
  DigestCall c;
  ASSERT_EQ(c.run(origin_of(first) + "/a"), mv_ok) << c.err.message;
  EXPECT_EQ(c.resp.status, 401);
  pool_destroy(c.pool.pool);
  c.pool.pool = nullptr;
  EXPECT_EQ(count_of(second.received(0), "GET /b HTTP/1.1\r\n"), 1u);
}

// Each URL of a chain within the origin may be challenged and answered: here /a, whose answer
// redirects to /b, which is challenged again. The answer to /a is not sent to /b.
TEST(PerformDigest, AnswersEachUrlOfARedirectChainWithinTheOrigin) {
  const std::string moved = "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n";
  ScriptServer server(Script()
                          .read_request()
                          .send(kChallenge)
                          .read_request()
                          .send(moved)
                          .read_request()
                          .send(kChallenge)
                          .read_request()
                          .send(kOk));
  ASSERT_TRUE(server.ok());
  DigestCall c;
  ASSERT_EQ(c.run(origin_of(server) + "/a"), mv_ok) << c.err.message;
  EXPECT_EQ(c.resp.status, 200);
  EXPECT_EQ(c.resp.redirects, 1);
  pool_destroy(c.pool.pool);
  c.pool.pool = nullptr;
  std::string sent = server.received(0);
  size_t to_b = sent.find("GET /b HTTP/1.1\r\n");
  ASSERT_NE(to_b, std::string::npos);
  size_t answer_b = sent.find("GET /b HTTP/1.1\r\n", to_b + 1);
  ASSERT_NE(answer_b, std::string::npos);
  EXPECT_NE(sent.substr(0, to_b).find("uri=\"/a\""), std::string::npos);
  EXPECT_EQ(sent.substr(to_b, answer_b - to_b).find("Authorization"), std::string::npos);
  EXPECT_NE(sent.substr(answer_b).find("uri=\"/b\""), std::string::npos);
}

// Over HTTP/2 the challenge's stream is read to its end and the answer goes on another stream of
// the same session.
TEST(PerformDigest, AnswersOnTheSameHttp2Session) {
  LiveBlocks live;
  {
    test::H2TestServer server(
        {test::H2Script()
             .head("401", {{"www-authenticate", "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\""}})
             .data("locked", true),
         test::H2Script().head("200").data("ok", true)});
    ASSERT_NE(server.port(), 0);
    DigestCall c;
    c.opts.http_version = HttpVersion::required;
    ASSERT_EQ(c.run("http://127.0.0.1:" + std::to_string(server.port()) + "/h2"), mv_ok)
        << c.err.message;
    EXPECT_EQ(c.resp.status, 200);
    EXPECT_EQ(c.resp.http_major, 2);
    EXPECT_EQ(server.connections(), 1);
    std::vector<test::ReceivedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].get("authorization"), "<none>");
    EXPECT_EQ(seen[1]
                  .get("authorization")
                  .rfind("Digest username=\"Mufasa\", realm=\"r\", "
                         "uri=\"/h2\", algorithm=MD5, nonce=\"n1\"",
                         0),
              0u);
  }
  EXPECT_TRUE(live.leak_free());
}

}  // namespace
}  // namespace mv
