// The chain parameters' strong-signature fields (Windows 8 and later) are declared only on
// request; this file is the one that builds a chain.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include "tls/verify_cryptoapi.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "core/alloc.h"
#include "net/host_address.h"
#include "tls/alt_name_rule.h"
#include "tls/session_schannel.h"

namespace mv {

namespace {

// The one extended key usage the chain must allow: TLS server authentication.
char kServerAuthUsage[] = "1.3.6.1.5.5.7.3.1";
// The strong-signature policy of the operating system (szOID_CERT_STRONG_SIGN_OS_1).
char kStrongSignPolicy[] = "1.3.6.1.4.1.311.72.1.1";
// The subject alternative name extension.
constexpr char kSubjectAltName[] = "2.5.29.17";
constexpr DWORD kRevocationFlags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
// SECURITY_FLAG_IGNORE_CERT_CN_INVALID, which lives in wininet.h with the rest of WinINet.
constexpr DWORD kIgnoreCertNameInvalid = 0x00001000;

std::atomic<HCERTCHAINENGINE> g_chain_engine{nullptr};

struct ChainFree {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;
struct LocalFreeDeleter {
  void operator()(void* block) const { LocalFree(block); }
};

// What a chain trust error bit means, as the status the SSL policy reports for it on Windows.
// The first bit of the table that is set names the failure.
struct TrustBit {
  DWORD bit;
  HRESULT status;
};
const TrustBit kTrustBits[] = {
    {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
    {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
    {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
    {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING},
    {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS},
    {CERT_TRUST_IS_OFFLINE_REVOCATION, CRYPT_E_REVOCATION_OFFLINE},
    {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, CRYPT_E_NO_REVOCATION_CHECK},
};

HRESULT trust_error_status(DWORD error_bits) {
  for (const TrustBit& t : kTrustBits) {
    if ((error_bits & t.bit) != 0) return t.status;
  }
  return TRUST_E_FAIL;
}

ErrorCode fail_with_status(ErrorInfo* err, ErrorCode code, const char* fmt, const char* host,
                           HRESULT status) {
  char text[kSspiStatusTextBytes];
  sspi_status_text(static_cast<SECURITY_STATUS>(status), text);
  error_set(err, code, Phase::tls, fmt, host, text);
  error_set_native(err, "schannel", static_cast<int32_t>(status));
  return code;
}

ErrorCode platform_failure(ErrorInfo* err, const char* fmt) {
  DWORD last = GetLastError();
  error_set(err, mv_tls_certificate_error, Phase::tls, fmt, static_cast<unsigned long>(last));
  error_set_native(err, "schannel", static_cast<int32_t>(last));
  return mv_tls_certificate_error;
}

// Layer 1: the chain to a trusted root, with the certificates the server sent as intermediates,
// for server authentication.
// The system's strong-signature policy (SHA-2 digests; RSA keys of 2048 bits and more, ECDSA of
// 256) applied to every certificate of the chain, the leaf included: the counterpart of OpenSSL's
// security level 2. A chain that breaks it carries CERT_TRUST_HAS_WEAK_SIGNATURE.
ErrorCode build_chain(PCCERT_CONTEXT cert, const TlsOptions* opts, Chain* out, ErrorInfo* err) {
  LPSTR usages[] = {kServerAuthUsage};
  CERT_STRONG_SIGN_PARA strong;
  std::memset(&strong, 0, sizeof strong);
  strong.cbSize = sizeof strong;
  strong.dwInfoChoice = CERT_STRONG_SIGN_OID_INFO_CHOICE;
  strong.pszOID = kStrongSignPolicy;
  CERT_CHAIN_PARA para;
  std::memset(&para, 0, sizeof para);
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  para.pStrongSignPara = &strong;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(g_chain_engine.load(), cert, nullptr, cert->hCertStore, &para,
                               opts->revocation != 0 ? kRevocationFlags : 0, nullptr, &chain) ||
      chain == nullptr) {
    if (chain != nullptr) CertFreeCertificateChain(chain);
    return platform_failure(err, "cannot build a certificate chain (0x%08lx)");
  }
  out->reset(chain);
  return mv_ok;
}

// The host as UTF-16 for the SSL policy.
ErrorCode wide_host(const char* host, std::unique_ptr<wchar_t, CountedFree>* out,
                    ErrorInfo* err) {
  const char* message = "cannot prepare the host name for certificate verification";
  int n = MultiByteToWideChar(CP_UTF8, 0, host, -1, nullptr, 0);
  // An empty text converts to its terminator alone, which names no host either.
  if (n <= 1) {
    error_set(err, mv_tls_hostname_error, Phase::tls, "%s", message);
    return mv_tls_hostname_error;
  }
  out->reset(static_cast<wchar_t*>(counted_alloc(static_cast<uint64_t>(n) * sizeof(wchar_t))));
  if (!*out) {
    error_set(err, mv_memory_error, Phase::tls, "%s", message);
    return mv_memory_error;
  }
  if (MultiByteToWideChar(CP_UTF8, 0, host, -1, out->get(), n) != n) {
    error_set(err, mv_tls_hostname_error, Phase::tls, "%s", message);
    return mv_tls_hostname_error;
  }
  return mv_ok;
}

// Layer 2: the platform's SSL policy, which matches the host against the certificate's names
// when wide_name is given.
ErrorCode run_ssl_policy(PCCERT_CHAIN_CONTEXT chain, const char* host, wchar_t* wide_name,
                         ErrorInfo* err) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra;
  std::memset(&extra, 0, sizeof extra);
  extra.cbSize = sizeof extra;
  extra.dwAuthType = AUTHTYPE_SERVER;
  extra.fdwChecks = wide_name != nullptr ? 0 : kIgnoreCertNameInvalid;
  extra.pwszServerName = wide_name;
  CERT_CHAIN_POLICY_PARA policy;
  std::memset(&policy, 0, sizeof policy);
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &extra;
  CERT_CHAIN_POLICY_STATUS status;
  std::memset(&status, 0, sizeof status);
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
    return platform_failure(err, "certificate policy check failed (0x%08lx)");
  }
  HRESULT e = static_cast<HRESULT>(status.dwError);
  if (e == CERT_E_CN_NO_MATCH) {
    return fail_with_status(err, mv_tls_hostname_error, "certificate is valid but not for '%s': %s",
                            host, e);
  }
  if (e != 0) {
    return fail_with_status(err, mv_tls_certificate_error,
                            "certificate verification failed for '%s': %s", host, e);
  }
  // The policy is not the last word on the chain: wine's accepts one that stops short of a root.
  // Any error the chain engine found refuses the certificate, on every platform alike.
  DWORD bits = chain->TrustStatus.dwErrorStatus;
  if (bits != CERT_TRUST_NO_ERROR) {
    return fail_with_status(err, mv_tls_certificate_error,
                            "certificate verification failed for '%s': %s", host,
                            trust_error_status(bits));
  }
  return mv_ok;
}

bool dns_name_equals(const wchar_t* name, const uint8_t* bytes, uint64_t len) {
  if (name == nullptr) return false;
  for (uint64_t i = 0; i < len; ++i) {
    if (name[i] == L'\0' || name[i] != static_cast<wchar_t>(bytes[i])) return false;
  }
  return name[len] == L'\0';
}

}  // namespace

void verify_set_chain_engine(HCERTCHAINENGINE engine) { g_chain_engine.store(engine); }

bool san_has_entry(PCCERT_CONTEXT cert, DWORD type, const uint8_t* bytes, uint64_t len) {
  if (cert == nullptr || cert->pCertInfo == nullptr) return false;
  PCERT_EXTENSION ext = CertFindExtension(kSubjectAltName, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* decoded = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size) ||
      decoded == nullptr) {
    return false;
  }
  std::unique_ptr<CERT_ALT_NAME_INFO, LocalFreeDeleter> names(decoded);
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (entry.dwAltNameChoice != type) continue;
    if (bytes == nullptr) return true;
    if (type == kSanIp) {
      if (entry.IPAddress.cbData == len &&
          std::memcmp(entry.IPAddress.pbData, bytes, static_cast<size_t>(len)) == 0) {
        return true;
      }
    } else if (type == kSanDns && dns_name_equals(entry.pwszDNSName, bytes, len)) {
      return true;
    }
  }
  return false;
}

