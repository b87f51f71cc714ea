#include "tls/options.h"

namespace mv {

namespace {

constexpr const char* kBackendName = "openssl";
// Revocation is left out on purpose: without a CRL or OCSP source the check would fail every
// chain, so asking for it must be refused rather than pretended.
constexpr uint32_t kBackendCaps =
    kTlsCapPins | kTlsCapTls13 | kTlsCapCaFile | kTlsCapCaExtra | kTlsCapClientCert;

}  // namespace

const char* tls_backend_name() { return kBackendName; }

bool tls_backend_available() { return true; }

uint32_t tls_backend_caps() { return kBackendCaps; }

}  // namespace mv
