// C_mv_tls_backend and C_mv_tls_check: the TLS backend's name, and its capability check run
// ahead of any request so that R code can refuse options the backend cannot honour early.
#include "binding/conditions.h"
#include "binding/routines.h"
#include "binding/tls_option_list.h"
#include "core/error.h"
#include "tls/options.h"

extern "C" SEXP C_mv_tls_backend(void) { return Rf_mkString(mv::tls_backend_name()); }

extern "C" SEXP C_mv_tls_check(SEXP tls, SEXP verify) {
  if (Rf_isNull(tls) || !Rf_isVectorList(tls)) return R_NilValue;
  mv::TlsOptions opts;
  mv::binding::read_tls_option_list(tls, &opts);
  // Only TRUE counts as verifying here, so that a pin never passes the check on an NA verify.
  int32_t verifying = Rf_asLogical(verify) == TRUE ? 1 : 0;
  opts.verify_peer = verifying;
  opts.verify_host = verifying;
  mv::ErrorInfo err;
  mv::error_clear(&err);
  if (mv::tls_check_options(&opts, mv::tls_backend_caps(), mv::tls_backend_name(), &err) !=
      mv::mv_ok) {
    mv::binding::raise_request_error(&err, nullptr);
  }
  return R_NilValue;
}
