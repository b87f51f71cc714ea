#include "net/url.h"

#include <uriparser/Uri.h>

#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "core/ascii.h"
#include "core/buffer.h"

namespace mv {
namespace {

constexpr uint64_t kTargetInitialBytes = 64;
// The target goes on the request line; 65535 bytes plus the terminator is as far as it may grow.
constexpr uint64_t kTargetLimitBytes = 65536;
constexpr uint64_t kBaseTextInitialBytes = 128;
constexpr uint64_t kBaseTextLimitBytes = 65536;
constexpr uint64_t kOriginBytes = 320;
constexpr uint64_t kRequestKeyInitialBytes = 96;
// RFC 1035 section 2.3.4: 255 octets on the wire is 253 characters as text.
constexpr uint64_t kHostLimitBytes = 253;

// uriparser's allocations go through the counting allocator so that they are counted and can be
// made to fail like every other library allocation.
void* uri_malloc(UriMemoryManager*, size_t n) { return counted_alloc(n); }

void* uri_calloc(UriMemoryManager*, size_t count, size_t size) {
  uint64_t total = 0;
  if (!safe_mul(count, size, &total)) return nullptr;
  void* block = counted_alloc(total);
  if (block != nullptr) std::memset(block, 0, total);
  return block;
}

void* uri_realloc(UriMemoryManager*, void* block, size_t n) { return counted_realloc(block, n); }

void uri_free(UriMemoryManager*, void* block) { counted_free(block); }

UriMemoryManager uri_memory_manager() {
  UriMemoryManager mm;
  mm.malloc = uri_malloc;
  mm.calloc = uri_calloc;
  mm.realloc = uri_realloc;
  mm.reallocarray = uriEmulateReallocarray;
  mm.free = uri_free;
  mm.userData = nullptr;
  return mm;
}

ErrorCode uri_error_code(int rc) { return rc == URI_ERROR_MALLOC ? mv_memory_error : mv_url_error; }

// One parser result. uriparser releases a result itself when parsing or resolution fails, so only
// a successful call makes it ours to free.
struct UriOwner {
  UriUriA uri;
  UriMemoryManager* mm;
  bool live;

  explicit UriOwner(UriMemoryManager* memory) : uri(), mm(memory), live(false) {}
  ~UriOwner() {
    if (live) uriFreeUriMembersMmA(&uri, mm);
  }
  UriOwner(const UriOwner&) = delete;
  UriOwner& operator=(const UriOwner&) = delete;

