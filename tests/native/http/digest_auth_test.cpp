#include "http/digest_auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/alloc_check.h"

namespace mv {
namespace {

bool pick(const std::string& value, DigestChallenge* out, int32_t* have) {
  return digest_challenge_pick(value.data(), value.size(), out, have);
}

std::string answer_of(const DigestChallenge& c, const DigestAnswerInput& in, ErrorCode* rc) {
  ByteBuffer out;
  buffer_init(&out, 64, 0);
  ErrorInfo err;
  error_clear(&err);
  *rc = digest_answer_build(&c, &in, &out, &err);
  std::string text(reinterpret_cast<const char*>(out.data), out.length);
  buffer_free(&out);
  return text;
}

// The value of one parameter of an Authorization answer, quoted or not.
std::string param_of(const std::string& answer, const std::string& name) {
  std::string key = " " + name + "=";
  size_t at = answer.find(key);
  if (at == std::string::npos) return "<absent>";
  at += key.size();
  if (answer[at] == '"') return answer.substr(at + 1, answer.find('"', at + 1) - at - 1);
  return answer.substr(at, answer.find(',', at) - at);
}

// RFC 7616 section 3.9.1: the same request answered with SHA-256 and with MD5.
const char kRfcChallengeTail[] =
    "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
    "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";

DigestAnswerInput rfc_input() {
  DigestAnswerInput in;
  in.user = "Mufasa";
  in.password = "Circle of Life";
  in.method = "GET";
  in.uri = "/dir/index.html";
  in.cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  in.nc = 1;
  return in;
}

TEST(DigestAuthTest, AnswersTheRfcExamples) {
  struct Case {
    const char* algorithm;
    const char* response;
  };
  const Case cases[] = {
      {"SHA-256", "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    DigestChallenge ch;
    int32_t have = 0;
    ASSERT_TRUE(pick(std::string("Digest ") + kRfcChallengeTail + ", algorithm=" + c.algorithm,
                     &ch, &have));
    ASSERT_EQ(have, 1);
    ErrorCode rc;
    std::string answer = answer_of(ch, rfc_input(), &rc);
    ASSERT_EQ(rc, mv_ok);
    EXPECT_EQ(param_of(answer, "response"), c.response);
    EXPECT_EQ(answer.rfind("Digest ", 0), 0u);
    EXPECT_EQ(param_of(answer, "username"), "Mufasa");
    EXPECT_EQ(param_of(answer, "realm"), "http-auth@example.org");
    EXPECT_EQ(param_of(answer, "uri"), "/dir/index.html");
    EXPECT_EQ(param_of(answer, "algorithm"), c.algorithm);
    EXPECT_EQ(param_of(answer, "nc"), "00000001");
    EXPECT_EQ(param_of(answer, "qop"), "auth");
    EXPECT_EQ(param_of(answer, "cnonce"), "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ");
    EXPECT_EQ(param_of(answer, "opaque"), "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS");
    EXPECT_EQ(answer.find("Circle"), std::string::npos);
  }
}

// Values computed apart (Python's hashlib) with the formulas of RFC 7616 section 3.4, and of
// RFC 2069 without qop, from the RFC example's inputs.
TEST(DigestAuthTest, SessionUserhashAndLegacyForms) {
  struct Case {
    const char* name;
    std::string challenge;
    const char* response;
    const char* username;
  };
  const std::string base = std::string("Digest ") + kRfcChallengeTail;
  const Case cases[] = {
      // HA1 = MD5(MD5(Mufasa:realm:password):nonce:cnonce)
      {"MD5-sess", base + ", algorithm=MD5-sess", "e783283f46242139c486a698fec7211d", "Mufasa"},
      {"userhash", base + ", algorithm=SHA-256, userhash=true",
       "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1",
       "a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6"},
      {"no qop", "Digest realm=\"http-auth@example.org\", nonce=\"n1\"",
       "ba460545a56658cbd09f29ecb5d24d44", "Mufasa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DigestChallenge ch;
    int32_t have = 0;
    ASSERT_TRUE(pick(c.challenge, &ch, &have));
    ASSERT_EQ(have, 1);
    ErrorCode rc;
    std::string answer = answer_of(ch, rfc_input(), &rc);
    ASSERT_EQ(rc, mv_ok);
    EXPECT_EQ(param_of(answer, "response"), c.response);
    EXPECT_EQ(param_of(answer, "username"), c.username);
  }
}

TEST(DigestAuthTest, PicksAnAnswerableChallenge) {
  struct Case {
    const char* name;
    std::string value;
    bool well_formed;
    bool found;
    HashAlgorithm algorithm;
    const char* realm;
  };
  const Case cases[] = {
      {"plain", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", true, true, HashAlgorithm::md5,
       "r"},
      {"scheme and names any case", "dIgEsT REALM=\"r\", NONCE=n, Algorithm=sha-256", true, true,
       HashAlgorithm::sha256, "r"},
      {"SHA-256 preferred over an earlier MD5",
       "Digest realm=\"a\", nonce=\"n\", algorithm=MD5, Digest realm=\"b\", nonce=\"n\", "
       "algorithm=SHA-256",
       true, true, HashAlgorithm::sha256, "b"},
      {"first of equals", "Digest realm=\"a\", nonce=\"n\", Digest realm=\"b\", nonce=\"m\"", true,
       true, HashAlgorithm::md5, "a"},
      {"after Basic and a token68", "Basic realm=\"x\", Negotiate a/b+c==, Digest realm=\"r\", "
                                    "nonce=\"n\"",
       true, true, HashAlgorithm::md5, "r"},
      {"comma and escapes inside quotes", "Digest realm=\"a, \\\"b\\\"\", nonce=\"n\"", true, true,
       HashAlgorithm::md5, "a, \"b\""},
      {"unknown parameters ignored", "Digest realm=\"r\", nonce=\"n\", stale=true, domain=\"/\"",
       true, true, HashAlgorithm::md5, "r"},
      {"only Basic", "Basic realm=\"x\"", true, false, HashAlgorithm::md5, ""},
      {"no nonce", "Digest realm=\"r\", qop=\"auth\"", true, false, HashAlgorithm::md5, ""},
      {"no realm", "Digest nonce=\"n\"", true, false, HashAlgorithm::md5, ""},
      {"unknown algorithm", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", true, false,
       HashAlgorithm::md5, ""},
      {"only auth-int", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", true, false,
       HashAlgorithm::md5, ""},
      {"repeated parameter", "Digest realm=\"r\", nonce=\"n\", nonce=\"m\"", true, false,
       HashAlgorithm::md5, ""},
      {"Digest with a token68", "Digest abc==", true, false, HashAlgorithm::md5, ""},
      {"over-long nonce", "Digest realm=\"r\", nonce=\"" + std::string(600, 'n') + "\"", true,
       false, HashAlgorithm::md5, ""},
      {"empty", "", true, false, HashAlgorithm::md5, ""},
      {"unterminated quote", "Digest realm=\"r, nonce=\"n", false, false, HashAlgorithm::md5, ""},
      {"control byte in quotes", "Digest realm=\"r\x01\", nonce=\"n\"", false, false,
       HashAlgorithm::md5, ""},
      {"parameter before a scheme", "realm=\"r\", Digest nonce=\"n\"", false, false,
       HashAlgorithm::md5, ""},
      {"stray byte after a value", "Digest realm=\"r\"x, nonce=\"n\"", false, false,
       HashAlgorithm::md5, ""},
      // Right after the scheme "realm=" reads as a token68, which Digest never takes.
      {"empty first value", "Digest realm=, nonce=\"n\"", true, false, HashAlgorithm::md5, ""},
      {"missing value", "Digest nonce=\"n\", realm=", false, false, HashAlgorithm::md5, ""},
      {"not a token", "@", false, false, HashAlgorithm::md5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DigestChallenge ch;
    std::memset(&ch, 0, sizeof ch);
    int32_t have = 0;
    EXPECT_EQ(pick(c.value, &ch, &have), c.well_formed);
    EXPECT_EQ(have != 0, c.found);
    if (c.found) {
      EXPECT_EQ(ch.algorithm, c.algorithm);
      EXPECT_STREQ(ch.realm, c.realm);
    }
  }
}

// Prefix split: every way of cutting the value must either parse or fail, never read past it.
TEST(DigestAuthTest, EveryPrefixIsReadWithinBounds) {
  std::string value = std::string("Basic x==, Digest ") + kRfcChallengeTail + ", algorithm=SHA-256";
  for (size_t n = 0; n <= value.size(); ++n) {
    std::string prefix = value.substr(0, n);
    DigestChallenge ch;
    int32_t have = 0;
    pick(prefix, &ch, &have);
  }
}

TEST(DigestAuthTest, LaterFieldsReplaceOnlyWithAStrongerChallenge) {
  DigestChallenge ch;
  int32_t have = 0;
  ASSERT_TRUE(pick("Digest realm=\"sha\", nonce=\"n\", algorithm=SHA-256", &ch, &have));
  ASSERT_TRUE(pick("Digest realm=\"md5\", nonce=\"n\"", &ch, &have));
  EXPECT_STREQ(ch.realm, "sha");
  ASSERT_FALSE(pick("Digest realm=\"", &ch, &have));
  EXPECT_STREQ(ch.realm, "sha");
}

TEST(DigestAuthTest, QuotesWhatItEchoesAndRefusesControlsInTheUser) {
  DigestChallenge ch;
  int32_t have = 0;
  ASSERT_TRUE(pick("Digest realm=\"a\\\"b\", nonce=\"n\\\\m\"", &ch, &have));
  DigestAnswerInput in = rfc_input();
  in.user = "ann \"the\" user";
  ErrorCode rc;
  std::string answer = answer_of(ch, in, &rc);
  ASSERT_EQ(rc, mv_ok);
  EXPECT_NE(answer.find("username=\"ann \\\"the\\\" user\""), std::string::npos);
  EXPECT_NE(answer.find("realm=\"a\\\"b\""), std::string::npos);
  EXPECT_NE(answer.find("nonce=\"n\\\\m\""), std::string::npos);
  in.user = "ann\r\nX-Injected: 1";
  answer_of(ch, in, &rc);
  EXPECT_EQ(rc, mv_http_parse_error);
}

TEST(DigestAuthTest, AllocationFailuresLeakNothing) {
  DigestChallenge ch;
  int32_t have = 0;
  ASSERT_TRUE(pick(std::string("Digest ") + kRfcChallengeTail + ", algorithm=SHA-256-sess, "
                   "userhash=true", &ch, &have));
  test::for_each_allocation_failure([&] {
    ByteBuffer out;
    std::memset(&out, 0, sizeof out);
    ErrorInfo err;
    error_clear(&err);
    DigestAnswerInput in = rfc_input();
    ErrorCode rc = buffer_init(&out, 16, 0) ? digest_answer_build(&ch, &in, &out, &err)
                                            : mv_memory_error;
    EXPECT_TRUE(rc == mv_ok || rc == mv_memory_error) << rc;
    buffer_free(&out);
  });
}

}  // namespace
}  // namespace mv
