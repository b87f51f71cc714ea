// The package's entry point: R calls R_init_morvel when it loads the library, and only the
// routines registered here can be called from R.
#include "binding/r_api.h"
#include "binding/body_vector.h"
#include "binding/conditions.h"
#include "binding/handles.h"
#include "binding/routines.h"

namespace {

// The detour through void (*)(void) is the sanctioned way to store a function of another type.
#define MV_ROUTINE(name, n) \
  {#name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&name)), n}

// In the order of the package's routine table; R calls them only through these registered
// symbols.
const R_CallMethodDef routine_table[] = {
    MV_ROUTINE(C_mv_condition_classes, 1),
    MV_ROUTINE(C_mv_error_codes, 0),
    MV_ROUTINE(C_mv_code_retryable, 1),
    MV_ROUTINE(C_mv_redact_url, 2),
    MV_ROUTINE(C_mv_sha256_hex, 1),
    MV_ROUTINE(C_mv_redact_form, 2),
    MV_ROUTINE(C_mv_is_secret_header, 2),
    MV_ROUTINE(C_mv_is_secret_param, 2),
    MV_ROUTINE(C_mv_perform, 22),
    MV_ROUTINE(C_mv_stream_read, 4),
    MV_ROUTINE(C_mv_stream_abort, 1),
    MV_ROUTINE(C_mv_stream_trailers, 1),
    MV_ROUTINE(C_mv_pool_new, 5),
    MV_ROUTINE(C_mv_pool_valid, 1),
    MV_ROUTINE(C_mv_pool_stats, 1),
    MV_ROUTINE(C_mv_pool_config, 1),
    MV_ROUTINE(C_mv_pool_clear, 1),
    MV_ROUTINE(C_mv_cookie_jar_new, 1),
    MV_ROUTINE(C_mv_cookie_jar_valid, 1),
    MV_ROUTINE(C_mv_cookie_jar_list, 1),
    MV_ROUTINE(C_mv_tls_backend, 0),
    MV_ROUTINE(C_mv_tls_check, 2),
    MV_ROUTINE(C_mv_build_info, 0),
    MV_ROUTINE(C_mv_perform_request, 1),
    MV_ROUTINE(C_mv_call_args, 7),
    MV_ROUTINE(C_mv_perform_simple, 2),
    MV_ROUTINE(C_mv_as_response, 4),
    MV_ROUTINE(C_mv_seal, 1),
    MV_ROUTINE(C_mv_perform_parallel, 4),
    MV_ROUTINE(C_mv_async_add, 1),
    MV_ROUTINE(C_mv_async_run, 1),
    MV_ROUTINE(C_mv_async_pending, 0),
    MV_ROUTINE(C_mv_idempotent_methods, 0),
    MV_ROUTINE(C_mv_body_memory, 0),
    MV_ROUTINE(C_mv_last_exchange, 1),
    MV_ROUTINE(C_mv_last_exchange_begin, 1),
    MV_ROUTINE(C_mv_last_exchange_end, 1),
    MV_ROUTINE(C_mv_dry_run, 1),
    MV_ROUTINE(C_mv_url_parse, 1),
    MV_ROUTINE(C_mv_url_build, 9),
    MV_ROUTINE(C_mv_url_encode, 1),
    MV_ROUTINE(C_mv_url_path_append, 2),
    {nullptr, nullptr, 0},
};

#undef MV_ROUTINE

}  // namespace

extern "C" attribute_visible void R_init_morvel(DllInfo* dll) {
  mv::binding::handles_init();
  mv::binding::conditions_init();
  mv::binding::body_vector_init(dll);
  R_registerRoutines(dll, nullptr, routine_table, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
