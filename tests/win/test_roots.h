// The test certificates on Windows: tools/peers/certs.sh makes them at test time and tools/win.sh
// passes their folder in MORVEL_TLS_CERT_DIR. TestRoots trusts the test CA for the library's
// verification through a chain engine whose only root store is a memory store holding it, so the
// machine's certificate stores are never touched. certificate_outcomes() is what verification
// must make of each of them, whether it is handed the certificate or meets it in a handshake.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <wincrypt.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/socket_shim.h"  // running_on_wine
#include "tls/session_schannel.h"
#include "tls/verify_cryptoapi.h"

namespace mv::test {

// The folder of the test certificates, or empty when the tests run without it.
inline std::string cert_dir() {
  const char* dir = std::getenv("MORVEL_TLS_CERT_DIR");
  return dir != nullptr ? std::string(dir) : std::string();
}

// The DER bytes of one PEM certificate block; empty when it does not decode.
inline std::vector<BYTE> pem_to_der(const std::string& pem) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return {};
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr)) {
    return {};
  }
  der.resize(size);
  return der;
}

// The DER bytes of every certificate in a PEM file, in file order.
inline std::vector<std::vector<BYTE>> read_pem_certificates(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  std::vector<std::vector<BYTE>> certs;
  for (size_t at = pem.find(begin); at != std::string::npos;) {
    size_t next = pem.find(begin, at + begin.size());
    std::vector<BYTE> der = pem_to_der(pem.substr(at, next == std::string::npos ? next : next - at));
    if (!der.empty()) certs.push_back(std::move(der));
    at = next;
  }
  return certs;
}

inline HCERTSTORE new_memory_store() {
  return CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
}

// A leaf as a server presents it: the first certificate of <kind>.pem, in a store of its own that
// also holds the rest of the file, the certificates sent along with the leaf.
class Leaf {
 public:
  explicit Leaf(const std::string& kind) {
    store_ = new_memory_store();
    if (store_ == nullptr) return;
    for (const std::vector<BYTE>& der : read_pem_certificates(cert_dir() + "/" + kind + ".pem")) {
      CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                       static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS,
                                       cert_ == nullptr ? &cert_ : nullptr);
    }
  }
  ~Leaf() {
    if (cert_ != nullptr) CertFreeCertificateContext(cert_);
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  Leaf(const Leaf&) = delete;
  Leaf& operator=(const Leaf&) = delete;
  PCCERT_CONTEXT get() const { return cert_; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
};

constexpr DWORD kEngineConfigBytes =
    offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);
static_assert(kEngineConfigBytes == 80, "the chain engine record up to dwExclusiveFlags is 80 bytes");

