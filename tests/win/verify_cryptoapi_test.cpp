// Certificate verification on CryptoAPI over the test certificates (test_roots.h; without
// MORVEL_TLS_CERT_DIR these tests skip): each outcome against a chain engine whose only root is
// the test CA, the alternative-name rule, the system's own engine, revocation on request, and
// allocation failures. Where wine and Windows answer differently, the test says which is which.
#include "tls/verify_cryptoapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "net/host_address.h"
#include "support/alloc_check.h"
#include "test_roots.h"

namespace mv {
namespace {

using test::status_text;

TlsOptions checks(int32_t verify_host, int32_t revocation = 0) {
  TlsOptions opts;
  tls_options_init(&opts);
  opts.verify_host = verify_host;
  opts.revocation = revocation;
  return opts;
}

class VerifyWin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::cert_dir().empty()) GTEST_SKIP() << "MORVEL_TLS_CERT_DIR is not set";
    roots_ = std::make_unique<test::TestRoots>();
    ASSERT_TRUE(roots_->ready());
  }
  std::unique_ptr<test::TestRoots> roots_;
};

TEST_F(VerifyWin, EachCertificateGetsItsOutcome) {
  for (const test::CertificateOutcome& c : test::certificate_outcomes()) {
    SCOPED_TRACE(std::string(c.kind) + " for " + c.host + (c.verify_host ? "" : " (host unchecked)"));
    test::Leaf leaf(c.kind);
    ASSERT_NE(leaf.get(), nullptr);
    TlsOptions opts = checks(c.verify_host);
    ErrorInfo err{};
    EXPECT_EQ(verify_server_certificate(leaf.get(), c.host, &opts, &err), c.code) << err.message;
    test::expect_outcome(c, err);
  }
}

TEST_F(VerifyWin, AddressHostsAreMatchedByThePolicyThenByTheirBytes) {
  // Windows' SSL policy matches an address against IP address entries; wine's compares DNS names
  // only, so there every address host fails the policy.
  const char* hosts[] = {"127.0.0.1", "::1", "[::1]"};
  test::Leaf leaf("good");
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    TlsOptions opts = checks(1);
    ErrorInfo err{};
    ErrorCode rc = verify_server_certificate(leaf.get(), host, &opts, &err);
    if (test::running_on_wine()) {
      EXPECT_EQ(rc, mv_tls_hostname_error);
      EXPECT_EQ(err.message, std::string("certificate is valid but not for '") + host +
                                 "': " + status_text(CERT_E_CN_NO_MATCH));
    } else {
      EXPECT_EQ(rc, mv_ok) << err.message;
    }
  }
}

TEST_F(VerifyWin, WeakKeysAndDigestsBreakTheStrongSignaturePolicy) {
  // Windows applies the strong-signature parameters to the chain. wine 8 takes them and applies
  // nothing: there the RSA-1024 leaf passes, and the SHA-1 one fails only because wine cannot
  // check an ECDSA signature over SHA-1 at all.
  const bool wine = test::running_on_wine();
  const std::string weak =
      "certificate verification failed for 'localhost': a key or signature digest in its chain "
      "is too weak for the system's strong-signature policy";
  struct Case {
    const char* kind;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"rsa-1024", wine ? mv_ok : mv_tls_certificate_error, wine ? "" : weak},
      {"sha1-signed", mv_tls_certificate_error,
       wine ? "certificate verification failed for 'localhost': " +
                  status_text(TRUST_E_CERT_SIGNATURE)
            : weak},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    test::Leaf leaf(c.kind);
    ASSERT_NE(leaf.get(), nullptr);
    TlsOptions opts = checks(1);
    ErrorInfo err{};
    EXPECT_EQ(verify_server_certificate(leaf.get(), "localhost", &opts, &err), c.code);
    EXPECT_EQ(err.message, c.message);
  }
}

TEST_F(VerifyWin, NothingIsCheckedWithoutVerification) {
  test::Leaf leaf("self-signed");
  TlsOptions opts = checks(0);
  opts.verify_peer = 0;
  ErrorInfo err{};
  EXPECT_EQ(verify_server_certificate(leaf.get(), "other.example", &opts, &err), mv_ok);
  EXPECT_EQ(verify_server_certificate(nullptr, "other.example", &opts, &err), mv_ok);
  EXPECT_EQ(verify_server_certificate(leaf.get(), "other.example", nullptr, &err), mv_ok);
  EXPECT_EQ(err.code, 0);
}

TEST_F(VerifyWin, InputsThatCannotBeCheckedAreRefused) {
  TlsOptions opts = checks(1);
  ErrorInfo err{};
  EXPECT_EQ(verify_server_certificate(nullptr, "localhost", &opts, &err), mv_tls_certificate_error);
  EXPECT_STREQ(err.message, "cannot build a certificate chain (0x80092004)");
  EXPECT_EQ(err.phase, Phase::tls);

  test::Leaf leaf("good");
  err = ErrorInfo{};
  EXPECT_EQ(verify_server_certificate(leaf.get(), "", &opts, &err), mv_tls_hostname_error);
  EXPECT_STREQ(err.message, "cannot prepare the host name for certificate verification");
  EXPECT_EQ(err.phase, Phase::tls);
}

TEST_F(VerifyWin, TheSystemEngineDoesNotTrustTheTestCa) {
  roots_.reset();
  test::Leaf leaf("good");
  TlsOptions opts = checks(1);
  ErrorInfo err{};
  EXPECT_EQ(verify_server_certificate(leaf.get(), "localhost", &opts, &err),
            mv_tls_certificate_error);
  // wine finds no issuer for it (the chain stops short); Windows may call its root untrusted.
  HRESULT native = static_cast<HRESULT>(err.native_code);
  EXPECT_TRUE(native == CERT_E_CHAINING || native == CERT_E_UNTRUSTEDROOT) << err.message;
  EXPECT_EQ(err.message, "certificate verification failed for 'localhost': " + status_text(native));
  EXPECT_STREQ(err.native_source, "schannel");
}

