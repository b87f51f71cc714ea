// Server certificate verification after the Schannel handshake. Schannel is told to leave the
// certificate to the library, so nothing else decides whether a connection may be used.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <wincrypt.h>

#include "core/error.h"
#include "tls/options.h"

namespace mv {

// Verifies cert (whose store holds the certificates the server sent along with it) for host
// under opts' verify_peer, verify_host and revocation. 0, or mv_tls_certificate_error,
// mv_tls_hostname_error or mv_memory_error with err filled (phase "tls"). verify_peer 0 accepts
// anything.
ErrorCode verify_server_certificate(PCCERT_CONTEXT cert, const char* host, const TlsOptions* opts,
                                    ErrorInfo* err);

}  // namespace mv
