#include "trace/redact.h"

#include <cstring>
#include <utility>

#include "core/ascii.h"

namespace mv {

namespace {

// Credentials sent as header fields by widely used services and frameworks: bearer-style tokens,
// API keys and session cookies. Signatures and CSRF tokens are not listed: they prove one request
// or one form, not the caller.
constexpr const char* kSecretHeaders[] = {
    "authorization",        "proxy-authorization",       "cookie",           "set-cookie",
    "x-api-key",            "x-auth-token",              "api-key",          "apikey",
    "x-apikey",             "x-api-token",               "x-access-token",   "private-token",
    "x-goog-api-key",       "x-amz-security-token",      "x-vault-token",    "x-functions-key",
    "ocp-apim-subscription-key", "x-rapidapi-key",
};

// Query and form names that carry credentials, including the presigned-URL fields of S3 and GCS
// and Google's "key".
constexpr const char* kSecretParams[] = {
    "access_token",   "api_key",       "apikey",          "signature",      "sig",
    "client_secret",  "password",      "passwd",          "pwd",            "secret",
    "token",          "refresh_token", "id_token",        "private_key",    "auth_token",
    "session_token",  "api-key",       "access-token",    "private_token",  "key",
    "client_assertion", "subscription-key", "x-amz-signature", "x-amz-credential",
    "x-amz-security-token", "x-goog-signature", "x-goog-credential",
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

// Index of the last "@" in text[from, to), or -1.
int64_t find_last_at(const char* text, uint64_t from, uint64_t to) {
  for (uint64_t i = to; i > from; --i) {
    if (text[i - 1] == '@') return static_cast<int64_t>(i - 1);
  }
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 section 3.2.2 reg-name bytes (unreserved, sub-delims, "%"), and any non-ASCII byte so
// that a host typed in Unicode still counts.
bool is_host_byte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  return std::strchr("-._~!$&'()*+,;=%", c) != nullptr && c != '\0';
}

// Whether text[from, to) reads as host[:port] (an IPv6 literal in brackets too): an authority
// that does not may be the first part of a userinfo cut short by a "?" or "#" in a password.
bool is_plain_authority(const char* text, uint64_t from, uint64_t to) {
  uint64_t i = from;
  if (i < to && text[i] == '[') {
    while (i < to && text[i] != ']') ++i;
    if (i == to) return false;
    ++i;
  } else {
    while (i < to && is_host_byte(text[i])) ++i;
  }
  if (i == to) return true;
  if (text[i] != ':') return false;
  for (++i; i < to; ++i) {
    if (!is_digit(text[i])) return false;
  }
  return true;
}

// Where the userinfo of url[from, len) ends (the index after its "@"), or from when there is
// none. An unescaped "/", "?" or "#" in a password moves the "@" out of the RFC 3986 authority,
// so several readings are tried and the one that drops the most wins: showing a host part as
// userinfo loses nothing secret, the other way round shows a password.
uint64_t userinfo_end_once(const char* url, uint64_t from, uint64_t len) {
  uint64_t query = find_either(url, from, len, '?', '#');
  uint64_t slash = find_either(url, from, len, '/', '/');
  uint64_t authority_end = query < slash ? query : slash;
  // A "/" in the password: the "@" is still before the query.
  int64_t at = find_last_at(url, from, query);
  // A "?" or "#" in the user or password before any "/": the "@" may follow anywhere, a "/" in
  // the password included. The first "=" after the "?" or "#" ends the search: past it the "@" is
  // a query value's ("?email=a@b"), and redaction, which changes only values, then leaves this
  // reading as it was.
  if (query < slash) {
    uint64_t equals = find_either(url, query, len, '=', '=');
    int64_t before_equals = find_last_at(url, from, equals);
    if (before_equals > at) at = before_equals;
  }
  // An authority that is no host[:port] ("user:a" of "user:a#pw@host") is the start of a
  // userinfo whose "@" may be anywhere further on.
  if (!is_plain_authority(url, from, authority_end)) {
    int64_t anywhere = find_last_at(url, from, len);
    if (anywhere > at) at = anywhere;
  }
  return at < 0 ? from : static_cast<uint64_t>(at) + 1;
}

// userinfo_end_once until nothing more is dropped: what follows a dropped userinfo is read again
// as the start of an authority, so redacting a redacted URL changes nothing.
uint64_t userinfo_end(const char* url, uint64_t from, uint64_t len) {
  uint64_t pos = from;
  for (uint64_t next = userinfo_end_once(url, pos, len); next != pos;
       next = userinfo_end_once(url, pos, len)) {
    pos = next;
  }
  return pos;
}

// Where the authority of url starts: after a "//" that is the first "/" before any "?" or "#"
// and comes first or after a ":" (a scheme's, however odd), or at the start, since a proxy is
// often written without a scheme ("user:pw@host:3128"); a "//" after anything else is part of a
// password ("user:pa//ss@host"). A text that starts with a single "/" is a path and has none:
// returns len. Leading spaces and control bytes are skipped, as URL readers strip them.
uint64_t authority_start(const char* url, uint64_t len) {
  uint64_t first = 0;
  while (first < len && static_cast<unsigned char>(url[first]) <= 0x20) ++first;
  uint64_t query = find_either(url, first, len, '?', '#');
  uint64_t slash = find_either(url, first, query, '/', '/');
  if (slash + 1 < query && url[slash + 1] == '/' && (slash == first || url[slash - 1] == ':')) {
    return slash + 2;
  }
  if (slash == first && slash < query) return len;
  return first;
}

// In a fragment item, the length up to the first "=" whose name is secret, or 0. A name there
// is what follows the last "/", "?" or "#" before its "=", since client-side routes put a query
// of their own in the fragment ("#/callback?access_token=..." or "#a=1#token=...").
uint64_t fragment_secret_name_end(const SecretNames* names, const char* item, uint64_t len) {
  uint64_t name_start = 0;
  for (uint64_t i = 0; i < len; ++i) {
    char c = item[i];
    if (c == '/' || c == '?' || c == '#') {
      name_start = i + 1;
    } else if (c == '=' && is_secret_param(names, item + name_start, i - name_start)) {
      return i;
    }
  }
  return 0;
}

// When a dropped userinfo held a "?" or "#" (at query_open), the reading where that opened a
// query or fragment has the "@" at `at` inside an item: whether that item's name is secret.
bool dropped_item_is_secret(const SecretNames* names, const char* url, uint64_t query_open,
                            uint64_t at) {
  uint64_t item = at;
  while (item > query_open + 1 && url[item - 1] != '&' && url[item - 1] != ';') --item;
  return fragment_secret_name_end(names, url + item, at - item) != 0;
}

// Whether name or one of its bracketed parts is listed: "token[]" by "token", "user[password]"
// by "password", as PHP and Rails forms nest fields.
bool is_listed_or_part_listed(const SecretNames* names, const char* name, uint64_t len) {
  if (is_listed_param(names, name, len)) return true;
  const char* open = static_cast<const char*>(std::memchr(name, '[', len));
  if (open == nullptr) return false;
  uint64_t base_len = static_cast<uint64_t>(open - name);
  if (base_len != 0 && is_listed_param(names, name, base_len)) return true;
  uint64_t i = base_len;
  while (i < len) {
    uint64_t part = i + 1;
    uint64_t close = part;
    while (close < len && name[close] != ']') ++close;
    if (close > part && is_listed_param(names, name + part, close - part)) return true;
    i = close + 1;
    while (i < len && name[i] != '[') ++i;
  }
  return false;
}

// redact_pairs, with the secret names of a fragment item found anywhere in it.
bool redact_items(const SecretNames* names, const char* text, uint64_t len, bool fragment,
                  ByteBuffer* out) {
  uint64_t start = 0;
  while (start <= len) {
    uint64_t end = find_either(text, start, len, '&', ';');
    const char* item = text + start;
    uint64_t item_len = end - start;
    uint64_t name_len = 0;
    if (fragment) {
      name_len = fragment_secret_name_end(names, item, item_len);
    } else {
      const char* eq = static_cast<const char*>(std::memchr(item, '=', item_len));
      if (eq != nullptr && is_secret_param(names, item, static_cast<uint64_t>(eq - item))) {
        name_len = static_cast<uint64_t>(eq - item);
      }
    }
    if (name_len != 0) {
      // The value is dropped up to the next separator, whatever it holds.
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

}  // namespace

bool is_secret_header(const SecretNames* names, const char* name, uint64_t len) {
  if (name == nullptr || len == 0) return false;
  if (in_builtin(kSecretHeaders, name, len)) return true;
  return names != nullptr && in_extra(names->extra_headers, name, len);
}

bool is_secret_param(const SecretNames* names, const char* name, uint64_t len) {
  if (name == nullptr || len == 0) return false;
  if (is_listed_or_part_listed(names, name, len)) return true;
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
  return is_listed_or_part_listed(names, decoded, out);
}

bool redact_pairs(const SecretNames* names, const char* text, uint64_t len, ByteBuffer* out) {
  if (text == nullptr || out == nullptr) return false;
  return redact_items(names, text, len, false, out);
}

namespace {

// One reading of url; redact_url reads its result again until it settles.
bool redact_url_once(const SecretNames* names, const char* url, uint64_t len, ByteBuffer* out) {
  if (len == 0) return true;
  uint64_t pos = 0;
  uint64_t query_open = len;
  uint64_t authority = authority_start(url, len);
  if (authority < len) {
    if (!buffer_append(out, url, authority)) return false;
    pos = userinfo_end(url, authority, len);
    query_open = find_either(url, authority, len, '?', '#');
  }
  if (pos > query_open) {
    // The userinfo dropped held a "?" or "#", so all that follows may be the rest of a query or
    // fragment ("h?x@evil&token=..."), and is redacted as one: a secret item's value runs to the
    // next "&" or ";", whatever "?" or "#" it holds. When the "@" sat inside a secret item, what
    // follows it is the rest of that item's value.
    if (dropped_item_is_secret(names, url, query_open, pos - 1)) {
      if (!buffer_append(out, kRedacted, kRedactedLen)) return false;
      pos = find_either(url, pos, len, '&', ';');
    }
    return redact_items(names, url + pos, len - pos, true, out);
  }

  uint64_t query = find_either(url, pos, len, '?', '#');
  if (!buffer_append(out, url + pos, query - pos)) return false;
  if (query == len) return true;
  uint64_t fragment = len;
  if (url[query] == '?') {
    fragment = find_either(url, query + 1, len, '#', '#');
    if (!buffer_append_byte(out, '?')) return false;
    if (!redact_items(names, url + query + 1, fragment - query - 1, false, out)) return false;
  } else {
    fragment = query;
  }
  if (fragment == len) return true;
  // The fragment never reaches the server, but OAuth's implicit flow returns its token there
  // (RFC 6749 section 4.2.2): its secret pairs are redacted and the rest kept as written.
  if (!buffer_append_byte(out, '#')) return false;
  return redact_items(names, url + fragment + 1, len - fragment - 1, true, out);
}

// A reading can leave a rest that reads otherwise on its own: a userinfo dropped from a text
// without a scheme may uncover a "//" or a "?" of another reading. Rereading the result until it
// stays the same makes what is shown its own redaction, so a second look never finds more to
// drop. Every rereading only drops or redacts, so it settles within a few rounds; a text that has
// not settled by then is shown as kRedacted alone, since what is still changing may be a secret.
constexpr int kRedactRounds = 8;

bool same_bytes(const ByteBuffer& a, const ByteBuffer& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

}  // namespace

bool redact_url(const SecretNames* names, const char* url, uint64_t len, ByteBuffer* out) {
  if (url == nullptr || out == nullptr) return false;
  if (len == 0) return true;
  ByteBuffer read;
  ByteBuffer again;
  bool ok = buffer_init(&read, 0, 0) && buffer_init(&again, 0, 0) &&
            redact_url_once(names, url, len, &read);
  bool settled = false;
  for (int round = 0; ok && !settled && round < kRedactRounds; ++round) {
    buffer_clear(&again);
    ok = redact_url_once(names, reinterpret_cast<const char*>(read.data), read.length, &again);
    settled = ok && same_bytes(read, again);
    if (ok && !settled) std::swap(read, again);
  }
  if (ok) {
    ok = settled ? buffer_append(out, read.data, read.length)
                 : buffer_append(out, kRedacted, kRedactedLen);
  }
  buffer_free(&read);
  buffer_free(&again);
  return ok;
}

bool redact_form(const SecretNames* names, const char* form, uint64_t len, ByteBuffer* out) {
  if (form == nullptr || out == nullptr) return false;
  return redact_pairs(names, form, len, out);
}

}  // namespace mv
