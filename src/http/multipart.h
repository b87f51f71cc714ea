// multipart/form-data bodies (RFC 7578): each field becomes a part of a BodyParts record, its
// framing as byte runs and a file's content as a file part, so that a file is streamed from disk
// and the whole length is known before the first byte goes.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "http/body_parts.h"

namespace mv {

// The longest boundary RFC 2046 section 5.1.1 allows.
constexpr uint64_t kMultipartBoundaryMaxBytes = 70;

// One form field. Everything is borrowed for the call.
struct MultipartField {
  const char* name;          // UTF-8; sent as it is but for the escapes below
  const uint8_t* value;      // a value field's bytes (value_len of them) when path is null
  uint64_t value_len;
  const char* path;          // non-null: a file part whose content is this file (native encoding)
  const char* filename;      // the filename parameter, UTF-8; null sends none
  const char* content_type;  // the part's Content-Type; null sends none
};

// Appends the parts of a multipart/form-data body over fields to out, delimited by boundary.
// In name and filename a quote, a backslash, CR and LF are percent-encoded (%22, %5C, %0D, %0A),
// as browsers do for the first three, so that neither can end the quoted parameter or the header
// line early and no parser that reads backslash escapes changes the name.
// mv_http_parse_error when the boundary is empty, longer than 70 bytes or holds a byte RFC 2046
// does not allow ("the multipart boundary ..."), when a value field holds the boundary ("the
// value of form field `name` contains the multipart boundary"), or when a content type holds CR
// or LF; the code of body_parts_add_file for a file that cannot be opened; mv_memory_error. On
// failure out may hold some of the parts; the caller frees it.
ErrorCode multipart_build(BodyParts* out, const MultipartField* fields, uint64_t count,
                          const char* boundary, ErrorInfo* err);

// True when boundary is usable: 1 to 70 bytes of RFC 2046 bchars, not ending in a space.
bool multipart_boundary_valid(const char* boundary);

}  // namespace mv