  ErrorCode parse(const char* start, const char* end, const char** out_error_pos = nullptr) {
    int rc = uriParseSingleUriExMmA(&uri, start, end, out_error_pos, mm);
    if (rc != URI_SUCCESS) return uri_error_code(rc);
    live = true;
    return mv_ok;
  }
};

// A buffer that is freed on every path out of its scope.
struct BufferOwner {
  ByteBuffer buf;
  BufferOwner() : buf() {}
  ~BufferOwner() { buffer_free(&buf); }
  BufferOwner(const BufferOwner&) = delete;
  BufferOwner& operator=(const BufferOwner&) = delete;
};

bool range_present(const UriTextRangeA& r) { return r.first != nullptr; }

uint64_t range_len(const UriTextRangeA& r) {
  return r.first == nullptr ? 0 : static_cast<uint64_t>(r.afterLast - r.first);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char* copy_lower(const UriTextRangeA& r) {
  uint64_t n = range_len(r);
  char* s = counted_strndup(r.first, n);
  if (s == nullptr) return nullptr;
  for (uint64_t i = 0; i < n; ++i) s[i] = ascii_lower(s[i]);
  return s;
}

bool has_zero_byte(const char* start, const char* end) {
  return std::memchr(start, 0, static_cast<size_t>(end - start)) != nullptr;
}

// A registered name or IPv4 address: not empty, no empty label at the front or in the middle.
// One trailing "." (the root label) is dropped so that "a." and "a" name the same host.
bool host_name_usable(char* host) {
  uint64_t n = std::strlen(host);
  if (n == 0 || host[0] == '.' || std::strstr(host, "..") != nullptr) return false;
  if (host[n - 1] == '.') host[n - 1] = '\0';
  return true;
}

// Port text of decimal digits, 1 to 65535; leading zeros are allowed.
bool port_from_text(const UriTextRangeA& r, uint16_t* out) {
  uint32_t value = 0;
  for (const char* p = r.first; p != r.afterLast; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

// Builds "/seg/seg" then "?query" when the URI has a query, even an empty one. A target past the
// buffer's limit is not a usable URL: no request line could carry it.
ErrorCode build_target(const UriUriA& uri, char** out) {
  BufferOwner owner;
  ByteBuffer* buf = &owner.buf;
  if (!buffer_init(buf, kTargetInitialBytes, kTargetLimitBytes)) return mv_memory_error;
  bool ok = true;
  if (uri.pathHead == nullptr) {
    ok = buffer_append_byte(buf, '/');
  }
  for (const UriPathSegmentA* seg = uri.pathHead; ok && seg != nullptr; seg = seg->next) {
    ok = buffer_append_byte(buf, '/') && buffer_append(buf, seg->text.first, range_len(seg->text));
  }
  if (ok && range_present(uri.query)) {
    ok = buffer_append_byte(buf, '?') && buffer_append(buf, uri.query.first, range_len(uri.query));
  }
  char* text = nullptr;
  if (ok) ok = buffer_cstr(buf, &text);
  if (!ok) return buffer_limit_hit(buf) ? mv_url_error : mv_memory_error;
  *out = counted_strndup(text, buf->length);
  return *out == nullptr ? mv_memory_error : mv_ok;
}

ErrorCode convert_into(const UriUriA& uri, ParsedUrl* u, const char** why) {
  if (!range_present(uri.scheme)) {
    *why = "it is not absolute (it has no scheme)";
    return mv_url_error;
  }
  if (!range_present(uri.hostText)) {
    *why = "it has no host";
    return mv_url_error;
  }

  u->scheme = copy_lower(uri.scheme);
  if (u->scheme == nullptr) return mv_memory_error;
  if (std::strcmp(u->scheme, "https") == 0) {
    u->is_https = 1;
  } else if (std::strcmp(u->scheme, "http") != 0) {
    *why = "its scheme is not http or https";
    return mv_url_error;
  }

  if (range_present(uri.hostData.ipFuture)) {
    *why = "its host is an IP literal of a future version, not IPv6";
    return mv_url_error;
  }
  u->host = copy_lower(uri.hostText);
  if (u->host == nullptr) return mv_memory_error;
  if (uri.hostData.ip6 == nullptr && std::strchr(u->host, ':') == nullptr) {
    if (!host_name_usable(u->host)) {
      *why = "its host is empty or has an empty label";
      return mv_url_error;
    }
  } else if (u->host[0] == '\0') {
    *why = "its host is empty";
    return mv_url_error;
  }

  if (range_len(uri.portText) == 0) {
    u->port = url_default_port(u->scheme);
    u->port_explicit = 0;
  } else {
    if (!port_from_text(uri.portText, &u->port)) {
      *why = "its port is not a number from 1 to 65535";
      return mv_url_error;
    }
    u->port_explicit = 1;
  }

  if (range_present(uri.userInfo)) {
    u->userinfo = counted_strndup(uri.userInfo.first, range_len(uri.userInfo));
    if (u->userinfo == nullptr) return mv_memory_error;
  }

  ErrorCode rc = build_target(uri, &u->target);
  if (rc == mv_url_error) *why = "its path and query are longer than 65535 bytes";
  return rc;
}

// Fills *out from a parsed URI, or leaves it zeroed with nothing held.
ErrorCode convert_uri(const UriUriA& uri, ParsedUrl* out, const char** why) {
  ParsedUrl u{};
  ErrorCode rc = convert_into(uri, &u, why);
  if (rc != mv_ok) {
    url_free(&u);
    return rc;
  }
  *out = u;
  return mv_ok;
}

// Names the byte where the text stops being a URI (RFC 3986 section 2: spaces, controls,
// non-ASCII bytes and some punctuation must be percent-encoded), counting from 1.
void set_syntax_error(ErrorInfo* err, const char* start, const char* end, const char* pos) {
  if (pos == nullptr || pos < start || pos >= end) {
    error_set(err, mv_url_error, Phase::none, "it is not a URI (RFC 3986)");
    return;
  }
  unsigned long long at = static_cast<unsigned long long>(pos - start) + 1;
  unsigned char c = static_cast<unsigned char>(*pos);
  if (c == ' ') {
    error_set(err, mv_url_error, Phase::none, "it has a space at byte %llu", at);
  } else if (c < 0x20 || c == 0x7f) {
    error_set(err, mv_url_error, Phase::none, "it has a control character (0x%02X) at byte %llu",
              static_cast<unsigned>(c), at);
  } else if (c >= 0x80) {
    error_set(err, mv_url_error, Phase::none,
              "it has a non-ASCII byte at byte %llu (percent-encode it)", at);
  } else {
    error_set(err, mv_url_error, Phase::none,
              "it has '%c' where a URI does not allow it, at byte %llu", static_cast<char>(c), at);
  }
}

// The base as absolute text, for uriparser to resolve against. The userinfo is left out: it is
// never used for a request, and a reference resolved against the base must not gain it.
ErrorCode write_base_text(const ParsedUrl* base, ByteBuffer* buf) {
  if (!buffer_init(buf, kBaseTextInitialBytes, kBaseTextLimitBytes)) return mv_memory_error;
  bool bracket = std::strchr(base->host, ':') != nullptr;
  bool ok = buffer_append_str(buf, base->scheme) && buffer_append_str(buf, "://") &&
            (!bracket || buffer_append_byte(buf, '[')) && buffer_append_str(buf, base->host) &&
            (!bracket || buffer_append_byte(buf, ']'));
  if (ok && base->port_explicit) {
    ok = buffer_append_byte(buf, ':') && buffer_append_u64(buf, base->port);
  }
  ok = ok && buffer_append_str(buf, base->target);
  return ok ? mv_ok : mv_memory_error;
}

}  // namespace

ErrorCode url_parse(ParsedUrl* out, const char* start, const char* end) {
  return url_parse_explained(out, start, end, nullptr);
}

ErrorCode url_parse_explained(ParsedUrl* out, const char* start, const char* end,
                              ErrorInfo* err) {
  if (out == nullptr) return mv_url_error;
  *out = ParsedUrl{};
  if (start == nullptr || end == nullptr || end < start) {
    error_set(err, mv_url_error, Phase::none, "no URL text");
    return mv_url_error;
  }
  if (has_zero_byte(start, end)) {
    error_set(err, mv_url_error, Phase::none, "it contains a NUL byte");
    return mv_url_error;
  }

  UriMemoryManager mm = uri_memory_manager();
  UriOwner parsed(&mm);
  const char* error_pos = nullptr;
  ErrorCode rc = parsed.parse(start, end, &error_pos);
  if (rc == mv_url_error) {
    set_syntax_error(err, start, end, error_pos);
    return rc;
  }
  if (rc != mv_ok) {
    error_set(err, rc, Phase::none, "out of memory");
    return rc;
  }
  const char* why = "out of memory";
  rc = convert_uri(parsed.uri, out, &why);
  if (rc != mv_ok) error_set(err, rc, Phase::none, "%s", why);
  return rc;
}

ErrorCode url_resolve(ParsedUrl* out, const ParsedUrl* base, const char* start, const char* end) {
  if (out == nullptr) return mv_url_error;
  *out = ParsedUrl{};
  if (base == nullptr || base->scheme == nullptr || base->host == nullptr ||
      base->target == nullptr) {
    return mv_url_error;
  }
  if (start == nullptr || end == nullptr || end < start || has_zero_byte(start, end)) {
    return mv_url_error;
  }

  BufferOwner base_text;
  ErrorCode rc = write_base_text(base, &base_text.buf);
  if (rc != mv_ok) return rc;
  const char* base_start = reinterpret_cast<const char*>(base_text.buf.data);
  const char* base_end = base_start + base_text.buf.length;

  UriMemoryManager mm = uri_memory_manager();
  UriOwner base_uri(&mm);
  UriOwner reference(&mm);
  UriOwner resolved(&mm);
  rc = base_uri.parse(base_start, base_end);
  if (rc != mv_ok) return rc;
  rc = reference.parse(start, end);
  if (rc != mv_ok) return rc;
  int urc = uriAddBaseUriExMmA(&resolved.uri, &reference.uri, &base_uri.uri, URI_RESOLVE_STRICTLY,
                               &mm);
  if (urc != URI_SUCCESS) return uri_error_code(urc);
  resolved.live = true;
  // The resolved URI points into the base text and the reference, both still held here.
  const char* why = nullptr;
  return convert_uri(resolved.uri, out, &why);
}

void url_free(ParsedUrl* url) {
  if (url == nullptr) return;
  counted_free(url->scheme);
  counted_free(url->host);
  counted_free(url->target);
  counted_free(url->userinfo);
  *url = ParsedUrl{};
}

uint16_t url_default_port(const char* scheme) {
  if (scheme == nullptr) return 0;
  if (ascii_casecmp(scheme, "https") == 0) return 443;
  if (ascii_casecmp(scheme, "http") == 0) return 80;
  return 0;
}

bool url_same_origin(const ParsedUrl* a, const ParsedUrl* b) {
  if (a == nullptr || b == nullptr || a->scheme == nullptr || a->host == nullptr ||
      b->scheme == nullptr || b->host == nullptr) {
    return false;
  }
  if (ascii_casecmp(a->scheme, b->scheme) != 0 || ascii_casecmp(a->host, b->host) != 0) {
    return false;
  }
  uint16_t port_a = a->port != 0 ? a->port : url_default_port(a->scheme);
  uint16_t port_b = b->port != 0 ? b->port : url_default_port(b->scheme);
  return port_a == port_b;
}

bool url_origin_string(const ParsedUrl* url, char* buf, uint64_t size) {
  if (buf == nullptr || size == 0 || url == nullptr) return false;
  if (url->scheme == nullptr || url->host == nullptr) {
    buf[0] = '\0';
    return false;
  }
  // Other schemes have no default (0), so their port is written whenever it is set.
  uint16_t default_port = url_default_port(url->scheme);
  // RFC 3986 section 3.2.2: an IPv6 literal goes in brackets, or "::1:8080" could be host ::1 on
  // port 8080 as well as host ::1:8080 on the default port.
  bool ipv6 = std::strchr(url->host, ':') != nullptr;
  const char* open = ipv6 ? "[" : "";
  const char* shut = ipv6 ? "]" : "";
  int n;
  if (url->port != 0 && url->port != default_port) {
    n = std::snprintf(buf, static_cast<size_t>(size), "%s://%s%s%s:%u", url->scheme, open,
                      url->host, shut, static_cast<unsigned>(url->port));
  } else {
    n = std::snprintf(buf, static_cast<size_t>(size), "%s://%s%s%s", url->scheme, open, url->host,
                      shut);
  }
  return n >= 0 && static_cast<uint64_t>(n) < size;
}

char* url_request_key(const char* method, const ParsedUrl* url) {
  if (method == nullptr || url == nullptr) return nullptr;
  char origin[kOriginBytes];
  if (!url_origin_string(url, origin, sizeof origin)) return nullptr;
  BufferOwner owner;
  ByteBuffer* buf = &owner.buf;
  if (!buffer_init(buf, kRequestKeyInitialBytes, 0)) return nullptr;
  bool ok = buffer_append_str(buf, method) && buffer_append_byte(buf, ' ') &&
            buffer_append_str(buf, origin) &&
            buffer_append_str(buf, url->target != nullptr ? url->target : "/");
  if (!ok) return nullptr;
  return counted_strndup(reinterpret_cast<const char*>(buf->data), buf->length);
}

ErrorCode url_check_authority(const char* host, const char* userinfo, ErrorInfo* err) {
  if (userinfo != nullptr) {
    error_set(err, mv_url_error, Phase::none,
              "the URL for %s carries credentials (user:password@), which are never sent; give "
              "them to mv_auth_basic() instead",
              host != nullptr ? host : "this request");
    return mv_url_error;
  }
  if (host == nullptr) return mv_ok;
  uint64_t host_len = std::strlen(host);
  if (host_len > kHostLimitBytes) {
    error_set(err, mv_url_error, Phase::none, "host name too long (%llu characters; the limit is %u)",
              static_cast<unsigned long long>(host_len), static_cast<unsigned>(kHostLimitBytes));
    return mv_url_error;
  }
  return mv_ok;
}

void url_reason_drop_position(char* reason) {
  char* at = std::strstr(reason, " at byte ");
  if (at == nullptr) return;
  char* end = at + std::strlen(" at byte ");
  while (*end >= '0' && *end <= '9') ++end;
  if (at > reason && at[-1] == ',') --at;
  std::memmove(at, end, std::strlen(end) + 1);
}

}  // namespace mv
