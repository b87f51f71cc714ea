#include "tls/options.h"

namespace mv {

namespace {

constexpr const char* kBackendName = "schannel";
// Schannel is run with TLS 1.2 alone, the platform's trust store only and no pin extraction;
// CryptoAPI can check revocation of the chain. It runs over the library's TCP streams, so the
// own-connection bit stays clear.
constexpr uint32_t kBackendCaps = kTlsCapRevocation;

}  // namespace

const char* tls_backend_name() { return kBackendName; }

bool tls_backend_available() { return true; }

uint32_t tls_backend_caps() { return kBackendCaps; }

}  // namespace mv
