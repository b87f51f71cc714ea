#include "binding/handles.h"

namespace mv::binding {

namespace {
SEXP g_pool_tag = nullptr;
SEXP g_stream_tag = nullptr;
SEXP g_cookie_jar_tag = nullptr;
}  // namespace

void handles_init() {
  // Symbols are never collected, so they need no protection.
  g_pool_tag = Rf_install("mv_pool");
  g_stream_tag = Rf_install("mv_stream");
  g_cookie_jar_tag = Rf_install("mv_cookie_jar");
}

SEXP pool_tag() { return g_pool_tag; }
SEXP stream_tag() { return g_stream_tag; }
SEXP cookie_jar_tag() { return g_cookie_jar_tag; }

bool handle_is_usable(SEXP x, SEXP tag) {
  return TYPEOF(x) == EXTPTRSXP && R_ExternalPtrTag(x) == tag && R_ExternalPtrAddr(x) != nullptr;
}

void* handle_address(SEXP x, SEXP tag) {
  return handle_is_usable(x, tag) ? R_ExternalPtrAddr(x) : nullptr;
}

}  // namespace mv::binding