ErrorCode verify_server_certificate(PCCERT_CONTEXT cert, const char* host, const TlsOptions* opts,
                                    ErrorInfo* err) {
  if (opts == nullptr || opts->verify_peer == 0) return mv_ok;
  const char* shown = host != nullptr ? host : "";
  if (cert == nullptr) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return platform_failure(err, "cannot build a certificate chain (0x%08lx)");
  }
  Chain chain;
  ErrorCode rc = build_chain(cert, opts, &chain, err);
  if (rc != mv_ok) return rc;
  std::unique_ptr<wchar_t, CountedFree> wide_name;
  if (opts->verify_host != 0) {
    rc = wide_host(shown, &wide_name, err);
    if (rc != mv_ok) return rc;
  }
  if ((chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) {
    error_set(err, mv_tls_certificate_error, Phase::tls,
              "certificate verification failed for '%s': it is not valid for server "
              "authentication",
              shown);
    return mv_tls_certificate_error;
  }
  if ((chain->TrustStatus.dwErrorStatus & CERT_TRUST_HAS_WEAK_SIGNATURE) != 0) {
    error_set(err, mv_tls_certificate_error, Phase::tls,
              "certificate verification failed for '%s': a key or signature digest in its chain "
              "is too weak for the system's strong-signature policy",
              shown);
    return mv_tls_certificate_error;
  }
  rc = run_ssl_policy(chain.get(), shown, wide_name.get(), err);
  if (rc != mv_ok) return rc;
  if (opts->verify_host == 0) return mv_ok;
  // Layer 3: the library's own alternative-name rule.
  uint8_t ip[16];
  uint64_t ip_len = 0;
  bool is_ip = host_ip_bytes(shown, ip, &ip_len);
  return check_alt_name_rule(
      shown, is_ip, ip, ip_len,
      [cert](bool ip_entry, const uint8_t* bytes, uint64_t len) {
        return san_has_entry(cert, ip_entry ? kSanIp : kSanDns, bytes, len);
      },
      err);
}

}  // namespace mv
