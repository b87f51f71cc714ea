#include "net/proxy.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "net/host_address.h"

namespace mv {

namespace {

constexpr const char* kOutOfMemory = "out of memory";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Both texts must hold at least n bytes, since a NUL does not stop the loop; callers compare
// lengths first.
bool equal_nocase(const char* a, const char* b, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The terminating NUL gives -1 like any other non-digit, which is how percent_decode notices an
// escape cut off by the end of the text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void free_secret(char* text) {
  if (text == nullptr) return;
  memory_wipe(text, std::strlen(text));
  counted_free(text);
}

// RFC 3986 section 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool scheme_syntax_ok(const char* s, uint64_t n) {
  if (n == 0) return false;
  for (uint64_t i = 0; i < n; ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Digits and the three signs count only after the first character, so "h2" passes and "2h"
    // fails.
    if (!alpha && !(i > 0 && other)) return false;
  }
  return true;
}

// The message is fixed and leaves the URL out, because the text may contain a password.
ErrorCode fail_unusable(ErrorInfo* err) {
  error_set(err, mv_proxy_error, Phase::connect, "proxy URL is not usable");
  return mv_proxy_error;
}

ErrorCode fail_memory(ErrorInfo* err) {
  error_set(err, mv_memory_error, Phase::none, "%s", kOutOfMemory);
  return mv_memory_error;
}

// Splits the user information (as written, [start, end)) into cfg->user and cfg->password and
// percent-decodes both.
ErrorCode take_credentials(ProxyConfig* cfg, const char* start, const char* end, ErrorInfo* err) {
  // The split comes before decoding and at the first colon: "u:a:b" gives user "u" and password
  // "a:b", while a colon written as %3A stays inside the user name.
  const char* colon = static_cast<const char*>(std::memchr(start, ':', static_cast<size_t>(end - start)));
  const char* user_end = colon != nullptr ? colon : end;
  cfg->user = counted_strndup(start, static_cast<uint64_t>(user_end - start));
  cfg->password = colon != nullptr
                      ? counted_strndup(colon + 1, static_cast<uint64_t>(end - colon - 1))
                      : counted_strdup("");
  // Whichever copy succeeded stays in cfg, and proxy_parse_url frees it when this failure reaches
  // it.
  if (cfg->user == nullptr || cfg->password == nullptr) return fail_memory(err);
  if (percent_decode(cfg->user) < 0 || percent_decode(cfg->password) < 0) {
    error_set(err, mv_proxy_error, Phase::connect,
              "proxy credentials contain a malformed percent-escape");
    return mv_proxy_error;
  }
  return mv_ok;
}

ErrorCode parse_into(ProxyConfig* cfg, const char* text, ErrorInfo* err) {
  const char* sep = std::strstr(text, "://");
  const char* scheme = "http";
  uint64_t scheme_len = 4;
  const char* rest = text;
  if (sep != nullptr) {
    scheme = text;
    scheme_len = static_cast<uint64_t>(sep - text);
    rest = sep + 3;
  }
  // Checked before the URL parser sees the text: it knows only http and https, and this message
  // must name the scheme that was asked for.
  if (!scheme_syntax_ok(scheme, scheme_len)) return fail_unusable(err);
  char lowered[33];
  uint64_t lowered_len = scheme_len < sizeof lowered - 1 ? scheme_len : sizeof lowered - 1;
  for (uint64_t i = 0; i < lowered_len; ++i) lowered[i] = ascii_lower(scheme[i]);
  lowered[lowered_len] = '\0';
  const char* const kSchemes[] = {"http", "https", "socks5", "socks5h"};
  const char* known = nullptr;
  for (const char* candidate : kSchemes) {
    if (scheme_len == std::strlen(candidate) && std::strcmp(lowered, candidate) == 0) {
      known = candidate;
    }
  }
  if (known == nullptr) {
    error_set(err, mv_proxy_error, Phase::connect,
              "only http://, https://, socks5:// and socks5h:// proxies are supported, not %s://",
              lowered);
    return mv_proxy_error;
  }
  const bool socks = known[0] == 's';

  // The user information is taken off here rather than by the URL parser: a password may hold
  // bytes RFC 3986 does not allow unescaped, and a malformed escape gets its own message. It
  // ends at the last "@" of the authority, so an unescaped "@" stays in the password.
  const char* authority_end = rest + std::strcspn(rest, "/?#");
  const char* at = nullptr;
  for (const char* p = rest; p < authority_end; ++p) {
    if (*p == '@') at = p;
  }
  const char* host_start = at != nullptr ? at + 1 : rest;

  ByteBuffer rebuilt{};
  ParsedUrl url{};
  ErrorCode rc = mv_ok;
  uint64_t host_part_len = std::strlen(host_start);
  if (!buffer_init(&rebuilt, 8 + host_part_len, 0) || !buffer_append_str(&rebuilt, "http://") ||
      !buffer_append(&rebuilt, host_start, host_part_len)) {
    rc = fail_memory(err);
    goto done;
  }
  rc = url_parse(&url, reinterpret_cast<const char*>(rebuilt.data),
                 reinterpret_cast<const char*>(rebuilt.data) + rebuilt.length);
  if (rc == mv_memory_error) {
    fail_memory(err);
    goto done;
  }
  if (rc != mv_ok) {
    rc = fail_unusable(err);
    goto done;
  }
  cfg->scheme = counted_strdup(known);
  if (cfg->scheme == nullptr) {
    rc = fail_memory(err);
    goto done;
  }
  cfg->host = url.host;
  url.host = nullptr;
  cfg->port = url.port_explicit != 0 ? url.port
              : socks                 ? 1080
              : std::strcmp(known, "https") == 0 ? 443
                                                 : 80;
  if (at != nullptr && at > rest) {
    rc = take_credentials(cfg, rest, at, err);
    if (rc != mv_ok) goto done;
  }
  cfg->in_use = 1;

done:
  url_free(&url);
  buffer_free(&rebuilt);
  return rc;
}

// The value of a variable when it is set and not empty, else null.
const char* env_value(const EnvLookup* env, const char* name) {
  const char* v = env->get(env->user_data, name);
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

const char* process_getenv(void*, const char* name) { return std::getenv(name); }

constexpr EnvLookup kProcessEnv = {process_getenv, nullptr};

// A port text of decimal digits that equals port.
bool port_text_equals(const char* s, uint64_t n, uint16_t port) {
  // Without this, an entry ending in a bare colon would count as port 0.
  if (n == 0) return false;
  uint32_t value = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(s[i] - '0');
    // Checked after every digit, so value is at most 65535 * 10 + 9 before it is rejected and
    // cannot wrap. Leading zeros are accepted: "0080" equals 80.
    if (value > 65535) return false;
  }
  return value == port;
}

// "address/bits": an IPv4 or IPv6 range (the address with or without brackets). Only an address
// host can be in it: names are not resolved to be matched. A malformed range matches nothing.
bool range_matches(const char* e, uint64_t len, const char* host) {
  const char* slash = static_cast<const char*>(std::memchr(e, '/', static_cast<size_t>(len)));
  uint64_t addr_len = static_cast<uint64_t>(slash - e);
  uint64_t bits_len = len - addr_len - 1;
  if (addr_len == 0 || addr_len > kHostAddressMaxBytes + 2 || bits_len == 0 || bits_len > 3) {
    return false;
  }
  char addr_text[kHostAddressMaxBytes + 3];
  std::memcpy(addr_text, e, static_cast<size_t>(addr_len));
  addr_text[addr_len] = '\0';
  uint8_t range[16];
  uint64_t range_len = 0;
  uint8_t address[16];
  uint64_t address_len = 0;
  if (!host_ip_bytes(addr_text, range, &range_len) ||
      !host_ip_bytes(host, address, &address_len) || range_len != address_len) {
    return false;
  }
  uint64_t bits = 0;
  for (uint64_t i = 0; i < bits_len; ++i) {
    char c = slash[1 + i];
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + static_cast<uint64_t>(c - '0');
  }
  if (bits > range_len * 8) return false;
  uint64_t whole = bits / 8;
  if (std::memcmp(range, address, static_cast<size_t>(whole)) != 0) return false;
  uint64_t rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (range[whole] & mask) == (address[whole] & mask);
}

bool entry_matches(const char* e, uint64_t len, const char* host, uint64_t host_len, bool host_ip,
                   uint16_t port) {
  if (len == 1 && e[0] == '*') return true;
  if (std::memchr(e, '/', static_cast<size_t>(len)) != nullptr) {
    return host_ip && range_matches(e, len, host);
  }
  const char* name = e;
  uint64_t name_len = len;
  if (e[0] == '[') {
    const char* close = static_cast<const char*>(std::memchr(e, ']', static_cast<size_t>(len)));
    if (close == nullptr) return false;
    name = e + 1;
    name_len = static_cast<uint64_t>(close - name);
    const char* after = close + 1;
    uint64_t after_len = len - static_cast<uint64_t>(after - e);
    if (after_len > 0 && after[0] == ':' && !port_text_equals(after + 1, after_len - 1, port)) {
      return false;
    }
  } else {
    const char* colon = nullptr;
    uint64_t colons = 0;
    for (uint64_t i = 0; i < len; ++i) {
      if (e[i] == ':') {
        if (colons++ == 0) colon = e + i;
      }
    }
    // Exactly one colon is name:port; more are a bare IPv6 literal, which names every port.
    if (colons == 1) {
      name_len = static_cast<uint64_t>(colon - e);
      if (!port_text_equals(colon + 1, len - name_len - 1, port)) return false;
    }
  }
  if (name_len > 0 && name[0] == '.') {
    ++name;
    --name_len;
  }
  if (name_len > 0 && name[name_len - 1] == '.') --name_len;
  if (name_len == 0 || name_len > host_len) return false;
  const char* tail = host + host_len - name_len;
  if (!equal_nocase(tail, name, name_len)) return false;
  if (name_len == host_len) return true;
  // A suffix matches only at a label boundary, and never for addresses: 2.3.4 is not a domain
  // of 1.2.3.4.
  if (host_ip || host_is_ip_literal(name, name_len)) return false;
  return tail[-1] == '.';
}

}  // namespace

