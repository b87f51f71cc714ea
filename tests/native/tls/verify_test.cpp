#include "tls/verify_openssl.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/alloc_check.h"
#include "support/test_certs.h"

namespace mv {
namespace {

using test::test_certs;

// Debian's default security level, which the test leaves other than the weak ones satisfy.
constexpr int kLevel = 2;

X509* load_cert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return cert;
}

struct Cert {
  X509* x = nullptr;
  explicit Cert(const std::string& path) : x(load_cert(path)) {}
  ~Cert() { X509_free(x); }
};

struct Store {
  X509_STORE* s = X509_STORE_new();
  explicit Store(const std::string& ca_file) { X509_STORE_load_file(s, ca_file.c_str()); }
  ~Store() { X509_STORE_free(s); }
};

TlsOptions verify_options(int32_t verify_peer, int32_t verify_host) {
  TlsOptions o;
  tls_options_init(&o);
  o.verify_peer = verify_peer;
  o.verify_host = verify_host;
  return o;
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_certs().ok) GTEST_SKIP() << "cannot generate test certificates: " << test_certs().failure;
  }
};

struct VerifyCase {
  const char* leaf;
  const char* host;
  int32_t verify;       // verify_peer and verify_host
  bool send_chain;      // pass the leaf's intermediate as untrusted
  ErrorCode code;
  const char* message;  // exact message; "" for success
};

