// C_mv_pool_new, C_mv_pool_valid, C_mv_pool_stats, C_mv_pool_config, C_mv_pool_clear and
// C_mv_build_info: connection pools behind handles, and what the library was built with. None of
// them touches the network; only C_mv_pool_new raises (when the pool cannot be allocated).
#include <cstring>

#include "binding/conditions.h"
#include "binding/pool_handle.h"
#include "binding/routines.h"
#include "http/content_decoder.h"
#include "pool/pool.h"
#include "tls/options.h"

namespace {

constexpr int kStatsCount = 9;
// Paired by position with the values array in C_mv_pool_stats, so a new counter must be added at
// the same index in both and kStatsCount raised.
const char* const kStatsNames[kStatsCount] = {
    "idle",
    "hits",
    "misses",
    "discarded_stale",
    "discarded_expired",
    "discarded_capacity",
    "discarded_unusable",
    "discarded_fork",
    "forks_detected",
};

constexpr int kConfigCount = 5;
// Paired by position with the values array in C_mv_pool_config; C_mv_pool_new takes its arguments
// in this same order.
const char* const kConfigNames[kConfigCount] = {
    "max_idle", "max_per_host", "idle_timeout_ms", "keepalive_time_ms", "keepalive_timeout_ms",
};

constexpr int kBuildInfoCount = 8;
const char* const kBuildInfoNames[kBuildInfoCount] = {
    "tls_backend", "trust",       "tls_available", "revocation_default",
    "tls_capabilities", "compression", "ipv6",     "http",
};

struct NamedCap {
  uint32_t bit;
  const char* name;
};
// In the order they are listed; other bits have no host-visible name.
const NamedCap kNamedCaps[] = {
    {mv::kTlsCapPins, "pins"},
    {mv::kTlsCapTls13, "tls13"},
    {mv::kTlsCapCaFile, "ca_file"},
    {mv::kTlsCapCaExtra, "ca_extra"},
    {mv::kTlsCapRevocation, "revocation"},
    {mv::kTlsCapClientCert, "client_cert"},
};

// Maps a backend name to the description of where its trusted roots come from.
struct TrustSource {
  const char* backend;
  const char* trust;
};
const TrustSource kTrustSources[] = {
    {"schannel", "Windows Certificate Store"},
    {"network-framework", "macOS Keychain (SecTrust)"},
    {"openssl", "OpenSSL system defaults"},
};

// Compares the whole name exactly, so a backend that is not in the table is reported as "none".
// backend must not be null.
const char* trust_of(const char* backend) {
  for (const TrustSource& t : kTrustSources) {
    if (std::strcmp(t.backend, backend) == 0) return t.trust;
  }
  return "none";
}

// values and names must both hold at least n entries. Both vectors stay protected through the loop
// because Rf_mkChar allocates.
SEXP named_doubles(const double* values, const char* const* names, int n) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP out_names = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) {
    REAL(out)[i] = values[i];
    SET_STRING_ELT(out_names, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(out, R_NamesSymbol, out_names);
  UNPROTECT(2);
  return out;
}

// With n == 0 this gives character(0) and reads nothing from texts, which C_mv_build_info relies
// on when no capability is set.
SEXP strings(const char* const* texts, int n) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(out, i, Rf_mkChar(texts[i]));
  UNPROTECT(1);
  return out;
}

}  // namespace

extern "C" SEXP C_mv_pool_new(SEXP max_idle, SEXP max_per_host, SEXP idle_timeout_ms,
                              SEXP keepalive_time_ms, SEXP keepalive_timeout_ms) {
  // Every coercion first: under options(warn = 2) one can raise, and nothing is held yet.
  int values[5] = {Rf_asInteger(max_idle), Rf_asInteger(max_per_host),
                   Rf_asInteger(idle_timeout_ms), Rf_asInteger(keepalive_time_ms),
                   Rf_asInteger(keepalive_timeout_ms)};
  // Starts from the defaults; each argument then replaces its own setting only when positive. A
  // max_idle of 10 is taken, while 0, -1 or 0.5 (truncated to 0) leaves the default.
  mv::PoolConfig config;
  mv::pool_config_init(&config);
  // NA_INTEGER is negative, so NA keeps the default like 0 and negative values do.
  if (values[0] > 0) config.max_idle = values[0];
  if (values[1] > 0) config.max_per_host = values[1];
  if (values[2] > 0) config.idle_timeout_ms = values[2];
  if (values[3] > 0) config.keepalive_time_ms = values[3];
  if (values[4] > 0) config.keepalive_timeout_ms = values[4];
  return mv::binding::pool_handle_new(&config);
}

