#include "http1/wire_parser.h"

#include <cstring>

namespace mv {
namespace {

// Byte classes, built at compile time so every test on the hot path is one load.
constexpr uint8_t kClassToken = 1;  // tchar, RFC 9110 section 5.6.2
constexpr uint8_t kClassValue = 2;  // field-vchar, obs-text, SP and HTAB (RFC 9110 section 5.5)
constexpr uint8_t kClassHex = 4;

struct ByteClasses {
  uint8_t of[256];
  constexpr ByteClasses() : of() {
    for (int c = 0; c < 256; ++c) {
      if (c == '\t' || (c >= 0x20 && c != 0x7F)) of[c] |= kClassValue;
    }
    for (int c = '0'; c <= '9'; ++c) of[c] |= kClassToken | kClassHex;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] |= kClassToken;
    for (int c = 'a'; c <= 'z'; ++c) of[c] |= kClassToken;
    for (int c = 'A'; c <= 'F'; ++c) of[c] |= kClassHex;
    for (int c = 'a'; c <= 'f'; ++c) of[c] |= kClassHex;
    const char punct[] = "!#$%&'*+-.^_`|~";
    for (int i = 0; punct[i] != '\0'; ++i) of[static_cast<uint8_t>(punct[i])] |= kClassToken;
  }
};
constexpr ByteClasses kClasses;

inline bool is_ws(uint8_t c) { return c == ' ' || c == '\t'; }

inline uint64_t hex_value(uint8_t c) {
  if (c <= '9') return static_cast<uint64_t>(c - '0');
  return static_cast<uint64_t>((c | 0x20) - 'a' + 10);
}

// Whether the end of a header block may lie in the input, searched only from where the previous
// call could not have seen it. The block ends with an empty line: an LF followed by LF or CRLF.
// A marker wholly inside the first prev_len bytes would have completed the earlier call, so the
// search starts 3 bytes before prev_len.
bool may_hold_block_end(const uint8_t* bytes, uint64_t len, uint64_t prev_len) {
  uint64_t i = prev_len - 3;
  while (i < len) {
    const void* lf = std::memchr(bytes + i, '\n', static_cast<size_t>(len - i));
    if (lf == nullptr) return false;
    i = static_cast<uint64_t>(static_cast<const uint8_t*>(lf) - bytes) + 1;
    if (i >= len) return false;
    if (bytes[i] == '\n') return true;
    if (bytes[i] == '\r') {
      if (i + 1 >= len) return false;
      if (bytes[i + 1] == '\n') return true;
    }
  }
  return false;
}

// Reads the line end at *pos: CRLF or LF. Returns 0 and advances, or a wire result.
inline int64_t take_line_end(const uint8_t* bytes, uint64_t len, uint64_t* pos) {
  uint64_t p = *pos;
  if (p >= len) return kWireIncomplete;
  if (bytes[p] == '\n') {
    *pos = p + 1;
    return 0;
  }
  if (bytes[p] != '\r') return kWireMalformed;
  if (p + 1 >= len) return kWireIncomplete;
  if (bytes[p + 1] != '\n') return kWireMalformed;
  *pos = p + 2;
  return 0;
}

// Scans field text from *pos to the line end, which it also consumes. out_end is where the text
// stops (before the line end).
inline int64_t take_text_to_eol(const uint8_t* bytes, uint64_t len, uint64_t* pos,
                                uint64_t* out_end) {
  uint64_t p = *pos;
  while (p < len && (kClasses.of[bytes[p]] & kClassValue) != 0) ++p;
  *out_end = p;
  int64_t r = take_line_end(bytes, len, &p);
  if (r != 0) return r;
  *pos = p;
  return 0;
}

// Header lines from pos up to and including the empty line; the offset after it, or a wire result.
int64_t parse_fields(const uint8_t* bytes, uint64_t len, uint64_t pos, WireField* fields,
                     uint64_t capacity, uint64_t* out_count) {
  uint64_t n = 0;
  for (;;) {
    if (pos >= len) return kWireIncomplete;
    uint8_t c = bytes[pos];
    if (c == '\r' || c == '\n') {
      int64_t r = take_line_end(bytes, len, &pos);
      if (r != 0) return r;
      break;
    }
    if (n == capacity) return kWireFieldLimit;
    WireField* f = &fields[n];
    if (is_ws(c) && n != 0) {
      // Obsolete line folding; whitespace before the first field is simply malformed
      // (RFC 9112 section 2.2).
      f->name = nullptr;
      f->name_len = 0;
    } else {
      uint64_t start = pos;
      while (pos < len && (kClasses.of[bytes[pos]] & kClassToken) != 0) ++pos;
      if (pos >= len) return kWireIncomplete;
      // No whitespace is allowed between the name and the colon (RFC 9112 section 5.1).
      if (pos == start || bytes[pos] != ':') return kWireMalformed;
      f->name = reinterpret_cast<const char*>(bytes + start);
      f->name_len = pos - start;
      ++pos;
    }
    while (pos < len && is_ws(bytes[pos])) ++pos;
    uint64_t value_start = pos;
    uint64_t value_end = 0;
    int64_t r = take_text_to_eol(bytes, len, &pos, &value_end);
    if (r != 0) return r;
    while (value_end > value_start && is_ws(bytes[value_end - 1])) --value_end;
    f->value = reinterpret_cast<const char*>(bytes + value_start);
    f->value_len = value_end - value_start;
    ++n;
  }
  *out_count = n;
  return static_cast<int64_t>(pos);
}

// The status line; the offset after its line end, or a wire result.
int64_t parse_status_line(const uint8_t* bytes, uint64_t len, int32_t* out_minor,
                          int32_t* out_status, const char** out_reason, uint64_t* out_reason_len) {
  static const char kVersion[] = "HTTP/1.";
  uint64_t pos = 0;
  for (; pos < 7; ++pos) {
    if (pos >= len) return kWireIncomplete;
    if (bytes[pos] != static_cast<uint8_t>(kVersion[pos])) return kWireMalformed;
  }
  if (pos >= len) return kWireIncomplete;
  if (bytes[pos] < '0' || bytes[pos] > '9') return kWireMalformed;
  int32_t minor = bytes[pos] - '0';
  ++pos;
  if (pos >= len) return kWireIncomplete;
  if (bytes[pos] != ' ') return kWireMalformed;
  while (pos < len && bytes[pos] == ' ') ++pos;
  int32_t status = 0;
  for (int i = 0; i < 3; ++i, ++pos) {
    if (pos >= len) return kWireIncomplete;
    uint8_t c = bytes[pos];
    if (c < '0' || c > '9') return kWireMalformed;
    status = status * 10 + (c - '0');
  }
  if (pos >= len) return kWireIncomplete;
  uint64_t reason_start = pos;
  uint64_t reason_end = pos;
  if (bytes[pos] == ' ') {
    while (pos < len && bytes[pos] == ' ') ++pos;
    reason_start = pos;
    int64_t r = take_text_to_eol(bytes, len, &pos, &reason_end);
    if (r != 0) return r;
  } else {
    // The reason phrase may be absent altogether (RFC 9112 section 4).
    int64_t r = take_line_end(bytes, len, &pos);
    if (r != 0) return r;
  }
  *out_minor = minor;
  *out_status = status;
  *out_reason = reinterpret_cast<const char*>(bytes + reason_start);
  *out_reason_len = reason_end - reason_start;
  return static_cast<int64_t>(pos);
}

}  // namespace