TEST_F(VerifyWin, RevocationIsCheckedOnRequest) {
  // The test leaves name no revocation source, so a check that is asked for cannot succeed: wine
  // reports the check failed, Windows that there was nothing to check or nobody to ask.
  test::Leaf leaf("good");
  TlsOptions opts = checks(1, 1);
  ErrorInfo err{};
  EXPECT_EQ(verify_server_certificate(leaf.get(), "localhost", &opts, &err),
            mv_tls_certificate_error);
  HRESULT native = static_cast<HRESULT>(err.native_code);
  EXPECT_TRUE(native == CERT_E_REVOCATION_FAILURE || native == CRYPT_E_NO_REVOCATION_CHECK ||
              native == CRYPT_E_REVOCATION_OFFLINE)
      << err.message;
  EXPECT_EQ(err.message, "certificate verification failed for 'localhost': " + status_text(native));
  EXPECT_STREQ(err.native_source, "schannel");
}

TEST_F(VerifyWin, RevokedCertificatesFailOnlyWhenRevocationIsChecked) {
  if (std::getenv("MORVEL_TLS_CRL_SERVED") == nullptr) GTEST_SKIP() << "no revocation list served";
  struct Case {
    const char* kind;
    int32_t revocation;
    ErrorCode code;
  };
  const Case cases[] = {
      {"unrevoked", 1, mv_ok},
      {"revoked", 1, mv_tls_certificate_error},
      {"revoked", 0, mv_ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.revocation ? " checked" : " unchecked"));
    test::Leaf leaf(c.kind);
    TlsOptions opts = checks(1, c.revocation);
    ErrorInfo err{};
    EXPECT_EQ(verify_server_certificate(leaf.get(), "localhost", &opts, &err), c.code)
        << err.message;
    if (c.code == mv_ok) continue;
    // The policy's word for it: CERT_E_REVOKED on wine, CRYPT_E_REVOKED on Windows.
    HRESULT native = static_cast<HRESULT>(err.native_code);
    EXPECT_TRUE(native == CERT_E_REVOKED || native == CRYPT_E_REVOKED) << err.message;
    EXPECT_EQ(err.message, "certificate verification failed for 'localhost': " + status_text(native));
    EXPECT_STREQ(err.native_source, "schannel");
  }
}

TEST_F(VerifyWin, AllocationFailuresLeakNothing) {
  test::Leaf leaf("good");
  test::for_each_allocation_failure([&] {
    TlsOptions opts = checks(1);
    ErrorInfo err{};
    ErrorCode rc = verify_server_certificate(leaf.get(), "localhost", &opts, &err);
    if (rc != mv_ok) {
      EXPECT_EQ(rc, mv_memory_error);
      EXPECT_STREQ(err.message, "cannot prepare the host name for certificate verification");
    }
  });
}

TEST_F(VerifyWin, AlternativeNameEntries) {
  test::Leaf good("good");
  test::Leaf cn_only("cn-only");
  test::Leaf ip_as_dns("ip-not-in-san");
  const uint8_t v4[4] = {127, 0, 0, 1};
  const uint8_t v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t other[4] = {127, 0, 0, 2};
  const auto* localhost = reinterpret_cast<const uint8_t*>("localhost");
  const auto* address_text = reinterpret_cast<const uint8_t*>("127.0.0.1");
  struct Case {
    const char* name;
    PCCERT_CONTEXT cert;
    DWORD type;
    const uint8_t* bytes;
    uint64_t len;
    bool found;
  };
  const Case cases[] = {
      {"any DNS name", good.get(), kSanDns, nullptr, 0, true},
      {"that DNS name", good.get(), kSanDns, localhost, 9, true},
      {"a prefix of a DNS name", good.get(), kSanDns, localhost, 8, false},
      {"IPv4 bytes", good.get(), kSanIp, v4, 4, true},
      {"IPv6 bytes", good.get(), kSanIp, v6, 16, true},
      {"other IPv4 bytes", good.get(), kSanIp, other, 4, false},
      {"a type it lacks", good.get(), CERT_ALT_NAME_URL, nullptr, 0, false},
      {"no extension", cn_only.get(), kSanDns, nullptr, 0, false},
      {"address text as a DNS name", ip_as_dns.get(), kSanDns, address_text, 9, true},
      {"no IP entry", ip_as_dns.get(), kSanIp, nullptr, 0, false},
      {"no certificate", nullptr, kSanDns, nullptr, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(san_has_entry(c.cert, c.type, c.bytes, c.len), c.found);
  }
}

// The shared parsing on Winsock's resolver, which answers nothing before the library starts it.
TEST(HostAddressWin, AddressesAndNames) {
  struct Case {
    std::string host;
    uint64_t len;  // 0: a name
  };
  const Case cases[] = {
      {"127.0.0.1", 4}, {"[::1]", 16}, {"::1", 16}, {"localhost", 0}, {"[]", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    uint8_t out[16] = {};
    uint64_t len = 0;
    EXPECT_EQ(host_ip_bytes(c.host.c_str(), out, &len), c.len != 0);
    if (c.len != 0) {
      EXPECT_EQ(len, c.len);
      EXPECT_EQ(out[len - 1], 1);
    }
  }
}

}  // namespace
}  // namespace mv
