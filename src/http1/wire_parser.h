// The HTTP/1.x wire parser: status line and header block, header block alone (trailer sections),
// and the chunked transfer coding (RFC 9112 sections 4, 5 and 7.1). Pure functions over caller
// bytes: no I/O, no allocation, no state beyond what the caller keeps. Every result that points
// into the input stays valid as long as the input bytes do.
#pragma once

#include <cstdint>
#include <memory>

#include "core/alloc.h"

namespace mv {

// Results of the parsers besides a byte count.
constexpr int64_t kWireMalformed = -1;
constexpr int64_t kWireIncomplete = -2;
// A header block with more lines than the caller's field slots.
constexpr int64_t kWireFieldLimit = -3;
// The chunked framing guard (kChunkedOverheadLimitBytes) refused the body.
constexpr int64_t kWireFramingLimit = -4;

// One parsed header line. name is null (and name_len 0) for a continuation line of obsolete line
// folding (RFC 9112 section 5.2), whose text is then in value. Values have leading and trailing
// spaces and tabs removed; nothing is NUL-terminated.
struct WireField {
  const char* name;
  uint64_t name_len;
  const char* value;
  uint64_t value_len;
};

// The field slots that any header block within len bytes can need, but at most max_fields. Every
// line takes at least two bytes, so with fewer slots than max_fields a block never runs out of
// them: kWireFieldLimit then always means more than max_fields lines.
uint64_t wire_field_slots(uint64_t len, uint64_t max_fields);

// Those slots, from the counted allocator; *out_count is their number. Null when memory runs out.
using WireFieldSlots = std::unique_ptr<WireField, CountedFree>;
WireFieldSlots wire_field_slots_new(uint64_t len, uint64_t max_fields, uint64_t* out_count);

// Parses "HTTP/1.<digit> <3 digits>[ <reason>]" and the header block after it, with lines ended by
// CRLF or a bare LF. Returns the length of the head (through its empty line), kWireMalformed,
// kWireIncomplete when the bytes end before the head does, or kWireFieldLimit once a line begins
// with every slot of fields taken. *inout_count is the capacity of fields on entry; on success it
// is the number of lines stored, otherwise 0. prev_len is the length the same, growing input had at the previous incomplete call
// (0 at first): the bytes before it are not searched again for the end of the head, and while
// that end is missing the answer is kWireIncomplete without the bytes being judged. The status
// is any three digits and the minor version any digit; judging their values is the caller's.
int64_t wire_parse_response(const uint8_t* bytes, uint64_t len, uint64_t prev_len,
                            int32_t* out_minor, int32_t* out_status, const char** out_reason,
                            uint64_t* out_reason_len, WireField* fields, uint64_t* inout_count);

// The same for a header block without a start line, such as a chunked trailer section; a block
// that is only the empty line gives 2 (CRLF) or 1 (LF) and no fields.
int64_t wire_parse_headers(const uint8_t* bytes, uint64_t len, uint64_t prev_len,
                           WireField* fields, uint64_t* inout_count);

// Resumable state of the chunked decoder; zero it before the first call of a body.
struct WireChunkedState {
  uint64_t chunk_left;      // data bytes still due in the current chunk
  uint64_t size;            // the chunk size being read
  uint64_t total_read;      // every byte handed in
  uint64_t total_overhead;  // framing bytes removed by calls that ended incomplete
  int32_t stage;            // where in the chunk grammar the last call stopped
  int32_t digits;           // hex digits read of the current size
};

// The framing guard: once this many framing bytes were removed while the data bytes are under a
// quarter of everything read, the body is refused (a sender of tiny chunks costs more work per
// data byte than any honest one).
constexpr uint64_t kChunkedOverheadLimitBytes = 102400;

// Removes the chunked coding from bytes in place: the data is moved to the front and *inout_len
// becomes the number of data bytes. Returns kWireIncomplete when every byte was used and the body
// goes on; kWireMalformed for bad chunk syntax or kWireFramingLimit when the framing guard trips
// (*inout_len is then meaningless);
// or, once the last chunk's size line ("0" with any extensions) has been read, the number of
// bytes that followed it, which are moved to just after the data (bytes + *inout_len). Those
// bytes begin the trailer section, which this decoder does not read. A chunk extension is
// skipped, not interpreted. Not to be called again after a result >= 0, kWireMalformed or
// kWireFramingLimit.
int64_t wire_decode_chunked(WireChunkedState* state, uint8_t* bytes, uint64_t* inout_len);

}  // namespace mv
