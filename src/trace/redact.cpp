#include "trace/redact.h"

#include <cstring>

#include "core/ascii.h"

namespace mv {

namespace {

constexpr const char* kSecretHeaders[] = {
    "authorization", "proxy-authorization", "cookie", "set-cookie", "x-api-key", "x-auth-token",
};

constexpr const char* kSecretParams[] = {
    "access_token", "api_key",       "apikey",   "signature",   "sig",        "client_secret",
    "password",     "passwd",        "pwd",      "secret",      "token",      "refresh_token",
    "id_token",     "private_key",   "auth_token", "session_token",
};

// A percent-decoded parameter name longer than this is never compared: real secret names are
// short, and a fixed stack buffer keeps the check free of allocation.
constexpr uint64_t kDecodedNameBytes = 128;

constexpr uint64_t kRedactedLen = 10;  // strlen(kRedacted)

bool name_equals(const char* listed, const char* name, uint64_t len) {
  return ascii_casecmp_n(listed, std::strlen(listed), name, len) == 0;
}

template <uint64_t N>
bool in_builtin(const char* const (&list)[N], const char* name, uint64_t len) {
  for (const char* listed : list) {
    if (name_equals(listed, name, len)) return true;
  }
  return false;
}

bool in_extra(const char* const* extra, const char* name, uint64_t len) {
  if (extra == nullptr) return false;
  for (; *extra != nullptr; ++extra) {
    if (name_equals(*extra, name, len)) return true;
  }
  return false;
}

bool is_listed_param(const SecretNames* names, const char* name, uint64_t len) {
  if (in_builtin(kSecretParams, name, len)) return true;
  return names != nullptr && in_extra(names->extra_params, name, len);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Index of the first a or b in text[from, len), or len.
uint64_t find_either(const char* text, uint64_t from, uint64_t len, char a, char b) {
  for (uint64_t i = from; i < len; ++i) {
    if (text[i] == a || text[i] == b) return i;
  }
  return len;
}

bool is_scheme_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Index of the ":" ending a scheme (RFC 3986 section 3.1 characters) that is followed by "//",
// or -1. Without "//" there is no authority and so no userinfo to strip: mailto:, or a relative
// reference whose first segment holds a colon.
int64_t find_scheme_colon(const char* url, uint64_t len) {
  char first = url[0];
  bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  if (!letter || len <= 3) return -1;
  for (uint64_t i = 1; i <= len - 3; ++i) {
    if (url[i] == ':') {
      return (url[i + 1] == '/' && url[i + 2] == '/') ? static_cast<int64_t>(i) : -1;
    }
    if (!is_scheme_byte(url[i])) return -1;
  }
  return -1;
}

}  // namespace

bool is_secret_header(const SecretNames* names, const char* name, uint64_t len) {
  if (name == nullptr || len == 0) return false;
  if (in_builtin(kSecretHeaders, name, len)) return true;
  return names != nullptr && in_extra(names->extra_headers, name, len);
}

bool is_secret_param(const SecretNames* names, const char* name, uint64_t len) {
  if (name == nullptr || len == 0) return false;
  if (is_listed_param(names, name, len)) return true;
  if (std::memchr(name, '%', len) == nullptr) return false;

  // A form or query may escape a name's letters to slip past the list. "+" stays as it is: it
  // means a space only in form values, and no listed name contains one.
  char decoded[kDecodedNameBytes];
  uint64_t out = 0;
  uint64_t i = 0;
  while (i < len) {
    if (out == kDecodedNameBytes) return false;
    if (name[i] == '%' && len - i >= 3) {
      int hi = hex_value(name[i + 1]);
      int lo = hex_value(name[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded[out++] = static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    decoded[out++] = name[i++];
  }
  return is_listed_param(names, decoded, out);
}

bool redact_pairs(const SecretNames* names, const char* text, uint64_t len, ByteBuffer* out) {
  if (text == nullptr || out == nullptr) return false;
  uint64_t start = 0;
  while (start <= len) {
    uint64_t end = find_either(text, start, len, '&', ';');
    const char* item = text + start;
    uint64_t item_len = end - start;
    const char* eq = static_cast<const char*>(std::memchr(item, '=', item_len));
    uint64_t name_len = eq == nullptr ? 0 : static_cast<uint64_t>(eq - item);
    if (eq != nullptr && is_secret_param(names, item, name_len)) {
      if (!buffer_append(out, item, name_len + 1)) return false;
      if (!buffer_append(out, kRedacted, kRedactedLen)) return false;
    } else if (item_len != 0) {
      if (!buffer_append(out, item, item_len)) return false;
    }
    if (end == len) break;
    if (!buffer_append_byte(out, static_cast<uint8_t>(text[end]))) return false;
    start = end + 1;
  }
  return true;
}

bool redact_url(const SecretNames* names, const char* url, uint64_t len, ByteBuffer* out) {
  if (url == nullptr || out == nullptr) return false;
  if (len == 0) return true;

  uint64_t pos = 0;
  int64_t colon = find_scheme_colon(url, len);
  if (colon >= 0) {
    uint64_t authority = static_cast<uint64_t>(colon) + 3;
    if (!buffer_append(out, url, authority)) return false;
    // The userinfo ends at the last "@" before the query or fragment, not merely the last one in
    // the authority: a password holding an unescaped "/" would otherwise end the authority early
    // and leave its tail (and the "@") in what looks like the path. An "@" in the authority is
    // always before the first "?" or "#", so this also covers the plain case.
    uint64_t userinfo_limit = find_either(url, authority, len, '?', '#');
    pos = authority;
    for (uint64_t i = userinfo_limit; i > authority; --i) {
      if (url[i - 1] == '@') {
        pos = i;
        break;
      }
    }
  }

  // A "?" after the first "#" belongs to the fragment, which is never redacted (RFC 3986
  // section 3.5: the fragment runs to the end).
  uint64_t query = find_either(url, pos, len, '?', '#');
  if (query == len || url[query] == '#') return buffer_append(out, url + pos, len - pos);
  if (!buffer_append(out, url + pos, query + 1 - pos)) return false;
  uint64_t fragment = find_either(url, query + 1, len, '#', '#');
  if (!redact_pairs(names, url + query + 1, fragment - query - 1, out)) return false;
  // The fragment is never sent to the server and is kept as written.
  return buffer_append(out, url + fragment, len - fragment);
}

bool redact_form(const SecretNames* names, const char* form, uint64_t len, ByteBuffer* out) {
  if (form == nullptr || out == nullptr) return false;
  return redact_pairs(names, form, len, out);
}

}  // namespace mv
