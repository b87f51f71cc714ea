// A file or form body that the library reads itself: the R layer hands it over in the request's
// body_function field as a list instead of a function, either list(file = path) or
// list(boundary = text, fields = list(list(name, value) | list(name, path, filename, type), ...)),
// either with an optional element progress, a function called with (sent, total) as the body goes.
// Read from disk natively, such a body is sent with a Content-Length and can be sent again.
#pragma once

#include "binding/r_api.h"
#include "engine/records.h"
#include "http/multipart.h"

namespace mv::binding {

struct BodyPartsInput {
  const char* file;               // a file body's path (native encoding), or null
  const char* boundary;           // non-null: a form of field_count fields
  const MultipartField* fields;   // R_alloc memory, borrowing from the field vector
  uint64_t field_count;
  SEXP progress;                  // a function, or null
};

// True when x is such a list (then the body_function field holds no function).
bool body_parts_given(SEXP x);
// Converts x, which body_parts_given accepted. Raises an R error naming what is malformed.
// Acquires no library memory.
void body_parts_input_read(SEXP x, BodyPartsInput* out);
// True when in describes a body.
bool body_parts_input_present(const BodyPartsInput* in);
// Builds the body in library memory and points the request's body slots at it; the engine's
// body_release frees it. On failure (a file that cannot be opened, a value holding the boundary,
// out of memory) err says why and nothing is held.
ErrorCode body_parts_input_open(const BodyPartsInput* in, Request* request, ErrorInfo* err);
// Frees a body that body_parts_input_open built but the engine never saw; does nothing for a
// request whose body is not such a body.
void body_parts_input_discard(Request* request);

}  // namespace mv::binding