// While alive, verification trusts the test CA and nothing else.
class TestRoots {
 public:
  TestRoots() {
    roots_ = new_memory_store();
    std::vector<std::vector<BYTE>> ca = read_pem_certificates(cert_dir() + "/ca.pem");
    if (roots_ == nullptr || ca.size() != 1 ||
        !CertAddEncodedCertificateToStore(roots_, X509_ASN_ENCODING, ca[0].data(),
                                          static_cast<DWORD>(ca[0].size()), CERT_STORE_ADD_ALWAYS,
                                          nullptr)) {
      return;
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The record up to dwExclusiveFlags (its Windows 7 form), which every Windows since accepts,
    // and wine too.
    config.cbSize = kEngineConfigBytes;
    config.hExclusiveRoot = roots_;
    if (CertCreateCertificateChainEngine(&config, &engine_)) verify_set_chain_engine(engine_);
  }
  ~TestRoots() {
    verify_set_chain_engine(nullptr);
    if (engine_ != nullptr) CertFreeCertificateChainEngine(engine_);
    if (roots_ != nullptr) CertCloseStore(roots_, 0);
  }
  TestRoots(const TestRoots&) = delete;
  TestRoots& operator=(const TestRoots&) = delete;
  bool ready() const { return engine_ != nullptr; }

 private:
  HCERTSTORE roots_ = nullptr;
  HCERTCHAINENGINE engine_ = nullptr;
};


inline std::string status_text(HRESULT status) {
  char text[kSspiStatusTextBytes];
  sspi_status_text(static_cast<SECURITY_STATUS>(status), text);
  return text;
}

// What verification makes of one test certificate for one host, with the test CA trusted.
struct CertificateOutcome {
  const char* kind;
  const char* host;
  int32_t verify_host;
  ErrorCode code;
  const char* message;  // followed by the status text of native when native is not 0
  HRESULT native;       // 0: none recorded
};

inline std::vector<CertificateOutcome> certificate_outcomes() {
  const char* not_for_localhost = "certificate is valid but not for 'localhost': ";
  const char* failed_localhost = "certificate verification failed for 'localhost': ";
  const char* not_for_server_auth =
      "certificate verification failed for 'localhost': it is not valid for server authentication";
  return {
      {"good", "localhost", 1, mv_ok, "", 0},
      // The intermediate comes from the certificates sent along with the leaf.
      {"chained", "localhost", 1, mv_ok, "", 0},
      {"other-host", "other.example", 1, mv_ok, "", 0},
      {"ip-not-in-san", "localhost", 1, mv_ok, "", 0},
      {"other-host", "localhost", 1, mv_tls_hostname_error, not_for_localhost, CERT_E_CN_NO_MATCH},
      {"good", "other.example", 1, mv_tls_hostname_error,
       "certificate is valid but not for 'other.example': ", CERT_E_CN_NO_MATCH},
      {"other-host", "localhost", 0, mv_ok, "", 0},
      {"expired", "localhost", 1, mv_tls_certificate_error, failed_localhost, CERT_E_EXPIRED},
      {"not-yet-valid", "localhost", 1, mv_tls_certificate_error, failed_localhost,
       CERT_E_EXPIRED},
      {"self-signed", "localhost", 1, mv_tls_certificate_error, failed_localhost,
       CERT_E_UNTRUSTEDROOT},
      {"self-signed", "localhost", 0, mv_tls_certificate_error, failed_localhost,
       CERT_E_UNTRUSTEDROOT},
      // wine's policy accepts a chain that stops short of a root; the chain's own status refuses
      // it, with the status Windows' policy gives.
      {"unknown-ca", "localhost", 1, mv_tls_certificate_error, failed_localhost, CERT_E_CHAINING},
      // Refused before any policy runs, whether or not the host is checked.
      {"client-auth-eku", "localhost", 1, mv_tls_certificate_error, not_for_server_auth, 0},
      {"client-auth-eku", "localhost", 0, mv_tls_certificate_error, not_for_server_auth, 0},
      {"cn-only", "localhost", 1, mv_tls_hostname_error,
       "certificate is valid but names 'localhost' only in its subject CN, which is not a host "
       "name",
       0},
      {"cn-only", "localhost", 0, mv_ok, "", 0},
      // The policy accepts the address text as a DNS name; only an IP address entry counts.
      {"ip-not-in-san", "127.0.0.1", 1, mv_tls_hostname_error,
       "certificate is valid but names no IP address '127.0.0.1'", 0},
      {"v6-as-dns", "[::1]", 1, mv_tls_hostname_error,
       "certificate is valid but names no IP address '[::1]'", 0},
  };
}

// Checks the error record a verification left against the outcome expected of it.
inline void expect_outcome(const CertificateOutcome& c, const ErrorInfo& err) {
  if (c.code == mv_ok) {
    EXPECT_EQ(err.code, 0) << err.message;
    return;
  }
  EXPECT_EQ(err.code, c.code);
  EXPECT_EQ(err.phase, Phase::tls);
  std::string message = c.message;
  if (c.native != 0) message += status_text(c.native);
  EXPECT_EQ(err.message, message);
  EXPECT_STREQ(err.native_source, c.native != 0 ? "schannel" : "");
  EXPECT_EQ(static_cast<HRESULT>(err.native_code), c.native);
}

}  // namespace mv::test
