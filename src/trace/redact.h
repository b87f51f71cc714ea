// Secret detection and redaction: which header and parameter names are secret, and URLs and form
// bodies rewritten so that credentials disappear and secret values read "<redacted>".
#pragma once

#include <cstdint>

#include "core/buffer.h"

namespace mv {

// The caller's additions to the built-in names; borrowed, owns nothing. A zeroed record (or a
// null pointer) adds nothing.
struct SecretNames {
  const char* const* extra_headers;  // null-terminated array of names, or null
  const char* const* extra_params;   // null-terminated array of names, or null
};

constexpr const char* kRedacted = "<redacted>";

// Whole-name matches, ASCII case ignored; false for a null or empty name.
bool is_secret_header(const SecretNames* names, const char* name, uint64_t len);
// Also true when the percent-decoded name (at most 128 bytes) is secret, and when the part before
// a "[" or one inside brackets is ("token[]", "user[password]").
bool is_secret_param(const SecretNames* names, const char* name, uint64_t len);
// Appends the name=value items of text (split at "&" and ";") with secret values redacted.
bool redact_pairs(const SecretNames* names, const char* text, uint64_t len, ByteBuffer* out);
// Appends the URL without its userinfo and with the secret values of its query and of the
// name=value items of its fragment redacted. Any text is taken: one without a scheme may begin
// with an authority (a proxy "user:pw@host:3128"), and where a "?", "#" or "/" in a password
// leaves unclear where the userinfo ends, everything up to the last "@" it may end at is dropped.
// When the part dropped held a "?" or "#", what remains before the query may have been the rest
// of that query or fragment, and its secret items are redacted too.
bool redact_url(const SecretNames* names, const char* url, uint64_t len, ByteBuffer* out);
// redact_pairs of a whole form body.
bool redact_form(const SecretNames* names, const char* form, uint64_t len, ByteBuffer* out);

}  // namespace mv
