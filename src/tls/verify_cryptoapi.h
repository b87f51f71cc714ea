// Server certificate verification after the Schannel handshake, on CryptoAPI. Schannel is told to
// leave the certificate to the library, so nothing else decides whether a connection may be used.
// Three layers: the chain must lead to a trusted root and allow server authentication (with
// revocation checks on request), the SSL policy must accept it for the host, and the
// subject-alternative-name rule must hold, so that a name given only in the subject CN is never
// enough.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>

#include "core/error.h"
#include "tls/options.h"

namespace mv {

// CryptoAPI's subject-alternative-name entry types.
constexpr DWORD kSanDns = CERT_ALT_NAME_DNS_NAME;
constexpr DWORD kSanIp = CERT_ALT_NAME_IP_ADDRESS;

// Whether cert's subject alternative name extension holds an entry of type (kSanDns or kSanIp)
// and, when bytes is not null, one whose value is exactly those len bytes (a DNS name compares
// as its characters).
bool san_has_entry(PCCERT_CONTEXT cert, DWORD type, const uint8_t* bytes, uint64_t len);

// Verifies cert (whose store holds the certificates the server sent along with it) for host under
// opts' verify_peer, verify_host and revocation. 0, or mv_tls_certificate_error,
// mv_tls_hostname_error or mv_memory_error with err filled (phase "tls"; a policy or chain status
// as native code, source "schannel"). verify_peer 0 accepts anything.
ErrorCode verify_server_certificate(PCCERT_CONTEXT cert, const char* host, const TlsOptions* opts,
                                    ErrorInfo* err);

// The chain engine chains are built with: null (the default) is the system's, which trusts the
// machine's and the user's roots. A host process with its own roots, or a test, may pass an
// engine of its own; it stays the caller's, who must keep it alive while verification can run
// and set null again before freeing it.
void verify_set_chain_engine(HCERTCHAINENGINE engine);

}  // namespace mv