const EnvLookup* env_lookup_default() { return &kProcessEnv; }

ErrorCode proxy_select(ProxyConfig* out, const ParsedUrl* target, const EnvLookup* env,
                       const char* text, int32_t proxy_set, ErrorInfo* err) {
  if (out == nullptr) return mv_proxy_error;
  *out = ProxyConfig{};
  if (target == nullptr || target->scheme == nullptr || target->host == nullptr) {
    return mv_proxy_error;
  }
  const char* source = "explicit";
  if (proxy_set != 0) {
    // An explicit empty text switches the proxy off even when the environment names one.
    if (text == nullptr || text[0] == '\0') return mv_ok;
  } else {
    if (env == nullptr || env->get == nullptr) return mv_ok;
    bool https = target->is_https != 0 || std::strcmp(target->scheme, "https") == 0;
    // RFC 3875 section 4.1.18: a CGI server turns a request's "Proxy:" header into HTTP_PROXY,
    // so only the lower-case name is trusted for http.
    static const char* const kHttpsNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                              "ALL_PROXY", nullptr};
    static const char* const kHttpNames[] = {"http_proxy", "all_proxy", "ALL_PROXY", nullptr};
    source = nullptr;
    // Remembers the variable's name, not its value, since the no_proxy lookups that follow may
    // overwrite the returned text.
    for (const char* const* name = https ? kHttpsNames : kHttpNames; *name != nullptr; ++name) {
      if (env_value(env, *name) != nullptr) {
        source = *name;
        break;
      }
    }
    if (source == nullptr) return mv_ok;
    const char* exempt = env_value(env, "no_proxy");
    if (exempt == nullptr) exempt = env_value(env, "NO_PROXY");
    // Exemptions apply only to proxies found in the environment; an explicit proxy never gets
    // here.
    if (exempt != nullptr && no_proxy_match(exempt, target->host, target->port)) return mv_ok;
    // Read again: a lookup may reuse one buffer for every answer.
    text = env_value(env, source);
    // The second lookup can come back empty if the variable changed in between; that means no
    // proxy, not a failure.
    if (text == nullptr) return mv_ok;
  }
  ErrorCode rc = proxy_parse_url(out, text, err);
  if (rc != mv_ok || out->in_use == 0) return rc;
  // Set after parsing because proxy_parse_url zeroes *out and would lose a source stored earlier.
  out->source = counted_strdup(source);
  if (out->source == nullptr) {
    proxy_config_free(out);
    return fail_memory(err);
  }
  return mv_ok;
}

