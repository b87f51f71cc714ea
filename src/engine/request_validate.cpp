#include "engine/request_validate.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/buffer.h"
#include "http/field_rules.h"

namespace mv {

namespace {

// Longest field name that a value message quotes; longer names are given by position.
constexpr uint64_t kQuotedNameBytes = 64;
// A running Content-Length value above this cannot take another digit within 64 bits.
constexpr uint64_t kLengthDigitCeiling = UINT64_C(1844674407370955160);

bool is_ows(uint8_t c) { return c == ' ' || c == '\t'; }

// The caller's Content-Length must be exactly the raw body's length: optional whitespace, digits,
// optional whitespace (RFC 9110 section 8.6), and no list or sign.
bool content_length_matches(const char* value, uint64_t body_length) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(value);
  while (is_ows(*p)) ++p;
  if (*p < '0' || *p > '9') return false;
  uint64_t n = 0;
  while (*p >= '0' && *p <= '9') {
    if (n > kLengthDigitCeiling) return false;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  while (is_ows(*p)) ++p;
  return *p == '\0' && n == body_length;
}

ErrorCode check_framing_fields(const Request* request, int32_t streamed, ErrorInfo* err) {
  for (uint64_t i = 0; i < request->header_count; ++i) {
    const char* name = request->header_names[i];
    if (name == nullptr) continue;
    if (ascii_casecmp(name, "Transfer-Encoding") == 0) {
      error_set(err, mv_http_parse_error, Phase::none,
                "a Transfer-Encoding header cannot be set: morvel frames the body itself, with "
                "Content-Length");
      return mv_http_parse_error;
    }
    if (ascii_casecmp(name, "Content-Length") != 0) continue;
    if (streamed) {
      error_set(err, mv_http_parse_error, Phase::none,
                "a Content-Length header cannot be set on a streamed body, which carries no "
                "length: morvel sends it chunked, or as HTTP/2 DATA");
      return mv_http_parse_error;
    }
    const char* value = request->header_values != nullptr ? request->header_values[i] : nullptr;
    if (value == nullptr) value = "";
    if (!content_length_matches(value, request->body_length)) {
      error_set(err, mv_http_parse_error, Phase::none,
                "a Content-Length header of '%.40s' does not match the %" PRIu64 "-byte body",
                value, request->body_length);
      return mv_http_parse_error;
    }
  }
  return mv_ok;
}

ErrorCode check_names_and_values(const Request* request, ErrorInfo* err) {
  for (uint64_t i = 0; i < request->header_count; ++i) {
    const char* name = request->header_names[i];
    uint64_t name_len = name != nullptr ? std::strlen(name) : 0;
    if (!is_token(reinterpret_cast<const uint8_t*>(name), name_len)) {
      error_set(err, mv_http_parse_error, Phase::none,
                "request header %" PRIu64
                " has an invalid name: a name must be an RFC 7230 token (§17.1)",
                i + 1);
      return mv_http_parse_error;
    }
    const char* value = request->header_values != nullptr ? request->header_values[i] : nullptr;
    if (value == nullptr) continue;
    if (is_field_value(reinterpret_cast<const uint8_t*>(value), std::strlen(value))) continue;
    if (name_len > kQuotedNameBytes) {
      error_set(err, mv_http_parse_error, Phase::none,
                "request header %" PRIu64
                " has an invalid value: a value must not contain CR, LF, NUL or other control "
                "characters (§17.1)",
                i + 1);
    } else {
      error_set(err, mv_http_parse_error, Phase::none,
                "request header `%s` has an invalid value: a value must not contain CR, LF, NUL "
                "or other control characters (§17.1)",
                name);
    }
    return mv_http_parse_error;
  }
  return mv_ok;
}

}  // namespace

BodySource body_source_from_request(const Request* request) {
  BodySource source{};
  if (request != nullptr) {
    source.body_read = request->body_read;
    source.body_release = request->body_release;
    source.body_state = request->body_state;
    source.body_rewind = request->body_rewind;
    source.body_sized = request->body_sized;
    source.body_size = request->body_size;
  }
  return source;
}

void request_set_body_source(Request* request, const BodySource& source) {
  request->body_read = source.body_read;
  request->body_release = source.body_release;
  request->body_state = source.body_state;
  request->body_rewind = source.body_rewind;
  request->body_sized = source.body_sized;
  request->body_size = source.body_size;
}

ErrorCode request_validate(const Request* request, int32_t streamed, ErrorInfo* err) {
  const char* method = "GET";
  if (request != nullptr) {
    if (request->header_count > 0 && request->header_names == nullptr) {
      error_set(err, mv_http_parse_error, Phase::none,
                "request header 1 has an invalid name: a name must be an RFC 7230 token "
                "(§17.1)");
      return mv_http_parse_error;
    }
    if (request->header_count > 0) {
      ErrorCode rc = check_framing_fields(request, streamed, err);
      if (rc == mv_ok) rc = check_names_and_values(request, err);
      if (rc != mv_ok) return rc;
    }
    if (request->method != nullptr) method = request->method;
  }
  // Checked here rather than only when the HTTP/1.1 head is written, so that an HTTP/2 hop never
  // puts a CR or LF into :method either; the message is the one the head writer would give.
  if (!is_token(reinterpret_cast<const uint8_t*>(method), std::strlen(method))) {
    error_set(err, mv_http_parse_error, Phase::none, "could not build the request");
    return mv_http_parse_error;
  }
  return mv_ok;
}

ErrorCode request_url_parse(ParsedUrl* out, const char* url, const SecretNames* names,
                            ErrorInfo* err) {
  if (url == nullptr) {
    std::memset(out, 0, sizeof *out);
    error_set(err, mv_url_error, Phase::none, "not a usable URL");
    return mv_url_error;
  }
  ErrorInfo why;
  error_clear(&why);
  ErrorCode rc = url_parse_explained(out, url, url + std::strlen(url), &why);
  if (rc == mv_ok) return url_check_authority(out->host, out->userinfo, err);
  if (rc == mv_memory_error) {
    error_set(err, mv_memory_error, Phase::none, "out of memory");
    return rc;
  }
  const SecretNames none{};
  ByteBuffer redacted;
  char* shown = nullptr;
  bool have_shown = buffer_init(&redacted, 256, 0) &&
                    redact_url(names != nullptr ? names : &none, url, std::strlen(url),
                               &redacted) &&
                    buffer_cstr(&redacted, &shown);
  // A byte position counts in the URL as given: in a URL shown with a secret redacted it would
  // point elsewhere, and tell how long the secret is.
  if (!have_shown || std::strcmp(shown, url) != 0) url_reason_drop_position(why.message);
  // The reason first: a long URL is cut at the message's end, the reason never.
  char reason[kMessageBytes + 8];
  if (why.message[0] != '\0') {
    std::snprintf(reason, sizeof reason, ", as %s", why.message);
  } else {
    reason[0] = '\0';
  }
  if (have_shown) {
    error_set(err, mv_url_error, Phase::none, "not a usable URL%s: %s", reason, shown);
  } else {
    error_set(err, mv_url_error, Phase::none, "not a usable URL%s", reason);
  }
  buffer_free(&redacted);
  return mv_url_error;
}

}  // namespace mv
