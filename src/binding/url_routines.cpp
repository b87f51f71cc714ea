// C_mv_url_parse, C_mv_url_build, C_mv_url_encode and C_mv_url_path_append: the library's URL
// parser and encoder offered to R, so that a URL R takes apart or puts together is judged by the
// same rules as the URL a request sends.
//
// Each routine reads its arguments first (R may raise an error there, while nothing is held),
// then calls the library, then builds its result under call_then_cleanup, which frees the
// library's memory whether R returns or jumps.
#include <cstring>

#include "binding/conditions.h"
#include "binding/name_vectors.h"
#include "binding/routines.h"
#include "core/buffer.h"
#include "http/field_rules.h"
#include "net/url_parts.h"

namespace {

constexpr uint64_t kBuiltUrlLimitBytes = UINT64_C(1) << 20;  // 1 MiB; a target is at most 64 KiB

// A string element as bytes: those of a "bytes" string as they are (decoded URL parts that are
// not UTF-8 come back so), every other one in UTF-8. NA is absent (null).
mv::UrlText text_of_element(SEXP ch) {
  if (ch == NA_STRING) return mv::UrlText{nullptr, 0};
  const char* s = Rf_getCharCE(ch) == CE_BYTES ? CHAR(ch) : Rf_translateCharUTF8(ch);
  return mv::UrlText{s, std::strlen(s)};
}

// A NULL, or a single string.
mv::UrlText optional_text(SEXP x, const char* what) {
  if (Rf_isNull(x)) return mv::UrlText{nullptr, 0};
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1) Rf_error("%s must be NULL or a single string", what);
  return text_of_element(STRING_ELT(x, 0));
}

SEXP mk_char(const char* bytes, uint64_t len) {
  bool utf8 = mv::is_utf8(reinterpret_cast<const uint8_t*>(bytes), len);
  return Rf_mkCharLenCE(bytes, static_cast<int>(len), utf8 ? CE_UTF8 : CE_BYTES);
}

SEXP scalar_or_null(const char* bytes, uint64_t len, bool present) {
  return present ? Rf_ScalarString(mk_char(bytes, len)) : R_NilValue;
}

// list(ok = FALSE, text = reason) or list(ok = TRUE, text = the URL).
SEXP outcome(bool ok, const char* text, uint64_t len) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(ok ? TRUE : FALSE));
  SET_VECTOR_ELT(out, 1, Rf_ScalarString(mk_char(text, len)));
  static const char* const kNames[] = {"ok", "text"};
  Rf_setAttrib(out, R_NamesSymbol, mv::binding::names_vector(kNames, 2));
  UNPROTECT(1);
  return out;
}

SEXP refusal(const mv::ErrorInfo& err) {
  if (err.code == mv::mv_memory_error) Rf_error("out of memory");
  return outcome(false, err.message, std::strlen(err.message));
}

struct ParseWork {
  mv::UrlParts parts;
  mv::ByteBuffer scratch;  // one decoded piece at a time
};

void parse_work_free(void* data) {
  ParseWork* w = static_cast<ParseWork*>(data);
  mv::url_parts_free(&w->parts);
  mv::buffer_free(&w->scratch);
}

SEXP decoded_char(ParseWork* w, const char* bytes, uint64_t len, bool plus_is_space) {
  mv::buffer_clear(&w->scratch);
  if (!mv::url_decode_append(&w->scratch, bytes, len, plus_is_space)) Rf_error("out of memory");
  return mk_char(reinterpret_cast<const char*>(w->scratch.data), w->scratch.length);
}

// The query's non-empty items, split at "&"; an item without "=" has the value "".
SEXP query_list(ParseWork* w) {
  const char* q = w->parts.query;
  if (q == nullptr) return R_NilValue;
  const char* end = q + std::strlen(q);
  R_xlen_t n = 0;
  for (const char* p = q; p < end;) {
    const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
    const char* item_end = amp != nullptr ? amp : end;
    if (item_end > p) ++n;
    p = item_end + 1;
  }
  if (n == 0) return R_NilValue;
  SEXP values = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  R_xlen_t i = 0;
  for (const char* p = q; p < end;) {
    const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<size_t>(end - p)));
    const char* item_end = amp != nullptr ? amp : end;
    if (item_end > p) {
      const char* eq =
          static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(item_end - p)));
      const char* name_end = eq != nullptr ? eq : item_end;
      SET_STRING_ELT(names, i, decoded_char(w, p, static_cast<uint64_t>(name_end - p), true));
      const char* value = eq != nullptr ? eq + 1 : item_end;
      SET_VECTOR_ELT(
          values, i,
          Rf_ScalarString(decoded_char(w, value, static_cast<uint64_t>(item_end - value), true)));
      ++i;
    }
    p = item_end + 1;
  }
  Rf_setAttrib(values, R_NamesSymbol, names);
  UNPROTECT(2);
  return values;
}

