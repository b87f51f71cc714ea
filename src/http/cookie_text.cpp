#include "http/cookie_text.h"

#include <cstring>

#include "core/ascii.h"

namespace mv {

namespace {

constexpr const char* kHttpOnlyPrefix = "#HttpOnly_";
constexpr int kFieldCount = 7;

struct Field {
  const char* at;
  uint64_t len;
};

bool field_is(Field f, const char* word) {
  return ascii_casecmp_n(f.at, f.len, word, std::strlen(word)) == 0;
}

// TRUE or FALSE; anything else does not parse.
bool read_flag(Field f, int32_t* out) {
  if (field_is(f, "TRUE")) {
    *out = 1;
  } else if (field_is(f, "FALSE")) {
    *out = 0;
  } else {
    return false;
  }
  return true;
}

bool read_seconds(Field f, int64_t* out) {
  if (f.len == 0 || f.len > 18) return false;
  int64_t v = 0;
  for (uint64_t i = 0; i < f.len; ++i) {
    if (f.at[i] < '0' || f.at[i] > '9') return false;
    v = v * 10 + (f.at[i] - '0');
  }
  *out = v;
  return true;
}

bool has_control(Field f) {
  for (uint64_t i = 0; i < f.len; ++i) {
    auto c = static_cast<unsigned char>(f.at[i]);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

enum class LineKind { blank, cookie, skipped };

// One line without its line end. The texts of *out point into buf (room bytes), which the caller
// passes to cookie_jar_put at once.
LineKind read_line(const char* line, uint64_t len, Cookie* out, char* buf, uint64_t room) {
  while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == ' ')) --len;
  if (len == 0) return LineKind::blank;
  int32_t http_only = 0;
  uint64_t prefix = std::strlen(kHttpOnlyPrefix);
  if (len > prefix && std::memcmp(line, kHttpOnlyPrefix, prefix) == 0) {
    http_only = 1;
    line += prefix;
    len -= prefix;
  } else if (line[0] == '#') {
    return LineKind::blank;
  }
  Field f[kFieldCount];
  int n = 0;
  uint64_t start = 0;
  for (uint64_t i = 0; i <= len && n < kFieldCount; ++i) {
    if (i == len || line[i] == '\t') {
      // The value is the rest of the line.
      uint64_t end = n == kFieldCount - 1 ? len : i;
      f[n++] = {line + start, end - start};
      if (n == kFieldCount) break;
      start = i + 1;
    }
  }
  // curl writes an empty value without its tab.
  if (n == kFieldCount - 1) f[n++] = {"", 0};
  if (n != kFieldCount) return LineKind::skipped;
  std::memset(out, 0, sizeof *out);
  int32_t subdomains = 0;
  int64_t expires = 0;
  Field domain = f[0];
  if (!read_flag(f[1], &subdomains) || !read_flag(f[3], &out->secure) ||
      !read_seconds(f[4], &expires)) {
    return LineKind::skipped;
  }
  if (domain.len > 0 && domain.at[0] == '.') {
    subdomains = 1;
    domain = {domain.at + 1, domain.len - 1};
  }
  Field name = f[5];
  Field value = f[6];
  Field path = f[2];
  if (domain.len == 0 || name.len == 0 || path.len == 0 || path.at[0] != '/' ||
      name.len + value.len > kCookieMaxBytes || has_control(name) || has_control(value) ||
      has_control(path) || has_control(domain)) {
    return LineKind::skipped;
  }
  uint64_t need = domain.len + name.len + value.len + path.len + 4;
  if (need > room) return LineKind::skipped;
  Field parts[4] = {name, value, domain, path};
  char** slots[4] = {&out->name, &out->value, &out->domain, &out->path};
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    std::memcpy(p, parts[i].at, parts[i].len);
    p[parts[i].len] = '\0';
    *slots[i] = p;
    p += parts[i].len + 1;
  }
  out->host_only = subdomains ? 0 : 1;
  out->http_only = http_only;
  out->persistent = expires != 0 ? 1 : 0;
  out->expires = expires;
  return LineKind::cookie;
}

}  // namespace

bool cookie_text_write(const CookieJar* jar, int64_t now, ByteBuffer* out) {
  bool ok = buffer_append_str(out,
                              "# Netscape HTTP Cookie File\n"
                              "# Written by morvel. Holds session secrets: keep it private.\n\n");
  for (uint64_t i = 0; ok && i < jar->count; ++i) {
    const Cookie& c = jar->cookies[i];
    if (c.persistent && c.expires <= now) continue;
    ok = (!c.http_only || buffer_append_str(out, kHttpOnlyPrefix)) &&
         (c.host_only || buffer_append_byte(out, '.')) && buffer_append_str(out, c.domain) &&
         buffer_append_str(out, c.host_only ? "\tFALSE\t" : "\tTRUE\t") &&
         buffer_append_str(out, c.path) &&
         buffer_append_str(out, c.secure ? "\tTRUE\t" : "\tFALSE\t") &&
         buffer_append_u64(out, c.persistent ? static_cast<uint64_t>(c.expires < 1 ? 1 : c.expires)
                                             : 0) &&
         buffer_append_byte(out, '\t') && buffer_append_str(out, c.name) &&
         buffer_append_byte(out, '\t') && buffer_append_str(out, c.value) &&
         buffer_append_byte(out, '\n');
  }
  return ok;
}

ErrorCode cookie_text_read(CookieJar* jar, const char* text, uint64_t len, int64_t now,
                           uint64_t* out_skipped) {
  *out_skipped = 0;
  // Room for any cookie the jar would keep: the size limit, a domain and a path.
  char buf[kCookieMaxBytes + 2 * kCookieAttributeMaxBytes + 8];
  uint64_t start = 0;
  while (start < len) {
    const char* nl = static_cast<const char*>(std::memchr(text + start, '\n', len - start));
    uint64_t end = nl != nullptr ? static_cast<uint64_t>(nl - text) : len;
    Cookie c;
    LineKind kind = read_line(text + start, end - start, &c, buf, sizeof buf);
    if (kind == LineKind::skipped) ++*out_skipped;
    if (kind == LineKind::cookie && !(c.persistent && c.expires <= now)) {
      c.created = now;
      ErrorCode rc = cookie_jar_put(jar, &c, now);
      if (rc != mv_ok) return rc;
    }
    start = end + 1;
  }
  return mv_ok;
}

}  // namespace mv
