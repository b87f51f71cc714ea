#include "binding/body_parts_input.h"

#include <cstring>

#include "binding/request_object.h"
#include "core/alloc.h"
#include "core/fiber.h"
#include "engine/request_validate.h"

namespace mv::binding {

namespace {

// R_ExpandFileName answers in a buffer of its own that the next call overwrites.
const char* path_of(SEXP x) {
  const char* expanded = R_ExpandFileName(Rf_translateChar(STRING_ELT(x, 0)));
  size_t n = std::strlen(expanded);
  char* copy = R_alloc(n + 1, 1);
  std::memcpy(copy, expanded, n + 1);
  return copy;
}

bool is_string(SEXP x) {
  return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING;
}

const char* optional_utf8(SEXP x, const char* what) {
  if (Rf_isNull(x)) return nullptr;
  if (!is_string(x)) Rf_error("%s must be a single string or NULL", what);
  return Rf_translateCharUTF8(STRING_ELT(x, 0));
}

void read_field(SEXP f, MultipartField* out) {
  std::memset(out, 0, sizeof *out);
  if (TYPEOF(f) != VECSXP) Rf_error("a form field must be a list");
  SEXP name = list_element(f, "name", -1);
  if (!is_string(name)) Rf_error("a form field's name must be a single string");
  out->name = Rf_translateCharUTF8(STRING_ELT(name, 0));
  SEXP path = list_element(f, "path", -1);
  if (!Rf_isNull(path)) {
    if (!is_string(path)) Rf_error("the path of form field `%s` must be a single string", out->name);
    out->path = path_of(path);
    out->filename = optional_utf8(list_element(f, "filename", -1), "a form file's filename");
    out->content_type = optional_utf8(list_element(f, "type", -1), "a form file's type");
    return;
  }
  SEXP value = list_element(f, "value", -1);
  if (TYPEOF(value) != RAWSXP) {
    Rf_error("the value of form field `%s` must be a raw vector", out->name);
  }
  out->value = RAW(value);
  out->value_len = static_cast<uint64_t>(XLENGTH(value));
}

// The progress function, preserved while the body lives.
struct ProgressState {
  SEXP fn;
};

struct ProgressCall {
  SEXP fn;
  double sent;
  double total;
};

void eval_progress(void* data) {
  auto* call = static_cast<ProgressCall*>(data);
  SEXP sent = PROTECT(Rf_ScalarReal(call->sent));
  SEXP total = PROTECT(Rf_ScalarReal(call->total));
  SEXP expr = PROTECT(Rf_lang3(call->fn, sent, total));
  Rf_eval(expr, R_GlobalEnv);
  UNPROTECT(3);
}

// A progress display must never end the upload or jump over the engine's frames: an error in it
// ends only that call (R_ToplevelExec stops the jump there and R prints the message).
void run_progress(void* data) { R_ToplevelExec(eval_progress, data); }

void report_progress(void* data, uint64_t handed, uint64_t total) {
  auto* state = static_cast<ProgressState*>(data);
  ProgressCall call = {state->fn, static_cast<double>(handed), static_cast<double>(total)};
  // A request running as a fiber calls R from the engine's stack, where R's stack checks hold.
  fiber_call_on_main(run_progress, &call);
}

void free_progress(void* data) {
  auto* state = static_cast<ProgressState*>(data);
  R_ReleaseObject(state->fn);
  counted_free(state);
}

}  // namespace

bool body_parts_given(SEXP x) { return TYPEOF(x) == VECSXP; }

void body_parts_input_read(SEXP x, BodyPartsInput* out) {
  std::memset(out, 0, sizeof *out);
  SEXP progress = list_element(x, "progress", -1);
  out->progress = Rf_isFunction(progress) ? progress : nullptr;
  SEXP file = list_element(x, "file", -1);
  if (!Rf_isNull(file)) {
    if (!is_string(file)) Rf_error("a file body's path must be a single string");
    out->file = path_of(file);
    return;
  }
  SEXP boundary = list_element(x, "boundary", -1);
  SEXP fields = list_element(x, "fields", -1);
  if (!is_string(boundary) || TYPEOF(fields) != VECSXP) {
    Rf_error("a form body needs a boundary string and a list of fields");
  }
  out->boundary = R_CHAR(STRING_ELT(boundary, 0));
  R_xlen_t n = XLENGTH(fields);
  auto* parsed = reinterpret_cast<MultipartField*>(
      R_alloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(MultipartField)));
  for (R_xlen_t i = 0; i < n; ++i) read_field(VECTOR_ELT(fields, i), &parsed[i]);
  out->fields = parsed;
  out->field_count = static_cast<uint64_t>(n);
}

bool body_parts_input_present(const BodyPartsInput* in) {
  return in->file != nullptr || in->boundary != nullptr;
}

ErrorCode body_parts_input_open(const BodyPartsInput* in, Request* request, ErrorInfo* err) {
  BodyParts* parts = body_parts_new();
  if (parts == nullptr) {
    error_set(err, mv_memory_error, Phase::none, "out of memory");
    return mv_memory_error;
  }
  ErrorCode rc = in->file != nullptr
                     ? body_parts_add_file(parts, in->file, err)
                     : multipart_build(parts, in->fields, in->field_count, in->boundary, err);
  if (rc == mv_ok && in->progress != nullptr) {
    auto* state = static_cast<ProgressState*>(counted_calloc(1, sizeof(ProgressState)));
    if (state == nullptr) {
      error_set(err, mv_memory_error, Phase::none, "out of memory");
      rc = mv_memory_error;
    } else {
      R_PreserveObject(in->progress);
      state->fn = in->progress;
      body_parts_set_progress(parts, report_progress, free_progress, state);
    }
  }
  if (rc != mv_ok) {
    body_parts_free(parts);
    return rc;
  }
  request_set_body_source(request, body_parts_source(parts));
  return mv_ok;
}

void body_parts_input_discard(Request* request) {
  if (request->body_state == nullptr || request->body_rewind == nullptr) return;
  request->body_release(request->body_state);
  request->body_state = nullptr;
  request->body_read = nullptr;
  request->body_release = nullptr;
  request->body_rewind = nullptr;
}

}  // namespace mv::binding