SEXP parse_result(void* data) {
  ParseWork* w = static_cast<ParseWork*>(data);
  const mv::ParsedUrl& url = w->parts.url;
  static const char* const kNames[] = {"scheme", "user", "password", "host",
                                       "port",   "path", "query",    "fragment"};
  constexpr int kCount = 8;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, kCount));
  Rf_setAttrib(out, R_NamesSymbol, mv::binding::names_vector(kNames, kCount));
  SET_VECTOR_ELT(out, 0, Rf_mkString(url.scheme));
  if (url.userinfo != nullptr) {
    const char* info = url.userinfo;
    uint64_t len = std::strlen(info);
    const char* colon = static_cast<const char*>(std::memchr(info, ':', len));
    uint64_t user_len = colon != nullptr ? static_cast<uint64_t>(colon - info) : len;
    SET_VECTOR_ELT(out, 1, Rf_ScalarString(decoded_char(w, info, user_len, false)));
    if (colon != nullptr) {
      SET_VECTOR_ELT(out, 2,
                     Rf_ScalarString(decoded_char(w, colon + 1, len - user_len - 1, false)));
    }
  }
  SET_VECTOR_ELT(out, 3, Rf_mkString(url.host));
  if (url.port_explicit) SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(url.port));
  SET_VECTOR_ELT(out, 5, Rf_mkString(w->parts.path));
  SET_VECTOR_ELT(out, 6, query_list(w));
  const char* fragment = w->parts.fragment;
  SET_VECTOR_ELT(
      out, 7, scalar_or_null(fragment, fragment ? std::strlen(fragment) : 0, fragment != nullptr));
  UNPROTECT(1);
  return out;
}

bool holds_escaped_nul(const char* s) { return s != nullptr && std::strstr(s, "%00") != nullptr; }

struct BufferWork {
  mv::ByteBuffer buf;
};

void buffer_work_free(void* data) { mv::buffer_free(&static_cast<BufferWork*>(data)->buf); }

SEXP buffer_outcome(void* data) {
  const mv::ByteBuffer& buf = static_cast<BufferWork*>(data)->buf;
  return outcome(true, reinterpret_cast<const char*>(buf.data), buf.length);
}

// The URL in buf under the clean-up that frees it.
SEXP finish_with_buffer(BufferWork* work) {
  SEXP token = PROTECT(R_MakeUnwindCont());
  SEXP result = mv::binding::call_then_cleanup(buffer_outcome, work, buffer_work_free, work, token);
  UNPROTECT(1);
  return result;
}

mv::UrlText* texts_of(SEXP x, const char* what) {
  if (TYPEOF(x) != STRSXP) Rf_error("%s must be a character vector", what);
  R_xlen_t n = XLENGTH(x);
  mv::UrlText* out = reinterpret_cast<mv::UrlText*>(
      R_alloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(mv::UrlText)));
  for (R_xlen_t i = 0; i < n; ++i) {
    out[i] = text_of_element(STRING_ELT(x, i));
    if (out[i].data == nullptr) Rf_error("%s must not hold NA", what);
  }
  return out;
}

// Every element encoded into one buffer, element i ending at ends[i].
struct EncodeWork {
  const mv::UrlText* texts;
  R_xlen_t count;
  uint64_t* ends;  // R_alloc memory
  mv::ByteBuffer buf;
};

void encode_work_free(void* data) { mv::buffer_free(&static_cast<EncodeWork*>(data)->buf); }

SEXP encoded_strings(void* data) {
  const EncodeWork* w = static_cast<const EncodeWork*>(data);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, w->count));
  uint64_t start = 0;
  for (R_xlen_t i = 0; i < w->count; ++i) {
    SET_STRING_ELT(out, i,
                   Rf_mkCharLenCE(reinterpret_cast<const char*>(w->buf.data) + start,
                                  static_cast<int>(w->ends[i] - start), CE_UTF8));
    start = w->ends[i];
  }
  UNPROTECT(1);
  return out;
}

}  // namespace

extern "C" SEXP C_mv_url_parse(SEXP url) {
  mv::UrlText text = optional_text(url, "url");
  if (text.data == nullptr) Rf_error("url must be a single string");
  ParseWork work{};
  mv::ErrorInfo err{};
  if (mv::url_parts_parse(&work.parts, text.data, text.data + text.len, &err) != mv::mv_ok) {
    return refusal(err);
  }
  // R strings cannot hold a NUL, so a part that decodes to one is refused rather than cut short.
  if (holds_escaped_nul(work.parts.url.userinfo) || holds_escaped_nul(work.parts.query)) {
    mv::url_parts_free(&work.parts);
    static const char kNul[] = "its userinfo or query holds %00, which an R string cannot hold";
    return outcome(false, kNul, sizeof kNul - 1);
  }
  if (!mv::buffer_init(&work.scratch, 64, 0)) {
    mv::url_parts_free(&work.parts);
    Rf_error("out of memory");
  }
  SEXP token = PROTECT(R_MakeUnwindCont());
  SEXP result = mv::binding::call_then_cleanup(parse_result, &work, parse_work_free, &work, token);
  UNPROTECT(1);
  return result;
}

