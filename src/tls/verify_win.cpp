#include "tls/verify_win.h"

namespace mv {

// The chain, policy and alternative-name checks are not built for this platform yet. Until they
// are, a connection that asks for verification fails closed: accepting it unchecked would be a
// silent downgrade.
ErrorCode verify_server_certificate(PCCERT_CONTEXT, const char* host, const TlsOptions* opts,
                                    ErrorInfo* err) {
  if (opts == nullptr || opts->verify_peer == 0) return mv_ok;
  error_set(err, mv_tls_certificate_error, Phase::tls,
            "certificate verification failed for '%s': certificate verification is not yet "
            "available in the Windows build",
            host != nullptr ? host : "");
  return mv_tls_certificate_error;
}

}  // namespace mv
