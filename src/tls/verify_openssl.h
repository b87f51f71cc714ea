// Server certificate verification after the handshake, in three layers: the chain must lead to a
// trusted root and allow server authentication; the certificate must name the host (RFC 6125
// matching); and the library's own subject-alternative-name rule must hold, so that a name given
// only in the subject CN is never enough. Public-key pins are checked afterwards, in addition to
// verification and never instead of it.
#pragma once

#include <openssl/x509.h>

#include <cstdint>

#include "core/error.h"
#include "net/host_address.h"
#include "tls/options.h"

namespace mv {

// Whether the certificate's subject alternative names hold an entry of type (GEN_DNS or
// GEN_IPADD) and, when bytes is not null, one whose value is exactly those len bytes.
bool san_has_entry(X509* cert, int type, const uint8_t* bytes, uint64_t len);

// Verifies leaf against trust, with untrusted (may be null) as the certificates the server sent,
// for host under opts' verify_peer and verify_host. security_level is the OpenSSL security level
// of the connection (SSL_get_security_level): keys and signature digests of the chain below the
// trust anchor that it forbids are refused, "... for OpenSSL security level N". 0, or
// mv_tls_certificate_error, mv_tls_hostname_error or mv_memory_error with err filled (phase
// "tls"; the OpenSSL verify status as native code, source "openssl"). verify_peer 0 accepts
// anything.
ErrorCode verify_server_certificate(X509* leaf, STACK_OF(X509)* untrusted, X509_STORE* trust,
                                    int security_level, const char* host, const TlsOptions* opts,
                                    ErrorInfo* err);

// The SHA-256 digest of leaf's DER SubjectPublicKeyInfo, the value a pin names. False when it
// cannot be computed (or memory runs out).
bool tls_spki_sha256(X509* leaf, uint8_t out[kTlsPinDigestBytes]);
// Writes "sha256//" and the base64 of the SHA-256 of leaf's DER SubjectPublicKeyInfo, with its
// terminator, into out (at least 53 bytes). False when it cannot be computed (or memory runs out).
bool tls_pin_of(X509* leaf, char* out, uint64_t capacity);
// With no pins: 0. Otherwise 0 when the leaf's pin is one of them (tls_check_options has already
// refused malformed pins; one that does not decode here matches nothing), else mv_tls_pin_error
// "the certificate for '%s' matches none of the %llu `pins`" (phase "tls"); mv_memory_error when
// the pin cannot be computed.
ErrorCode verify_pins(X509* leaf, const char* host, const TlsOptions* opts, ErrorInfo* err);

}  // namespace mv