extern "C" SEXP C_mv_url_build(SEXP scheme, SEXP user, SEXP password, SEXP host, SEXP port,
                               SEXP path, SEXP query_names, SEXP query_values, SEXP fragment) {
  mv::UrlBuildInput in{};
  in.scheme = optional_text(scheme, "scheme");
  in.user = optional_text(user, "user");
  in.password = optional_text(password, "password");
  in.host = optional_text(host, "host");
  if (!Rf_isNull(port)) {
    if (TYPEOF(port) != INTSXP || XLENGTH(port) != 1 || INTEGER(port)[0] == NA_INTEGER) {
      Rf_error("port must be NULL or a single integer");
    }
    in.port = INTEGER(port)[0];
    // 0 means "no port" to the library; here it is a port that does not exist.
    if (in.port == 0) in.port = -1;
  }
  in.path = optional_text(path, "path");
  in.query_names = texts_of(query_names, "query names");
  in.query_values = texts_of(query_values, "query values");
  if (XLENGTH(query_names) != XLENGTH(query_values))
    Rf_error("query names and values differ in length");
  in.query_count = static_cast<uint64_t>(XLENGTH(query_names));
  in.fragment = optional_text(fragment, "fragment");

  BufferWork work{};
  if (!mv::buffer_init(&work.buf, 128, kBuiltUrlLimitBytes)) Rf_error("out of memory");
  mv::ErrorInfo err{};
  if (mv::url_build(&in, &work.buf, &err) != mv::mv_ok) {
    mv::buffer_free(&work.buf);
    return refusal(err);
  }
  return finish_with_buffer(&work);
}

extern "C" SEXP C_mv_url_encode(SEXP x) {
  EncodeWork work{};
  work.texts = texts_of(x, "x");
  work.count = XLENGTH(x);
  work.ends = reinterpret_cast<uint64_t*>(
      R_alloc(static_cast<size_t>(work.count > 0 ? work.count : 1), sizeof(uint64_t)));
  if (!mv::buffer_init(&work.buf, 64, 0)) Rf_error("out of memory");
  for (R_xlen_t i = 0; i < work.count; ++i) {
    const mv::UrlText& t = work.texts[i];
    if (!mv::url_encode_append(&work.buf, mv::UrlPart::data, t.data, t.len)) {
      mv::buffer_free(&work.buf);
      Rf_error("out of memory");
    }
    work.ends[i] = work.buf.length;
  }
  SEXP token = PROTECT(R_MakeUnwindCont());
  SEXP result =
      mv::binding::call_then_cleanup(encoded_strings, &work, encode_work_free, &work, token);
  UNPROTECT(1);
  return result;
}

extern "C" SEXP C_mv_url_path_append(SEXP url, SEXP segments) {
  mv::UrlText text = optional_text(url, "url");
  if (text.data == nullptr) Rf_error("url must be a single string");
  mv::UrlText* segs = texts_of(segments, "segments");
  R_xlen_t n = XLENGTH(segments);

  mv::UrlParts parts{};
  mv::ErrorInfo err{};
  if (mv::url_parts_parse(&parts, text.data, text.data + text.len, &err) != mv::mv_ok) {
    return refusal(err);
  }
  uint64_t path_end = parts.path_end;
  mv::url_parts_free(&parts);

  // The URL is kept as written around the new segments: only the path grows.
  BufferWork work{};
  bool ok = mv::buffer_init(&work.buf, text.len + 64, kBuiltUrlLimitBytes) &&
            mv::buffer_append(&work.buf, text.data, path_end);
  mv::ErrorCode rc = ok ? mv::mv_ok : mv::mv_memory_error;
  for (R_xlen_t i = 0; rc == mv::mv_ok && i < n; ++i) {
    rc = mv::url_segment_append(&work.buf, segs[i].data, segs[i].len);
  }
  if (rc == mv::mv_ok && !mv::buffer_append(&work.buf, text.data + path_end, text.len - path_end)) {
    rc = mv::mv_memory_error;
  }
  if (rc == mv::mv_ok) {
    const char* built = reinterpret_cast<const char*>(work.buf.data);
    mv::ParsedUrl check{};
    rc = mv::url_parse_explained(&check, built, built + work.buf.length, &err);
    mv::url_free(&check);
  } else {
    err.code = rc;
    std::strcpy(err.message,
                rc == mv::mv_url_error ? "a segment is empty, \".\" or \"..\"" : "out of memory");
  }
  if (rc != mv::mv_ok) {
    mv::buffer_free(&work.buf);
    return refusal(err);
  }
  return finish_with_buffer(&work);
}
