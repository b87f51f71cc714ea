#include "tls/verify_openssl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "core/alloc.h"
#include "tls/alt_name_rule.h"
#include "tls/context_openssl.h"

namespace mv {

namespace {

constexpr char kPinPrefix[] = "sha256//";
constexpr uint64_t kPinPrefixLen = sizeof kPinPrefix - 1;
constexpr uint64_t kPinBase64Len = 44;  // 32 digest bytes: 43 characters and one "="

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

ErrorCode chain_build_error(ErrorInfo* err) {
  uint32_t code = 0;
  char text[kMessageBytes];
  tls_openssl_error(text, sizeof text, nullptr, &code);
  error_set(err, mv_tls_certificate_error, Phase::tls, "cannot build a certificate chain (0x%08lx)",
            static_cast<unsigned long>(code));
  error_set_native(err, "openssl", static_cast<int32_t>(code));
  return mv_tls_certificate_error;
}

// The refusals that come from the security level rather than from the chain's validity, said in
// words that name the level; null for any other status.
const char* weak_reason(int status) {
  switch (status) {
    case X509_V_ERR_EE_KEY_TOO_SMALL:
      return "its key is too weak";
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return "the key of a CA certificate in its chain is too weak";
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return "a signature in its chain uses a digest algorithm that is too weak";
    default:
      return nullptr;
  }
}

// Layer 1: the chain to a trusted root, for server authentication (RFC 5280 section 6), under
// the security level's minimum key sizes and signature digests, as OpenSSL's own verification of
// a connection applies them.
ErrorCode verify_chain(X509* leaf, STACK_OF(X509)* untrusted, X509_STORE* trust,
                       int security_level, const char* host, ErrorInfo* err) {
  ERR_clear_error();
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx) {
    ERR_clear_error();
    error_set(err, mv_memory_error, Phase::tls, "out of memory");
    return mv_memory_error;
  }
  if (X509_STORE_CTX_init(ctx.get(), trust, leaf, untrusted) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    return chain_build_error(err);
  }
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), security_level);
  ERR_clear_error();
  int rc = X509_verify_cert(ctx.get());
  if (rc == 1) return mv_ok;
  int status = X509_STORE_CTX_get_error(ctx.get());
  if (status == X509_V_OK) return chain_build_error(err);
  ERR_clear_error();
  const char* weak = weak_reason(status);
  if (weak != nullptr) {
    error_set(err, mv_tls_certificate_error, Phase::tls,
              "certificate verification failed for '%s': %s for OpenSSL security level %d", host,
              weak, security_level);
  } else if (status == X509_V_ERR_INVALID_PURPOSE) {
    error_set(err, mv_tls_certificate_error, Phase::tls,
              "certificate verification failed for '%s': it is not valid for server "
              "authentication",
              host);
  } else {
    error_set(err, mv_tls_certificate_error, Phase::tls,
              "certificate verification failed for '%s': %s", host,
              X509_verify_cert_error_string(status));
  }
  error_set_native(err, "openssl", status);
  return mv_tls_certificate_error;
}

// Layer 2: standard host-name matching (RFC 6125 section 6) against the certificate's names.
ErrorCode verify_host_name(X509* leaf, const char* host, bool is_ip, const uint8_t* ip,
                           uint64_t ip_len, ErrorInfo* err) {
  ERR_clear_error();
  int rc = 0;
  int status = 0;
  if (is_ip) {
    rc = X509_check_ip(leaf, ip, static_cast<size_t>(ip_len), 0);
    status = X509_V_ERR_IP_ADDRESS_MISMATCH;
  } else {
    // A wildcard stands for one whole left-most label only (RFC 6125 section 6.4.3).
    rc = X509_check_host(leaf, host, std::strlen(host), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr);
    status = X509_V_ERR_HOSTNAME_MISMATCH;
  }
  ERR_clear_error();
  if (rc == 1) return mv_ok;
  error_set(err, mv_tls_hostname_error, Phase::tls, "certificate is valid but not for '%s': %s",
            host, X509_verify_cert_error_string(status));
  error_set_native(err, "openssl", status);
  return mv_tls_hostname_error;
}

}  // namespace

