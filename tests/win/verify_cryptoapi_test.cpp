// Certificate verification on CryptoAPI over the test certificates (test_roots.h; without
// MORVEL_TLS_CERT_DIR these tests skip): each outcome against a chain engine whose only root is
// the test CA, the alternative-name rule, the system's own engine, revocation on request,
// allocation failures, and the signatures of the set itself. Where wine and Windows answer
// differently, the test says which is which.
#include "tls/verify_cryptoapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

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

struct LocalFreeDeleter {
  void operator()(void* block) const { LocalFree(block); }
};

// The significant bytes of a CryptoAPI integer (little-endian), leading zeros not counted.
DWORD significant_bytes(const CRYPT_UINT_BLOB& n) {
  DWORD len = n.cbData;
  while (len > 0 && n.pbData[len - 1] == 0) --len;
  return len;
}

// Why the ECDSA signature of one signed object (a certificate or a CRL, DER) would not verify
// under wine whatever its value: empty when its r and s are 32 bytes each.
std::string short_signature_fault(const std::vector<BYTE>& der) {
  CERT_SIGNED_CONTENT_INFO* signed_info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_CERT, der.data(), static_cast<DWORD>(der.size()),
                           CRYPT_DECODE_ALLOC_FLAG | CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG,
                           nullptr, &signed_info, &size)) {
    return "not a signed object";
  }
  std::unique_ptr<CERT_SIGNED_CONTENT_INFO, LocalFreeDeleter> info(signed_info);
  CERT_ECC_SIGNATURE* ecc = nullptr;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ECC_SIGNATURE, info->Signature.pbData,
                           info->Signature.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &ecc, &size)) {
    return "its signature is not ECDSA";
  }
  std::unique_ptr<CERT_ECC_SIGNATURE, LocalFreeDeleter> halves(ecc);
  DWORD r = significant_bytes(halves->r);
  DWORD s = significant_bytes(halves->s);
  if (r == 32 && s == 32) return "";
  return "its signature's r is " + std::to_string(r) + " bytes and s " + std::to_string(s);
}

// wine 8 refuses an ECDSA signature whose r or s has a zero top byte, though it is valid (a bad
// signature for a certificate; a revocation list it then ignores), so tools/peers/certs.sh signs
// such an object again. Without that, about one set in eight failed the tests here on whichever
// certificate or CRL it happened to be; this names the object instead.
TEST_F(VerifyWin, EverySignatureOfTheTestSetIsFullWidth) {
  std::vector<std::string> pem_files;
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((test::cert_dir() + "/*.pem").c_str(), &found);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do {
    pem_files.push_back(found.cFileName);
  } while (FindNextFileA(h, &found));
  FindClose(h);
  for (const std::string& name : pem_files) {
    std::vector<std::vector<BYTE>> certs =
        test::read_pem_certificates(test::cert_dir() + "/" + name);
    EXPECT_FALSE(certs.empty()) << name;
    for (size_t i = 0; i < certs.size(); ++i) {
      EXPECT_EQ(short_signature_fault(certs[i]), "") << name << ", certificate " << i + 1;
    }
  }
  std::ifstream crl(test::cert_dir() + "/ca.crl", std::ios::binary);
  std::vector<BYTE> crl_der((std::istreambuf_iterator<char>(crl)),
                            std::istreambuf_iterator<char>());
  EXPECT_EQ(short_signature_fault(crl_der), "") << "ca.crl";
}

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