// An unusable handle gives FALSE rather than an error, so R code can test a handle before using
// it.
extern "C" SEXP C_mv_pool_valid(SEXP handle) {
  return Rf_ScalarLogical(mv::binding::pool_handle_pool(handle) != nullptr ? TRUE : FALSE);
}

extern "C" SEXP C_mv_pool_stats(SEXP handle) {
  mv::ConnectionPool* pool = mv::binding::pool_handle_pool(handle);
  if (pool == nullptr) return R_NilValue;
  // The counters are copied into s first, so building the R vector, which may run a collection, no
  // longer reads the pool.
  mv::PoolStats s;
  mv::pool_get_stats(pool, &s);
  const double values[kStatsCount] = {
      static_cast<double>(s.idle),
      static_cast<double>(s.hits),
      static_cast<double>(s.misses),
      static_cast<double>(s.discarded_stale),
      static_cast<double>(s.discarded_expired),
      static_cast<double>(s.discarded_capacity),
      static_cast<double>(s.discarded_unusable),
      static_cast<double>(s.discarded_fork),
      static_cast<double>(s.forks_detected),
  };
  return named_doubles(values, kStatsNames, kStatsCount);
}

// Returns the settings the pool reports, which lets R code see the value in force where
// C_mv_pool_new was given 0 or NA. An unusable handle gives NULL, as in C_mv_pool_stats.
extern "C" SEXP C_mv_pool_config(SEXP handle) {
  mv::ConnectionPool* pool = mv::binding::pool_handle_pool(handle);
  if (pool == nullptr) return R_NilValue;
  mv::PoolConfig c;
  mv::pool_get_config(pool, &c);
  const double values[kConfigCount] = {
      static_cast<double>(c.max_idle),
      static_cast<double>(c.max_per_host),
      static_cast<double>(c.idle_timeout_ms),
      static_cast<double>(c.keepalive_time_ms),
      static_cast<double>(c.keepalive_timeout_ms),
  };
  return named_doubles(values, kConfigNames, kConfigCount);
}

extern "C" SEXP C_mv_pool_clear(SEXP handle) {
  mv::ConnectionPool* pool = mv::binding::pool_handle_pool(handle);
  if (pool == nullptr) return R_NilValue;
  // Closing may poll for interrupts; this routine has no use for what is caught, so it keeps its
  // own slot and discards it rather than report into a caller's.
  SEXP local = nullptr;
  // The slot pointer is shared state and local lives in this frame, so the saved pointer must be
  // put back before returning; otherwise it would dangle.
  SEXP* saved = mv::binding::pending_condition_slot;
  mv::binding::pending_condition_slot = &local;
  mv::pool_clear(pool);
  mv::binding::pending_condition_slot = saved;
  // Runs after the restore, so the caller's slot is already back in place when the caught
  // condition is dropped.
  mv::binding::condition_slot_release(&local);
  return R_NilValue;
}

extern "C" SEXP C_mv_build_info(void) {
  const char* backend = mv::tls_backend_name();
  bool available = mv::tls_backend_available();
  uint32_t caps = available ? mv::tls_backend_caps() : 0;
  const char* cap_names[sizeof kNamedCaps / sizeof kNamedCaps[0]];
  int cap_count = 0;
  for (const NamedCap& c : kNamedCaps) {
    if ((caps & c.bit) != 0) cap_names[cap_count++] = c.name;
  }
  const char* const http[] = {"HTTP/1.1", "HTTP/2"};

  SEXP info = PROTECT(Rf_allocVector(VECSXP, kBuildInfoCount));
  SET_VECTOR_ELT(info, 0, Rf_mkString(backend));
  SET_VECTOR_ELT(info, 1, Rf_mkString(trust_of(backend)));
  SET_VECTOR_ELT(info, 2, Rf_ScalarLogical(available ? TRUE : FALSE));
  SET_VECTOR_ELT(info, 3, Rf_ScalarLogical(FALSE));
  SET_VECTOR_ELT(info, 4, strings(cap_names, cap_count));
  SET_VECTOR_ELT(info, 5, Rf_mkString(MV_DECODED_CODINGS));
  SET_VECTOR_ELT(info, 6, Rf_ScalarLogical(TRUE));
  SET_VECTOR_ELT(info, 7, strings(http, 2));
  Rf_setAttrib(info, R_NamesSymbol, strings(kBuildInfoNames, kBuildInfoCount));
  UNPROTECT(1);
  return info;
}