bool san_has_entry(X509* cert, int type, const uint8_t* bytes, uint64_t len) {
  if (cert == nullptr) return false;
  // A missing, undecodable or repeated extension gives null: no entry.
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (!names) return false;
  int count = sk_GENERAL_NAME_num(names.get());
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name == nullptr || name->type != type) continue;
    if (bytes == nullptr) return true;
    const ASN1_STRING* value = nullptr;
    if (type == GEN_IPADD) value = name->d.iPAddress;
    else if (type == GEN_DNS) value = name->d.dNSName;
    else value = name->d.ia5;
    if (value == nullptr) continue;
    int value_len = ASN1_STRING_length(value);
    if (value_len >= 0 && static_cast<uint64_t>(value_len) == len &&
        std::memcmp(ASN1_STRING_get0_data(value), bytes, static_cast<size_t>(len)) == 0) {
      return true;
    }
  }
  return false;
}

ErrorCode verify_server_certificate(X509* leaf, STACK_OF(X509)* untrusted, X509_STORE* trust,
                                    int security_level, const char* host, const TlsOptions* opts,
                                    ErrorInfo* err) {
  if (opts != nullptr && opts->verify_peer == 0) return mv_ok;
  const char* shown = host != nullptr ? host : "";
  if (leaf == nullptr || trust == nullptr) return chain_build_error(err);
  ErrorCode rc = verify_chain(leaf, untrusted, trust, security_level, shown, err);
  if (rc != mv_ok) return rc;
  if (opts != nullptr && opts->verify_host == 0) return mv_ok;
  if (host == nullptr || host[0] == '\0') {
    error_set(err, mv_tls_hostname_error, Phase::tls,
              "cannot prepare the host name for certificate verification");
    return mv_tls_hostname_error;
  }
  uint8_t ip[16];
  uint64_t ip_len = 0;
  bool is_ip = host_ip_bytes(host, ip, &ip_len);
  rc = verify_host_name(leaf, host, is_ip, ip, ip_len, err);
  if (rc != mv_ok) return rc;
  // Layer 3: the library's own alternative-name rule.
  return check_alt_name_rule(
      host, is_ip, ip, ip_len,
      [leaf](bool ip_entry, const uint8_t* bytes, uint64_t len) {
        return san_has_entry(leaf, ip_entry ? GEN_IPADD : GEN_DNS, bytes, len);
      },
      err);
}

bool tls_spki_sha256(X509* leaf, uint8_t out[kTlsPinDigestBytes]) {
  if (leaf == nullptr || out == nullptr) return false;
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(leaf);
  ERR_clear_error();
  int der_len = spki != nullptr ? i2d_X509_PUBKEY(spki, nullptr) : -1;
  if (der_len <= 0) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<uint8_t, CountedFree> der(
      static_cast<uint8_t*>(counted_alloc(static_cast<uint64_t>(der_len))));
  if (!der) return false;
  uint8_t* cursor = der.get();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (i2d_X509_PUBKEY(spki, &cursor) != der_len ||
      EVP_Digest(der.get(), static_cast<size_t>(der_len), digest, &digest_len, EVP_sha256(),
                 nullptr) != 1 ||
      digest_len != kTlsPinDigestBytes) {
    ERR_clear_error();
    return false;
  }
  std::memcpy(out, digest, kTlsPinDigestBytes);
  return true;
}

bool tls_pin_of(X509* leaf, char* out, uint64_t capacity) {
  uint8_t digest[kTlsPinDigestBytes];
  if (out == nullptr || capacity < kPinPrefixLen + kPinBase64Len + 1) return false;
  if (!tls_spki_sha256(leaf, digest)) return false;
  std::memcpy(out, kPinPrefix, kPinPrefixLen);
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out + kPinPrefixLen), digest,
                  static_cast<int>(kTlsPinDigestBytes));
  out[kPinPrefixLen + kPinBase64Len] = '\0';
  return true;
}

ErrorCode verify_pins(X509* leaf, const char* host, const TlsOptions* opts, ErrorInfo* err) {
  if (opts == nullptr || opts->pin_count == 0) return mv_ok;
  uint8_t digest[kTlsPinDigestBytes];
  if (!tls_spki_sha256(leaf, digest)) {
    error_set(err, mv_memory_error, Phase::tls, "out of memory");
    return mv_memory_error;
  }
  for (uint64_t i = 0; i < opts->pin_count; ++i) {
    uint8_t wanted[kTlsPinDigestBytes];
    const char* pin = opts->pins != nullptr ? opts->pins[i] : nullptr;
    if (tls_pin_decode(pin, wanted) && std::memcmp(wanted, digest, sizeof digest) == 0) {
      return mv_ok;
    }
  }
  error_set(err, mv_tls_pin_error, Phase::tls,
            "the certificate for '%s' matches none of the %llu `pins`", host != nullptr ? host : "",
            static_cast<unsigned long long>(opts->pin_count));
  return mv_tls_pin_error;
}

}  // namespace mv
