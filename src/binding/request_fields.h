// The fields of one request as R hands them over, and their conversion into the engine's
// records. One table gives each field's name, the shape a named request must give it, its
// conversion and the value an absent field takes; both perform routines collect their arguments
// into a field vector and share everything after that. The positional routine takes the first 22;
// the fields after those exist only by name.
#pragma once

#include "binding/body_parts_input.h"
#include "binding/r_api.h"
#include "binding/verbose_output.h"
#include "engine/records.h"
#include "tls/options.h"
#include "trace/redact.h"

namespace mv::binding {

// Indexes of a field vector: the positional routine's arguments in their order, then the named
// fields.
namespace field {
enum : R_xlen_t {
  method,
  url,
  header_names,
  header_values,
  body,
  timeout_ms,
  max_redirects,
  verify,
  max_body_bytes,
  user_agent,
  decompress,
  pool,
  download_path,
  body_callback,
  proxy,
  tls,
  trace,
  secret_names,
  http_version,
  stream,
  body_function,
  stream_timeout_ms,
  positional_count,
  connect_timeout_ms = positional_count,
  idle_timeout_ms,
  cookies,
  digest_auth,
  verbose,
  count
};
}  // namespace field

// A field vector: a list of field::count values indexed by field. The caller protects it.
// From the field::positional_count positional arguments, taken as they are; the named fields
// take their defaults.
SEXP request_fields_from_args(SEXP const* args);

// From a named list, where every element is one field. Raises an R error for anything that is not
// a list with names, an unnamed element, an unknown or repeated name (naming it), and a field
// whose shape is clearly wrong ("`timeout_ms` must be a single number"). NA, NULL where the
// positional routine gives it a meaning, and anything at all for pool, body_callback and
// body_function stay accepted. An absent field takes the engine's default.
SEXP request_fields_from_list(SEXP request);

// Raises the error of request_fields_from_list for the first field, in field order, whose shape is
// wrong. The defaults pass.
void request_fields_check(SEXP fields);

// The names of a field vector in field order: one vector kept for the session, never to be
// changed.
SEXP request_field_names();

// A request converted from its fields: plain records whose strings and arrays are borrowed from R
// (R_alloc or the field values) until the routine returns.
struct PerformInput {
  const char* url;  // UTF-8
  Request request;
  RequestOptions opts;  // cancel, sink and trace are left to the routine
  TlsOptions tls;       // opts.tls points here when the tls field is a list
  SecretNames secrets;  // opts.secret_names points here
  const char* download_path;  // native encoding; null: the body is not downloaded
  TraceLog* trace_log;        // R scratch memory, or null when tracing is off
  SEXP body_callback;         // a function, or null
  SEXP body_function;         // a function, or null
  BodyPartsInput body_parts;  // a file or form body the library reads itself (body_function field)
  SEXP pool;                  // the pool field exactly as passed (a stream handle protects it)
  VerboseOutput verbose;      // mv_verbose()'s display; settings null when it is off
};

// Converts every field in field order. Raises the positional routine's argument errors ("url must
// be a single non-NA string", the header, body and secret-name errors, and whatever R's own
// coercions raise). Acquires no library memory, so a raise leaks nothing. *out must not move
// afterwards: its records point into it.
void perform_input_read(SEXP fields, PerformInput* out);

}  // namespace mv::binding