TEST_F(VerifyTest, ThreeLayersInOrder) {
  const VerifyCase cases[] = {
      {"good", "localhost", 1, false, mv_ok, ""},
      {"good", "LOCALHOST", 1, false, mv_ok, ""},
      {"good", "127.0.0.1", 1, false, mv_ok, ""},
      {"good", "::1", 1, false, mv_ok, ""},
      {"good", "[::1]", 1, false, mv_ok, ""},
      {"chained", "localhost", 1, true, mv_ok, ""},
      {"chained", "localhost", 1, false, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': unable to get local issuer certificate"},
      {"good", "127.0.0.2", 1, false, mv_tls_hostname_error,
       "certificate is valid but not for '127.0.0.2': IP address mismatch"},
      {"good", "[::2]", 1, false, mv_tls_hostname_error,
       "certificate is valid but not for '[::2]': IP address mismatch"},
      {"good", "other.example", 1, false, mv_tls_hostname_error,
       "certificate is valid but not for 'other.example': hostname mismatch"},
      {"expired", "localhost", 1, false, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': certificate has expired"},
      {"not-yet-valid", "localhost", 1, false, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': certificate is not yet valid"},
      {"unknown-ca", "localhost", 1, false, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': unable to get local issuer certificate"},
      {"self-signed", "localhost", 1, false, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': self-signed certificate"},
      {"other-host", "localhost", 1, false, mv_tls_hostname_error,
       "certificate is valid but not for 'localhost': hostname mismatch"},
      // The subject CN passes standard matching; the alternative-name rule still refuses it.
      {"cn-only", "localhost", 1, false, mv_tls_hostname_error,
       "certificate is valid but names 'localhost' only in its subject CN, which is not a host "
       "name"},
      // An address written as a DNS name is not an address entry.
      {"ip-as-dns", "127.0.0.1", 1, false, mv_tls_hostname_error,
       "certificate is valid but not for '127.0.0.1': IP address mismatch"},
      {"client-auth", "localhost", 1, false, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': it is not valid for server "
       "authentication"},
      {"self-signed", "other.example", 0, false, mv_ok, ""},
      {"expired", "other.example", 0, false, mv_ok, ""},
  };
  Store trust(test_certs().ca_file);
  Cert intermediate(test_certs().path("intermediate.pem"));
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " for " + c.host);
    Cert leaf(test_certs().leaf(c.leaf).cert);
    ASSERT_NE(leaf.x, nullptr);
    STACK_OF(X509)* chain = sk_X509_new_null();
    if (c.send_chain) sk_X509_push(chain, intermediate.x);
    TlsOptions o = verify_options(c.verify, c.verify);
    ErrorInfo err;
    error_clear(&err);
    EXPECT_EQ(verify_server_certificate(leaf.x, chain, trust.s, kLevel, c.host, &o, &err), c.code);
    EXPECT_STREQ(err.message, c.message);
    if (c.code != mv_ok) {
      EXPECT_EQ(err.phase, Phase::tls);
    }
    if (c.code == mv_tls_certificate_error) {
      EXPECT_STREQ(err.native_source, "openssl");
      EXPECT_NE(err.native_code, 0);
    }
    sk_X509_free(chain);
  }
}

TEST_F(VerifyTest, SecurityLevelRefusesWeakKeysAndDigests) {
  struct Case {
    const char* leaf;
    int level;
    ErrorCode code;
    int status;
    const char* message;
  } cases[] = {
      {"rsa-1024", 2, mv_tls_certificate_error, X509_V_ERR_EE_KEY_TOO_SMALL,
       "certificate verification failed for 'localhost': its key is too weak for OpenSSL "
       "security level 2"},
      {"sha1-signed", 2, mv_tls_certificate_error, X509_V_ERR_CA_MD_TOO_WEAK,
       "certificate verification failed for 'localhost': a signature in its chain uses a digest "
       "algorithm that is too weak for OpenSSL security level 2"},
      // The level decides: the same leaves pass where the configured level allows them.
      {"rsa-1024", 0, mv_ok, 0, ""},
      {"sha1-signed", 0, mv_ok, 0, ""},
      {"good", 3, mv_ok, 0, ""},
  };
  Store trust(test_certs().ca_file);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " at level " + std::to_string(c.level));
    Cert leaf(test_certs().leaf(c.leaf).cert);
    ASSERT_NE(leaf.x, nullptr);
    TlsOptions o = verify_options(1, 1);
    ErrorInfo err;
    error_clear(&err);
    EXPECT_EQ(verify_server_certificate(leaf.x, nullptr, trust.s, c.level, "localhost", &o, &err),
              c.code);
    EXPECT_STREQ(err.message, c.message);
    EXPECT_EQ(err.native_code, c.status);
  }
}

TEST_F(VerifyTest, HostCheckCanBeLeftOutAlone) {
  Store trust(test_certs().ca_file);
  Cert leaf(test_certs().leaf("other-host").cert);
  TlsOptions o = verify_options(1, 0);
  ErrorInfo err;
  error_clear(&err);
  EXPECT_EQ(verify_server_certificate(leaf.x, nullptr, trust.s, kLevel, "localhost", &o, &err), mv_ok);
  // The chain is still checked.
  Cert expired(test_certs().leaf("expired").cert);
  EXPECT_EQ(verify_server_certificate(expired.x, nullptr, trust.s, kLevel, "localhost", &o, &err),
            mv_tls_certificate_error);
}

TEST_F(VerifyTest, EmptyHostCannotBeChecked) {
  Store trust(test_certs().ca_file);
  Cert leaf(test_certs().leaf("good").cert);
  TlsOptions o = verify_options(1, 1);
  ErrorInfo err;
  error_clear(&err);
  EXPECT_EQ(verify_server_certificate(leaf.x, nullptr, trust.s, kLevel, "", &o, &err),
            mv_tls_hostname_error);
  EXPECT_STREQ(err.message, "cannot prepare the host name for certificate verification");
}

TEST_F(VerifyTest, AnEmptyStoreTrustsNothing) {
  X509_STORE* empty = X509_STORE_new();
  Cert leaf(test_certs().leaf("good").cert);
  TlsOptions o = verify_options(1, 1);
  ErrorInfo err;
  error_clear(&err);
  EXPECT_EQ(verify_server_certificate(leaf.x, nullptr, empty, kLevel, "localhost", &o, &err),
            mv_tls_certificate_error);
  X509_STORE_free(empty);
}

TEST(HostIpBytes, AddressesAndNames) {
  struct Case {
    const char* host;
    uint64_t len;  // 0: a name
    uint8_t first;
    uint8_t last;
  } cases[] = {
      {"127.0.0.1", 4, 127, 1}, {"::1", 16, 0, 1}, {"[::1]", 16, 0, 1},
      {"[127.0.0.1]", 4, 127, 1}, {"localhost", 0, 0, 0}, {"", 0, 0, 0},
      {"[", 0, 0, 0}, {"[]", 0, 0, 0}, {"[::1", 0, 0, 0}, {"1.2.3.4.example", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    uint8_t out[16] = {};
    uint64_t len = 0;
    EXPECT_EQ(host_ip_bytes(c.host, out, &len), c.len != 0);
    if (c.len == 0) continue;
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(out[0], c.first);
    EXPECT_EQ(out[len - 1], c.last);
  }
  EXPECT_FALSE(host_ip_bytes(nullptr, nullptr, nullptr));
  // Past 63 bytes a text is a name, whatever it holds.
  std::string long_host = "0000:0000:0000:0000:0000:0000:0000:0001";
  while (long_host.size() < 64) long_host = "0" + long_host;
  uint8_t out[16];
  uint64_t len = 0;
  EXPECT_FALSE(host_ip_bytes(long_host.c_str(), out, &len));
}

TEST_F(VerifyTest, SanEntries) {
  Cert good(test_certs().leaf("good").cert);
  Cert cn_only(test_certs().leaf("cn-only").cert);
  Cert ip_as_dns(test_certs().leaf("ip-as-dns").cert);
  const uint8_t v4[4] = {127, 0, 0, 1};
  const uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t other[4] = {127, 0, 0, 2};
  EXPECT_TRUE(san_has_entry(good.x, GEN_DNS, nullptr, 0));
  EXPECT_TRUE(san_has_entry(good.x, GEN_DNS, reinterpret_cast<const uint8_t*>("localhost"), 9));
  EXPECT_FALSE(san_has_entry(good.x, GEN_DNS, reinterpret_cast<const uint8_t*>("localhos"), 8));
  EXPECT_TRUE(san_has_entry(good.x, GEN_IPADD, v4, 4));
  EXPECT_TRUE(san_has_entry(good.x, GEN_IPADD, v6, 16));
  EXPECT_FALSE(san_has_entry(good.x, GEN_IPADD, other, 4));
  EXPECT_FALSE(san_has_entry(good.x, GEN_IPADD, v4, 3));
  EXPECT_FALSE(san_has_entry(cn_only.x, GEN_DNS, nullptr, 0));
  EXPECT_FALSE(san_has_entry(ip_as_dns.x, GEN_IPADD, nullptr, 0));
  EXPECT_TRUE(san_has_entry(ip_as_dns.x, GEN_DNS, reinterpret_cast<const uint8_t*>("127.0.0.1"), 9));
  EXPECT_FALSE(san_has_entry(nullptr, GEN_DNS, nullptr, 0));
}

// The pin as the openssl command line computes it (the usual recipe for HPKP-style pins).
std::string pin_from_command_line(const std::string& cert) {
  std::string cmd = "openssl x509 -in '" + cert +
                    "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 "
                    "-binary | openssl base64 -A";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return "sha256//" + out;
}

TEST_F(VerifyTest, PinOfLeafMatchesTheCommandLine) {
  Cert good(test_certs().leaf("good").cert);
  char pin[64];
  ASSERT_TRUE(tls_pin_of(good.x, pin, sizeof pin));
  EXPECT_EQ(std::string(pin), pin_from_command_line(test_certs().leaf("good").cert));
  EXPECT_FALSE(tls_pin_of(good.x, pin, 52));
  EXPECT_FALSE(tls_pin_of(nullptr, pin, sizeof pin));
}

TEST_F(VerifyTest, Pins) {
  Cert good(test_certs().leaf("good").cert);
  Cert other(test_certs().leaf("other-host").cert);
  char good_pin[64], other_pin[64];
  ASSERT_TRUE(tls_pin_of(good.x, good_pin, sizeof good_pin));
  ASSERT_TRUE(tls_pin_of(other.x, other_pin, sizeof other_pin));
  struct Case {
    std::vector<const char*> pins;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {{}, mv_ok, ""},
      {{good_pin}, mv_ok, ""},
      {{other_pin, good_pin}, mv_ok, ""},
      {{other_pin}, mv_tls_pin_error,
       "the certificate for 'localhost' matches none of the 1 `pins`"},
      {{other_pin, other_pin, "not a pin"}, mv_tls_pin_error,
       "the certificate for 'localhost' matches none of the 3 `pins`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TlsOptions o = verify_options(1, 1);
    o.pins = c.pins.data();
    o.pin_count = c.pins.size();
    ErrorInfo err;
    error_clear(&err);
    EXPECT_EQ(verify_pins(good.x, "localhost", &o, &err), c.code);
    EXPECT_STREQ(err.message, c.message);
    if (c.code != mv_ok) {
      EXPECT_EQ(err.phase, Phase::tls);
    }
  }
}

TEST_F(VerifyTest, PinsUnderAllocationFailure) {
  Cert good(test_certs().leaf("good").cert);
  char good_pin[64];
  ASSERT_TRUE(tls_pin_of(good.x, good_pin, sizeof good_pin));
  const char* pins[] = {good_pin};
  test::for_each_allocation_failure([&] {
    TlsOptions o = verify_options(1, 1);
    o.pins = pins;
    o.pin_count = 1;
    ErrorInfo err;
    error_clear(&err);
    ErrorCode rc = verify_pins(good.x, "localhost", &o, &err);
    EXPECT_TRUE(rc == mv_ok || rc == mv_memory_error) << rc;
  });
}

}  // namespace
}  // namespace mv
