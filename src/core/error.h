// The error model: codes, phases and the one record a failing operation fills where it detects
// the failure. Upper layers pass the record up unchanged.
#pragma once

#include <cstdint>

namespace mv {

// Codes 0 to 27 are public; mv_closed and mv_wouldblock are internal and reach R as mv_io_error.
enum ErrorCode : int32_t {
  mv_ok = 0,
  mv_memory_error = 1,
  mv_overflow_error = 2,
  mv_dns_error = 3,
  mv_connect_error = 4,
  mv_timeout_error = 5,
  mv_tls_error = 6,
  mv_tls_certificate_error = 7,
  mv_tls_hostname_error = 8,
  mv_tls_handshake_error = 9,
  mv_tls_pin_error = 10,
  mv_tls_unsupported_error = 11,
  mv_http_parse_error = 12,
  mv_url_error = 13,
  mv_proxy_error = 14,
  mv_proxy_auth_error = 15,
  mv_redirect_error = 16,
  mv_too_many_redirects = 17,
  mv_body_limit_error = 18,
  mv_body_decode_error = 19,
  mv_body_not_replayable = 20,
  mv_http_status_error = 21,
  mv_http_client_error = 22,
  mv_http_server_error = 23,
  mv_cancelled_error = 24,
  mv_interrupted_error = 25,
  mv_fork_error = 26,
  mv_io_error = 27,
  mv_closed = 28,
  mv_wouldblock = 29,
};

constexpr int32_t kPublicCodeCount = 28;  // codes 0 to 27
constexpr int32_t kCodeCount = 30;

// The part of a request in which a failure happened.
enum class Phase : int32_t {
  none = 0,
  dns = 1,
  connect = 2,
  tls = 3,
  write = 4,
  ttfb = 5,
  read = 6,
  decode = 7,
};

constexpr int kNativeSourceBytes = 24;
constexpr int kMessageBytes = 256;

struct ErrorInfo {
  int32_t code;                           // an ErrorCode; 0 while nothing was recorded
  Phase phase;
  int32_t native_code;                    // status of the lower layer; 0 if none
  char native_source[kNativeSourceBytes]; // name of the lower layer ("openssl", "nghttp2"), or ""
  char message[kMessageBytes];            // UTF-8, at most 255 bytes
};

// Every operation accepts a null record and then writes nothing.
void error_clear(ErrorInfo* err);
// Sets code and phase, clears the native fields and formats the message (cut at 255 bytes).
void error_set(ErrorInfo* err, ErrorCode code, Phase phase, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Call after error_set, which clears these: copies at most 23 characters of source (when not
// null) and always stores status.
void error_set_native(ErrorInfo* err, const char* source, int32_t status);

// "mv_error" for codes past the table.
const char* error_code_name(uint32_t code);
// "none" for phases past the table.
const char* error_phase_name(uint32_t phase);
// True for mv_dns_error, mv_connect_error, mv_timeout_error and mv_io_error.
bool error_is_retryable(uint32_t code);
// True for the codes of a wait that was ended from outside, by a time limit, a cancellation or an
// interrupt, rather than by anything the peer did.
bool error_ended_a_wait(int32_t code);
// Writes the class names of a public code (its name, its parent's, "mv_error", "morvel_error"),
// at most room of them; the number written. 0 for code 0, codes past 27 and a null array.
int error_class_chain(int32_t code, const char** out_names, int room);
// mv_closed and mv_wouldblock become mv_io_error.
int32_t error_public_code(int32_t code);

}  // namespace mv
