#include "http/multipart.h"

#include <cstring>

#include "core/buffer.h"

namespace mv {

namespace {

// RFC 2046 section 5.1.1: bcharsnospace plus the space.
bool is_bchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != '\0';
}

bool contains(const uint8_t* hay, uint64_t hay_len, const char* needle) {
  uint64_t n = std::strlen(needle);
  if (n == 0 || n > hay_len) return false;
  for (uint64_t i = 0; i + n <= hay_len; ++i) {
    if (hay[i] == static_cast<uint8_t>(needle[0]) && std::memcmp(hay + i, needle, n) == 0) {
      return true;
    }
  }
  return false;
}

bool append_escaped(ByteBuffer* buf, const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    const char* escape = nullptr;
    switch (*p) {
      case '"': escape = "%22"; break;
      case '\\': escape = "%5C"; break;
      case '\r': escape = "%0D"; break;
      case '\n': escape = "%0A"; break;
      default: break;
    }
    bool ok = escape != nullptr ? buffer_append_str(buf, escape)
                                : buffer_append_byte(buf, static_cast<uint8_t>(*p));
    if (!ok) return false;
  }
  return true;
}

// The delimiter line and the headers of one part, up to the empty line that ends them.
bool append_part_head(ByteBuffer* buf, const MultipartField* f, const char* boundary, bool first) {
  bool ok = buffer_append_str(buf, first ? "--" : "\r\n--") && buffer_append_str(buf, boundary) &&
            buffer_append_str(buf, "\r\nContent-Disposition: form-data; name=\"") &&
            append_escaped(buf, f->name != nullptr ? f->name : "") && buffer_append_byte(buf, '"');
  if (ok && f->filename != nullptr) {
    ok = buffer_append_str(buf, "; filename=\"") && append_escaped(buf, f->filename) &&
         buffer_append_byte(buf, '"');
  }
  if (ok && f->content_type != nullptr) {
    ok = buffer_append_str(buf, "\r\nContent-Type: ") && buffer_append_str(buf, f->content_type);
  }
  return ok && buffer_append_str(buf, "\r\n\r\n");
}

ErrorCode check_fields(const MultipartField* fields, uint64_t count, const char* boundary,
                       ErrorInfo* err) {
  if (!multipart_boundary_valid(boundary)) {
    error_set(err, mv_http_parse_error, Phase::none,
              "the multipart boundary must be 1 to 70 letters, digits or '()+_,-./:=? and not "
              "end in a space");
    return mv_http_parse_error;
  }
  for (uint64_t i = 0; i < count; ++i) {
    const MultipartField* f = &fields[i];
    const char* name = f->name != nullptr ? f->name : "";
    if (f->path == nullptr && contains(f->value, f->value_len, boundary)) {
      error_set(err, mv_http_parse_error, Phase::none,
                "the value of form field `%s` contains the multipart boundary", name);
      return mv_http_parse_error;
    }
    if (f->content_type != nullptr && std::strpbrk(f->content_type, "\r\n") != nullptr) {
      error_set(err, mv_http_parse_error, Phase::none,
                "the content type of form field `%s` must not contain CR or LF", name);
      return mv_http_parse_error;
    }
  }
  return mv_ok;
}

}  // namespace

bool multipart_boundary_valid(const char* boundary) {
  if (boundary == nullptr) return false;
  uint64_t n = std::strlen(boundary);
  if (n == 0 || n > kMultipartBoundaryMaxBytes || boundary[n - 1] == ' ') return false;
  for (uint64_t i = 0; i < n; ++i) {
    if (!is_bchar(static_cast<unsigned char>(boundary[i]))) return false;
  }
  return true;
}

ErrorCode multipart_build(BodyParts* out, const MultipartField* fields, uint64_t count,
                          const char* boundary, ErrorInfo* err) {
  ErrorCode rc = check_fields(fields, count, boundary, err);
  if (rc != mv_ok) return rc;
  // Framing between file contents goes into one run; a run is cut only where a file starts.
  ByteBuffer run;
  if (!buffer_init(&run, 256, 0)) {
    error_set(err, mv_memory_error, Phase::none, "out of memory");
    return mv_memory_error;
  }
  bool ok = true;
  for (uint64_t i = 0; i < count && rc == mv_ok && ok; ++i) {
    const MultipartField* f = &fields[i];
    ok = append_part_head(&run, f, boundary, i == 0);
    if (ok && f->path == nullptr) {
      ok = f->value_len == 0 || buffer_append(&run, f->value, f->value_len);
    } else if (ok) {
      rc = body_parts_add_bytes(out, run.data, run.length, err);
      run.length = 0;
      if (rc == mv_ok) rc = body_parts_add_file(out, f->path, err);
    }
  }
  // A form without fields is the close delimiter alone (RFC 2046 wants one part, but a server
  // reads this as an empty form).
  if (rc == mv_ok && ok) {
    ok = buffer_append_str(&run, count == 0 ? "--" : "\r\n--") &&
         buffer_append_str(&run, boundary) && buffer_append_str(&run, "--\r\n");
  }
  if (rc == mv_ok && ok) rc = body_parts_add_bytes(out, run.data, run.length, err);
  buffer_free(&run);
  if (rc == mv_ok && !ok) {
    error_set(err, mv_memory_error, Phase::none, "out of memory");
    rc = mv_memory_error;
  }
  return rc;
}

}  // namespace mv