uint64_t wire_field_slots(uint64_t len, uint64_t max_fields) {
  uint64_t need = len / 2 + 1;
  return need < max_fields ? need : max_fields;
}

WireFieldSlots wire_field_slots_new(uint64_t len, uint64_t max_fields, uint64_t* out_count) {
  *out_count = wire_field_slots(len, max_fields);
  return WireFieldSlots(static_cast<WireField*>(counted_alloc(*out_count * sizeof(WireField))));
}

int64_t wire_parse_response(const uint8_t* bytes, uint64_t len, uint64_t prev_len,
                            int32_t* out_minor, int32_t* out_status, const char** out_reason,
                            uint64_t* out_reason_len, WireField* fields, uint64_t* inout_count) {
  uint64_t capacity = *inout_count;
  *inout_count = 0;
  if (bytes == nullptr) return len == 0 ? kWireIncomplete : kWireMalformed;
  if (prev_len >= 3 && prev_len <= len && !may_hold_block_end(bytes, len, prev_len)) {
    return kWireIncomplete;
  }
  int32_t minor = 0;
  int32_t status = 0;
  const char* reason = nullptr;
  uint64_t reason_len = 0;
  int64_t pos = parse_status_line(bytes, len, &minor, &status, &reason, &reason_len);
  if (pos < 0) return pos;
  uint64_t count = 0;
  int64_t end = parse_fields(bytes, len, static_cast<uint64_t>(pos), fields, capacity, &count);
  if (end < 0) return end;
  *out_minor = minor;
  *out_status = status;
  *out_reason = reason;
  *out_reason_len = reason_len;
  *inout_count = count;
  return end;
}

