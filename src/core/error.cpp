#include "core/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace mv {

namespace {

// One row per ErrorCode, found by position alone: a new code needs its row at the matching index,
// or later codes take on the wrong name, retry flag and parent.
struct CodeEntry {
  const char* name;
  bool retryable;
  int32_t parent;  // 0 when the code has no parent class
};

// Indexed by code. A parent never has a parent of its own.
constexpr CodeEntry kCodes[kCodeCount] = {
    {"mv_ok", false, 0},
    {"mv_memory_error", false, 0},
    {"mv_overflow_error", false, 0},
    {"mv_dns_error", true, 0},
    {"mv_connect_error", true, 0},
    {"mv_timeout_error", true, 0},
    {"mv_tls_error", false, 0},
    {"mv_tls_certificate_error", false, mv_tls_error},
    {"mv_tls_hostname_error", false, mv_tls_error},
    {"mv_tls_handshake_error", false, mv_tls_error},
    {"mv_tls_pin_error", false, mv_tls_error},
    {"mv_tls_unsupported_error", false, mv_tls_error},
    {"mv_http_parse_error", false, 0},
    {"mv_url_error", false, 0},
    {"mv_proxy_error", false, 0},
    {"mv_proxy_auth_error", false, mv_proxy_error},
    {"mv_redirect_error", false, 0},
    {"mv_too_many_redirects", false, mv_redirect_error},
    {"mv_body_limit_error", false, 0},
    {"mv_body_decode_error", false, 0},
    {"mv_body_not_replayable", false, 0},
    {"mv_http_status_error", false, 0},
    {"mv_http_client_error", false, mv_http_status_error},
    {"mv_http_server_error", false, mv_http_status_error},
    {"mv_cancelled_error", false, 0},
    {"mv_interrupted_error", false, mv_cancelled_error},
    {"mv_fork_error", false, 0},
    {"mv_io_error", true, 0},
    {"mv_closed", false, 0},
    {"mv_wouldblock", false, 0},
};

// Indexed by the value of Phase, so the order must follow that enum.
constexpr const char* kPhaseNames[] = {"none", "dns", "connect", "tls", "write", "ttfb", "read", "decode"};

}  // namespace

void error_clear(ErrorInfo* err) {
  // All zero bytes mean mv_ok, Phase::none and two empty strings.
  if (err != nullptr) std::memset(err, 0, sizeof *err);
}

void error_set(ErrorInfo* err, ErrorCode code, Phase phase, const char* fmt, ...) {
  if (err == nullptr) return;
  err->code = code;
  err->phase = phase;
  err->native_code = 0;
  err->native_source[0] = '\0';
  // Emptied before formatting, so the arguments must not point into this record's own message. A
  // null fmt leaves it empty.
  err->message[0] = '\0';
  if (fmt == nullptr) return;
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(err->message, sizeof err->message, fmt, args);
  va_end(args);
}

void error_set_native(ErrorInfo* err, const char* source, int32_t status) {
  if (err == nullptr) return;
  if (source != nullptr) {
    size_t n = std::strlen(source);
    // Leaves one byte for the terminator; longer names are cut to 23 characters.
    if (n > sizeof err->native_source - 1) n = sizeof err->native_source - 1;
    std::memcpy(err->native_source, source, n);
    err->native_source[n] = '\0';
  }
  err->native_code = status;
}

const char* error_code_name(uint32_t code) {
  return code < static_cast<uint32_t>(kCodeCount) ? kCodes[code].name : "mv_error";
}

const char* error_phase_name(uint32_t phase) {
  return phase < sizeof kPhaseNames / sizeof kPhaseNames[0] ? kPhaseNames[phase] : "none";
}

bool error_is_retryable(uint32_t code) {
  // A negative code converted to unsigned fails this bound too. Internal codes are excluded, so
  // mv_closed gives false here, yet true once error_public_code has mapped it to mv_io_error.
  return code < static_cast<uint32_t>(kPublicCodeCount) && kCodes[code].retryable;
}

bool error_ended_a_wait(int32_t code) {
  return code == mv_timeout_error || code == mv_cancelled_error || code == mv_interrupted_error;
}

int error_class_chain(int32_t code, const char** out_names, int room) {
  if (out_names == nullptr || room <= 0 || code < 1 || code >= kPublicCodeCount) return 0;
  int n = 0;
  auto put = [&](const char* name) {
    // Names that no longer fit are dropped, which keeps the most specific ones. For
    // mv_tls_pin_error with room = 2 the result is its own name and "mv_tls_error".
    if (n < room) out_names[n++] = name;
  };
  put(kCodes[code].name);
  // The range spans the codes that have a parent, 7 to 25; a parented code added outside it would
  // lose its parent here.
  if (code >= mv_tls_certificate_error && code <= mv_interrupted_error && kCodes[code].parent != 0) {
    put(kCodes[kCodes[code].parent].name);
  }
  put("mv_error");
  put("morvel_error");
  return n;
}

int32_t error_public_code(int32_t code) {
  return (code == mv_closed || code == mv_wouldblock) ? static_cast<int32_t>(mv_io_error) : code;
}

}  // namespace mv