ErrorCode proxy_parse_url(ProxyConfig* out, const char* text, ErrorInfo* err) {
  if (out == nullptr) return mv_proxy_error;
  *out = ProxyConfig{};
  if (text == nullptr || text[0] == '\0') return mv_ok;
  // Parsing works on a local record, so *out stays zeroed unless everything succeeded; the
  // assignment at the end hands the strings over.
  ProxyConfig cfg{};
  ErrorCode rc = parse_into(&cfg, text, err);
  if (rc != mv_ok) {
    proxy_config_free(&cfg);
    return rc;
  }
  *out = cfg;
  return mv_ok;
}

bool no_proxy_match(const char* list, const char* host, uint16_t port) {
  if (list == nullptr || host == nullptr || host[0] == '\0') return false;
  uint64_t host_len = std::strlen(host);
  bool host_ip = host_is_ip_literal(host, host_len);
  const char* p = list;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (*p == '\0') return false;
    const char* start = p;
    while (*p != '\0' && *p != ',') ++p;
    const char* end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t')) --end;
    if (end > start &&
        entry_matches(start, static_cast<uint64_t>(end - start), host, host_len, host_ip, port)) {
      return true;
    }
  }
}

int64_t percent_decode(char* text) {
  if (text == nullptr) return -1;
  // The write position never overtakes the read position, since an escape shrinks from three
  // characters to one; that makes decoding in place possible.
  char* w = text;
  const char* r = text;
  while (*r != '\0') {
    if (*r != '%') {
      *w++ = *r++;
      continue;
    }
    // The second digit is read only when the first is valid, so a text ending in "%" is not read
    // past its NUL. For "%4a", hi is 4 and lo is 10, giving 74, the letter "J".
    int hi = hex_value(r[1]);
    int lo = hi < 0 ? -1 : hex_value(r[2]);
    if (lo < 0) return -1;
    *w++ = static_cast<char>(hi * 16 + lo);
    r += 3;
  }
  *w = '\0';
  // Measured again rather than taken from w, so that it agrees with what string functions see:
  // "ab%00cd" returns 2.
  return static_cast<int64_t>(std::strlen(text));
}

