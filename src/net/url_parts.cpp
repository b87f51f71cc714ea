#include "net/url_parts.h"

#include <cstring>

#include "core/alloc.h"
#include "core/ascii.h"

namespace mv {
namespace {

bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - 'a' + 10;
}

// RFC 3986 section 2.3.
bool is_unreserved(unsigned char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// RFC 3986 section 2.2.
bool is_sub_delim(unsigned char c) { return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr; }

// Section 3.3: pchar without its escapes.
bool is_pchar(unsigned char c) {
  return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@';
}

bool keeps(UrlPart part, unsigned char c) {
  switch (part) {
    case UrlPart::data:
      return is_unreserved(c);
    case UrlPart::userinfo:
      return is_unreserved(c) || is_sub_delim(c);
    case UrlPart::path:
      return is_pchar(c) || c == '/';
    case UrlPart::fragment:
      return is_pchar(c) || c == '/' || c == '?';
    case UrlPart::query_item:
      return (is_pchar(c) || c == '/' || c == '?') && c != '&' && c != '=' && c != '+';
  }
  return false;
}

// Parts written as they are keep the escapes already in them.
bool keeps_escapes(UrlPart part) { return part == UrlPart::path || part == UrlPart::fragment; }

bool escape_at(const char* bytes, uint64_t len, uint64_t i) {
  return i + 2 < len && bytes[i] == '%' && is_hex(static_cast<unsigned char>(bytes[i + 1])) &&
         is_hex(static_cast<unsigned char>(bytes[i + 2]));
}

char* copy_range(const char* start, const char* end) {
  return counted_strndup(start, static_cast<uint64_t>(end - start));
}

// The text of a parsed URL after its authority: everything from the first "/", "?" or "#" that
// follows "//" and the authority. url_parse accepted the text, so the authority holds none of
// them (an IPv6 literal is in brackets and holds only hex digits, ":" and ".").
const char* after_authority(const char* start, const char* end) {
  const char* p =
      static_cast<const char*>(std::memchr(start, ':', static_cast<size_t>(end - start)));
  p = p == nullptr ? start : p + 1;
  if (end - p >= 2 && p[0] == '/' && p[1] == '/') p += 2;
  while (p < end && *p != '/' && *p != '?' && *p != '#') ++p;
  return p;
}

ErrorCode split_into(UrlParts* parts, const char* start, const char* end) {
  const char* path_start = after_authority(start, end);
  const char* hash =
      static_cast<const char*>(std::memchr(path_start, '#', static_cast<size_t>(end - path_start)));
  const char* path_and_query_end = hash != nullptr ? hash : end;
  const char* question = static_cast<const char*>(
      std::memchr(path_start, '?', static_cast<size_t>(path_and_query_end - path_start)));
  const char* path_end = question != nullptr ? question : path_and_query_end;

  parts->path = path_end > path_start ? copy_range(path_start, path_end) : counted_strdup("/");
  if (parts->path == nullptr) return mv_memory_error;
  if (question != nullptr) {
    parts->query = copy_range(question + 1, path_and_query_end);
    if (parts->query == nullptr) return mv_memory_error;
  }
  if (hash != nullptr) {
    parts->fragment = copy_range(hash + 1, end);
    if (parts->fragment == nullptr) return mv_memory_error;
  }
  parts->path_end = static_cast<uint64_t>(path_end - start);
  return mv_ok;
}

bool text_present(const UrlText& t) { return t.data != nullptr; }

bool append_lower(ByteBuffer* out, const UrlText& t) {
  for (uint64_t i = 0; i < t.len; ++i) {
    char c = t.data[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!buffer_append_byte(out, static_cast<uint8_t>(c))) return false;
  }
  return true;
}

// A host is written as it is, so it may hold only what a host can: an IPv6 address of hex
// digits, ":" and "." (section 3.2.2; a zone is not supported), or a name of unreserved
// characters and sub-delims. Anything else would end the authority or change what it names.
const char* host_problem(const UrlText& host) {
  if (!text_present(host) || host.len == 0) return "the host is missing or empty";
  bool ipv6 = std::memchr(host.data, ':', static_cast<size_t>(host.len)) != nullptr;
  for (uint64_t i = 0; i < host.len; ++i) {
    unsigned char c = static_cast<unsigned char>(host.data[i]);
    if (ipv6 ? !(is_hex(c) || c == ':' || c == '.') : !(is_unreserved(c) || is_sub_delim(c))) {
      return ipv6 ? "the host looks like an IPv6 address but holds more than hex digits, ':' "
                    "and '.'"
                  : "the host holds a character a host name cannot (a space, a delimiter such "
                    "as '/', '@' or ':', or a non-ASCII character; give an IDN host in its "
                    "ASCII form)";
    }
  }
  return nullptr;
}

bool write_url(const UrlBuildInput* in, ByteBuffer* out) {
  bool ipv6 = std::memchr(in->host.data, ':', static_cast<size_t>(in->host.len)) != nullptr;
  bool ok = append_lower(out, in->scheme) && buffer_append_str(out, "://");
  if (ok && (text_present(in->user) || text_present(in->password))) {
    if (text_present(in->user))
      ok = url_encode_append(out, UrlPart::userinfo, in->user.data, in->user.len);
    if (ok && text_present(in->password)) {
      ok = buffer_append_byte(out, ':') &&
           url_encode_append(out, UrlPart::userinfo, in->password.data, in->password.len);
    }
    ok = ok && buffer_append_byte(out, '@');
  }
  ok = ok && (!ipv6 || buffer_append_byte(out, '[')) && append_lower(out, in->host) &&
       (!ipv6 || buffer_append_byte(out, ']'));
  if (ok && in->port != 0)
    ok = buffer_append_byte(out, ':') && buffer_append_u64(out, static_cast<uint64_t>(in->port));
  if (ok && (!text_present(in->path) || in->path.len == 0 || in->path.data[0] != '/')) {
    ok = buffer_append_byte(out, '/');
  }
  if (ok && text_present(in->path))
    ok = url_encode_append(out, UrlPart::path, in->path.data, in->path.len);
  for (uint64_t i = 0; ok && i < in->query_count; ++i) {
    const UrlText& name = in->query_names[i];
    const UrlText& value = in->query_values[i];
    ok = buffer_append_byte(out, i == 0 ? '?' : '&') &&
         url_encode_append(out, UrlPart::query_item, name.data, name.len) &&
         buffer_append_byte(out, '=') &&
         url_encode_append(out, UrlPart::query_item, value.data, value.len);
  }
  if (ok && text_present(in->fragment)) {
    ok = buffer_append_byte(out, '#') &&
         url_encode_append(out, UrlPart::fragment, in->fragment.data, in->fragment.len);
  }
  return ok;
}

}  // namespace

ErrorCode url_parts_parse(UrlParts* out, const char* start, const char* end, ErrorInfo* err) {
  if (out == nullptr) return mv_url_error;
  *out = UrlParts{};
  UrlParts parts{};
  ErrorCode rc = url_parse_explained(&parts.url, start, end, err);
  if (rc == mv_ok) rc = url_check_authority(parts.url.host, nullptr, err);
  if (rc != mv_ok) {
    url_parts_free(&parts);
    return rc;
  }
  rc = split_into(&parts, start, end);
  if (rc != mv_ok) {
    url_parts_free(&parts);
    error_set(err, rc, Phase::none, "out of memory");
    return rc;
  }
  *out = parts;
  return mv_ok;
}

void url_parts_free(UrlParts* parts) {
  if (parts == nullptr) return;
  url_free(&parts->url);
  counted_free(parts->path);
  counted_free(parts->query);
  counted_free(parts->fragment);
  *parts = UrlParts{};
}

bool url_encode_append(ByteBuffer* out, UrlPart part, const char* bytes, uint64_t len) {
  static const char kHex[] = "0123456789ABCDEF";
  if (out == nullptr || (bytes == nullptr && len != 0)) return false;
  for (uint64_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    bool ok;
    if (keeps(part, c) || (keeps_escapes(part) && escape_at(bytes, len, i))) {
      ok = buffer_append_byte(out, c);
    } else {
      uint8_t escape[3] = {'%', static_cast<uint8_t>(kHex[c >> 4]),
                           static_cast<uint8_t>(kHex[c & 15])};
      ok = buffer_append(out, escape, 3);
    }
    if (!ok) return false;
  }
  return true;
}

bool url_decode_append(ByteBuffer* out, const char* bytes, uint64_t len, bool plus_is_space) {
  if (out == nullptr || (bytes == nullptr && len != 0)) return false;
  for (uint64_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (escape_at(bytes, len, i)) {
      c = static_cast<unsigned char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(bytes[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    if (!buffer_append_byte(out, c)) return false;
  }
  return true;
}

ErrorCode url_segment_append(ByteBuffer* out, const char* segment, uint64_t len) {
  if (out == nullptr || segment == nullptr || len == 0) return mv_url_error;
  if ((len == 1 && segment[0] == '.') || (len == 2 && segment[0] == '.' && segment[1] == '.')) {
    return mv_url_error;
  }
  bool slash = out->length > 0 && out->data[out->length - 1] == '/';
  bool ok = (slash || buffer_append_byte(out, '/')) &&
            url_encode_append(out, UrlPart::data, segment, len);
  return ok ? mv_ok : mv_memory_error;
}

ErrorCode url_build(const UrlBuildInput* in, ByteBuffer* out, ErrorInfo* err) {
  if (in == nullptr || out == nullptr) return mv_url_error;
  if (!text_present(in->scheme) ||
      (ascii_casecmp_n(in->scheme.data, in->scheme.len, "http", 4) != 0 &&
       ascii_casecmp_n(in->scheme.data, in->scheme.len, "https", 5) != 0)) {
    error_set(err, mv_url_error, Phase::none, "the scheme is not http or https");
    return mv_url_error;
  }
  const char* problem = host_problem(in->host);
  if (problem != nullptr) {
    error_set(err, mv_url_error, Phase::none, "%s", problem);
    return mv_url_error;
  }
  if (in->port < 0 || in->port > 65535) {
    error_set(err, mv_url_error, Phase::none, "the port is not a number from 1 to 65535");
    return mv_url_error;
  }
  if (in->query_count > 0 && (in->query_names == nullptr || in->query_values == nullptr)) {
    return mv_url_error;
  }
  if (!write_url(in, out)) {
    ErrorCode rc = buffer_limit_hit(out) ? mv_url_error : mv_memory_error;
    error_set(err, rc, Phase::none, rc == mv_url_error ? "the URL is too long" : "out of memory");
    return rc;
  }
  const char* text = reinterpret_cast<const char*>(out->data);
  ParsedUrl check{};
  ErrorCode rc = url_parse_explained(&check, text, text + out->length, err);
  if (rc == mv_ok) rc = url_check_authority(check.host, nullptr, err);
  if (rc != mv_ok) {
    url_free(&check);
    return rc;
  }
  // The parts are checked above, so this holds; it is the guard that nothing written into
  // another part ended up naming a different destination.
  // url_parse drops one trailing "." of a name.
  uint64_t host_len = in->host.len;
  if (check.host != nullptr && host_len > 1 && in->host.data[host_len - 1] == '.') --host_len;
  bool same = check.host != nullptr &&
              ascii_casecmp_n(check.host, std::strlen(check.host), in->host.data, host_len) == 0 &&
              (in->port == 0 ? check.port_explicit == 0 : check.port == in->port);
  url_free(&check);
  if (!same) {
    error_set(err, mv_url_error, Phase::none, "the parts do not name the host and port given");
    return mv_url_error;
  }
  return mv_ok;
}

}  // namespace mv
