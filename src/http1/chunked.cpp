#include "http1/chunked.h"

#include <cinttypes>
#include <cstring>
#include <memory>

#include "core/alloc.h"

namespace mv {
namespace {

ErrorCode parse_error(ErrorInfo* err, const char* message) {
  error_set(err, mv_http_parse_error, Phase::read, "%s", message);
  return mv_http_parse_error;
}

// Takes k more bytes of the trailer section and parses it once it may be complete. Bytes past the
// size limit are only counted: if the section did end inside what was kept, they are surplus;
// if not, the section is too large anyway.
ErrorCode collect_trailer(ChunkedDecoder* d, const uint8_t* bytes, uint64_t k, ErrorInfo* err) {
  ByteBuffer* tb = &d->trailer_bytes;
  uint64_t keep = 0;
  if (tb->length < kTrailerLimitBytes) {
    uint64_t room = kTrailerLimitBytes - tb->length;
    keep = k < room ? k : room;
  }
  if (keep != 0 && !buffer_append(tb, bytes, keep)) {
    error_set(err, mv_memory_error, Phase::read, "out of memory");
    return mv_memory_error;
  }
  d->dropped += k - keep;
  if (tb->length == 0) return mv_wouldblock;

  // Most bodies end with an empty section, which needs a single slot (wire_field_slots).
  uint64_t count = 0;
  WireFieldSlots slots = wire_field_slots_new(tb->length, kTrailerMaxLines, &count);
  if (slots == nullptr) {
    error_set(err, mv_memory_error, Phase::read, "out of memory");
    return mv_memory_error;
  }
  const WireField* fields = slots.get();
  uint64_t prev = d->last_len >= 4 ? d->last_len : 0;
  int64_t t = wire_parse_headers(tb->data, tb->length, prev, slots.get(), &count);
  if (t == kWireIncomplete) {
    if (tb->length < kTrailerLimitBytes) {
      d->last_len = tb->length;
      return mv_wouldblock;
    }
    error_set(err, mv_http_parse_error, Phase::read,
              "the chunked trailer section exceeds the %" PRIu64 " KiB limit",
              kTrailerLimitBytes / 1024);
    return mv_http_parse_error;
  }
  if (t == kWireFieldLimit) {
    error_set(err, mv_http_parse_error, Phase::read,
              "the chunked trailer section has more than %" PRIu64 " fields", kTrailerMaxLines);
    return mv_http_parse_error;
  }
  if (t < 0) return parse_error(err, "malformed chunked trailer section");
  for (uint64_t i = 0; i < count; ++i) {
    const WireField& f = fields[i];
    if (f.name == nullptr) return parse_error(err, "obsolete line folding in a trailer");
    ErrorCode add = header_list_add(&d->trailers, f.name, f.name_len, f.value, f.value_len);
    if (add == mv_ok) continue;
    if (add == mv_memory_error) {
      error_set(err, mv_memory_error, Phase::read, "out of memory");
      return mv_memory_error;
    }
    return parse_error(err, "chunked trailer field is invalid or over a limit");
  }
  d->surplus = tb->length + d->dropped - static_cast<uint64_t>(t);
  return mv_ok;
}

}  // namespace

ErrorCode chunked_init(ChunkedDecoder* d) {
  if (d == nullptr) return mv_memory_error;
  std::memset(d, 0, sizeof(*d));
  d->state = static_cast<WireChunkedState*>(counted_calloc(1, sizeof(WireChunkedState)));
  if (d->state == nullptr) return mv_memory_error;
  header_list_init_bounded(&d->trailers);
  // Capacity 0: most bodies have no trailers, and their final CRLF needs only the first growth.
  buffer_init(&d->trailer_bytes, 0, kTrailerLimitBytes);
  return mv_ok;
}

ErrorCode chunked_decode(ChunkedDecoder* d, uint8_t* bytes, uint64_t* inout_len, ErrorInfo* err) {
  uint64_t len = *inout_len;
  if (d->in_trailer) {
    *inout_len = 0;
    return collect_trailer(d, bytes, len, err);
  }
  uint64_t n = len;
  int64_t r = wire_decode_chunked(d->state, bytes, &n);
  if (r == kWireFramingLimit) {
    *inout_len = 0;
    error_set(err, mv_http_parse_error, Phase::read,
              "the chunked framing exceeds the %" PRIu64 " KiB overhead limit",
              kChunkedOverheadLimitBytes / 1024);
    return mv_http_parse_error;
  }
  if (r == kWireMalformed) {
    *inout_len = 0;
    return parse_error(err, "malformed chunked encoding");
  }
  *inout_len = n;
  if (r == kWireIncomplete) return mv_wouldblock;
  d->in_trailer = 1;
  ErrorCode rc = collect_trailer(d, bytes + n, static_cast<uint64_t>(r), err);
  if (rc != mv_ok && rc != mv_wouldblock) *inout_len = 0;
  return rc;
}

void chunked_free(ChunkedDecoder* d) {
  if (d == nullptr) return;
  counted_free(d->state);
  d->state = nullptr;
  buffer_free(&d->trailer_bytes);
  header_list_free(&d->trailers);
}

}  // namespace mv