int64_t wire_parse_headers(const uint8_t* bytes, uint64_t len, uint64_t prev_len,
                           WireField* fields, uint64_t* inout_count) {
  uint64_t capacity = *inout_count;
  *inout_count = 0;
  if (bytes == nullptr) return len == 0 ? kWireIncomplete : kWireMalformed;
  // With fewer than 3 bytes seen before, the block may be the empty line at offset 0, which the
  // search for an LF-led marker would miss; such inputs are parsed in full.
  if (prev_len >= 3 && prev_len <= len && !may_hold_block_end(bytes, len, prev_len)) {
    return kWireIncomplete;
  }
  uint64_t count = 0;
  int64_t end = parse_fields(bytes, len, 0, fields, capacity, &count);
  if (end < 0) return end;
  *inout_count = count;
  return end;
}

namespace {

// Where the chunked decoder stands in the grammar of RFC 9112 section 7.1.
enum ChunkStage : int32_t {
  kStageSize = 0,      // reading the hex digits of a chunk size
  kStageSizeWs = 1,    // after the digits: blanks, then ";" or the line end
  kStageExt = 2,       // inside chunk extensions, up to the line end
  kStageSizeLf = 3,    // the size line's CR was read; its LF is due
  kStageData = 4,      // chunk data
  kStageDataCr = 5,    // the CRLF after the data is due
  kStageDataLf = 6,    // the CR after the data was read; its LF is due
};

}  // namespace

int64_t wire_decode_chunked(WireChunkedState* st, uint8_t* bytes, uint64_t* inout_len) {
  const uint64_t len = *inout_len;
  uint64_t src = 0;
  uint64_t dst = 0;
  st->total_read += len;
  for (;;) {
    if (src >= len) break;
    switch (st->stage) {
      case kStageData: {
        uint64_t avail = len - src;
        uint64_t n = st->chunk_left < avail ? st->chunk_left : avail;
        if (dst != src) std::memmove(bytes + dst, bytes + src, static_cast<size_t>(n));
        dst += n;
        src += n;
        st->chunk_left -= n;
        if (st->chunk_left == 0) st->stage = kStageDataCr;
        continue;
      }
      case kStageDataCr: {
        uint8_t c = bytes[src++];
        if (c == '\r') {
          st->stage = kStageDataLf;
        } else if (c == '\n') {
          st->stage = kStageSize;
        } else {
          return kWireMalformed;
        }
        continue;
      }
      case kStageDataLf:
        if (bytes[src++] != '\n') return kWireMalformed;
        st->stage = kStageSize;
        continue;
      default:
        break;
    }
    // The size line: 1*HEXDIG [ BWS chunk-ext ] CRLF. Reaching its end either starts the data
    // or, for size 0, ends the body.
    uint8_t c = bytes[src++];
    bool line_done = false;
    switch (st->stage) {
      case kStageSize:
        if ((kClasses.of[c] & kClassHex) != 0) {
          if (st->size > (UINT64_MAX >> 4)) return kWireMalformed;
          st->size = (st->size << 4) | hex_value(c);
          ++st->digits;
          break;
        }
        if (st->digits == 0) return kWireMalformed;
        if (is_ws(c)) {
          st->stage = kStageSizeWs;
        } else if (c == ';') {
          st->stage = kStageExt;
        } else if (c == '\r') {
          st->stage = kStageSizeLf;
        } else if (c == '\n') {
          line_done = true;
        } else {
          return kWireMalformed;
        }
        break;
      case kStageSizeWs:
        if (is_ws(c)) break;
        if (c == ';') {
          st->stage = kStageExt;
        } else if (c == '\r') {
          st->stage = kStageSizeLf;
        } else if (c == '\n') {
          line_done = true;
        } else {
          return kWireMalformed;
        }
        break;
      case kStageExt:
        if (c == '\r') {
          st->stage = kStageSizeLf;
        } else if (c == '\n') {
          line_done = true;
        } else if ((kClasses.of[c] & kClassValue) == 0) {
          return kWireMalformed;
        }
        break;
      case kStageSizeLf:
        if (c != '\n') return kWireMalformed;
        line_done = true;
        break;
      default:
        return kWireMalformed;
    }
    if (!line_done) continue;
    if (st->size == 0) {
      // The last chunk: what follows is the trailer section, left to the caller.
      uint64_t rest = len - src;
      if (dst != src) std::memmove(bytes + dst, bytes + src, static_cast<size_t>(rest));
      *inout_len = dst;
      return static_cast<int64_t>(rest);
    }
    st->chunk_left = st->size;
    st->size = 0;
    st->digits = 0;
    st->stage = kStageData;
  }
  *inout_len = dst;
  st->total_overhead += len - dst;
  if (st->total_overhead >= kChunkedOverheadLimitBytes &&
      st->total_read - st->total_overhead < st->total_read / 4) {
    return kWireFramingLimit;
  }
  return kWireIncomplete;
}

}  // namespace mv