bool base64_encode(const uint8_t* bytes, uint64_t len, ByteBuffer* out) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (out == nullptr || (bytes == nullptr && len > 0)) return false;
  uint64_t encoded = 0;
  uint64_t need = 0;
  // All the room is reserved before the first byte is written, with overflow checked in both sums;
  // a failure therefore leaves out's contents and length alone.
  if (!safe_mul(len / 3 + (len % 3 != 0 ? 1 : 0), 4, &encoded) ||
      !safe_add(out->length, encoded, &need) || !buffer_reserve(out, need)) {
    return false;
  }
  // Taken after the reserve, which may have moved the block.
  uint8_t* w = out->data + out->length;
  uint64_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, or "TWFu".
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *w++ = static_cast<uint8_t>(kAlphabet[(v >> 18) & 63]);
    *w++ = static_cast<uint8_t>(kAlphabet[(v >> 12) & 63]);
    *w++ = static_cast<uint8_t>(kAlphabet[(v >> 6) & 63]);
    *w++ = static_cast<uint8_t>(kAlphabet[v & 63]);
  }
  if (i < len) {
    // The missing bytes count as zero bits and the output is padded to four characters: "M" gives
    // "TQ==" and "Ma" gives "TWE=".
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (i + 1 < len) v |= uint32_t{bytes[i + 1]} << 8;
    *w++ = static_cast<uint8_t>(kAlphabet[(v >> 18) & 63]);
    *w++ = static_cast<uint8_t>(kAlphabet[(v >> 12) & 63]);
    *w++ = static_cast<uint8_t>(i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=');
    *w++ = '=';
  }
  out->length = need;
  return true;
}

bool proxy_basic_credentials(const ProxyConfig* cfg, ByteBuffer* out) {
  if (cfg == nullptr || cfg->user == nullptr || out == nullptr) return false;
  const char* password = cfg->password != nullptr ? cfg->password : "";
  uint64_t need = std::strlen(cfg->user) + 1 + std::strlen(password);
  ByteBuffer creds{};
  uint64_t mark = out->length;
  // Reserved whole up front so that no partial copy of the credentials is left in a block the
  // buffer outgrew.
  bool ok = buffer_init(&creds, 64, kProxyCredentialsLimitBytes) && buffer_reserve(&creds, need) &&
            buffer_append_str(&creds, cfg->user) && buffer_append_byte(&creds, ':') &&
            buffer_append_str(&creds, password) && buffer_append_str(out, "Basic ") &&
            base64_encode(creds.data, creds.length, out);
  buffer_free_wiped(&creds);
  if (!ok) out->length = mark;
  return ok;
}

bool proxy_absolute_target(const ParsedUrl* url, ByteBuffer* out) {
  if (url == nullptr || url->scheme == nullptr || url->host == nullptr || url->target == nullptr ||
      out == nullptr) {
    return false;
  }
  uint64_t mark = out->length;
  // The parsed host carries no brackets, so a colon in it marks an IPv6 literal that needs them
  // back.
  bool v6 = std::strchr(url->host, ':') != nullptr;
  bool ok = buffer_append_str(out, url->scheme) && buffer_append_str(out, "://") &&
            (!v6 || buffer_append_byte(out, '[')) && buffer_append_str(out, url->host) &&
            (!v6 || buffer_append_byte(out, ']'));
  if (ok && url->port_explicit != 0) {
    ok = buffer_append_byte(out, ':') && buffer_append_u64(out, url->port);
  }
  ok = ok && buffer_append_str(out, url->target);
  // Earlier appends may already have succeeded; resetting the length drops the half-written
  // target.
  if (!ok) out->length = mark;
  return ok;
}

// Also used on records left partly filled by a failed parse, so some strings may be null. Zeroing
// at the end leaves no dangling pointers and makes the record read as no proxy.
void proxy_config_free(ProxyConfig* cfg) {
  if (cfg == nullptr) return;
  counted_free(cfg->scheme);
  counted_free(cfg->host);
  free_secret(cfg->user);
  free_secret(cfg->password);
  counted_free(cfg->source);
  *cfg = ProxyConfig{};
}

}  // namespace mv
