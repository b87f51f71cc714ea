// HeaderList: an ordered list of header fields with repeated names, ASCII case-insensitive
// lookup, and optional limits. Every header set of the library lives in one.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"

namespace mv {

struct HeaderField {
  char* name;          // owned, NUL-terminated
  char* value;         // owned, NUL-terminated, never null ("" for an absent value)
  uint64_t name_len;   // bytes, without the terminator
  uint64_t value_len;
};

struct HeaderList {
  HeaderField* fields;     // insertion order
  uint64_t count;          // fields in use
  uint64_t capacity;       // slots allocated
  uint64_t bytes;          // accounted size: sum of name_len + value_len + 32
  uint64_t max_count;      // 0 = no limit
  uint64_t max_name_len;   // 0 = no limit
  uint64_t max_value_len;  // 0 = no limit
  uint64_t max_bytes;      // 0 = no limit
};

// Limits of every header set received from a server. A head (or trailer section) as sent is at
// most kReceivedHeadLimitBytes with at most kReceivedMaxFields fields; real servers send single
// fields of tens of KiB (cookies, policies), so no field has a cap of its own below the total.
constexpr uint64_t kReceivedHeadLimitBytes = 262144;
constexpr uint64_t kReceivedMaxFields = 1000;
constexpr uint64_t kFieldOverheadBytes = 32;
// The accounted size of any set within the two limits above, so that a server is always stopped
// by the limit its message names, never by this one.
constexpr uint64_t kReceivedMaxAccountedBytes =
    kReceivedHeadLimitBytes + kReceivedMaxFields * kFieldOverheadBytes;

void header_list_init(HeaderList* list, uint64_t max_count, uint64_t max_name_len,
                      uint64_t max_value_len, uint64_t max_bytes);
// An empty list with the limits of a received header set: kReceivedMaxFields fields and
// kReceivedMaxAccountedBytes, no limit on one name or value.
void header_list_init_bounded(HeaderList* list);

// Appends a copy of the field. 0, or mv_http_parse_error (a name that is not a token, a value
// that is not a field value, a null value with a length), mv_body_limit_error (a limit),
// mv_overflow_error or mv_memory_error. The list is unchanged on failure.
ErrorCode header_list_add(HeaderList* list, const char* name, uint64_t name_len, const char* value,
                          uint64_t value_len);
// header_list_add of NUL-terminated texts; a null value counts as empty.
ErrorCode header_list_add_cstr(HeaderList* list, const char* name, const char* value);
// Removes every field of that name, keeping the order of the rest; the number removed.
uint64_t header_list_remove(HeaderList* list, const char* name);
uint64_t header_list_count(const HeaderList* list, const char* name);
// The value of the n-th field (0-based) of that name, borrowed; or null.
const char* header_list_get_nth(const HeaderList* list, const char* name, uint64_t n);
const char* header_list_get(const HeaderList* list, const char* name);
bool header_list_has(const HeaderList* list, const char* name);
uint64_t header_list_size(const HeaderList* list);
// True when the list has a field limit and holds that many fields: what a refused add
// (mv_body_limit_error) ran into, when it was not the byte limits.
bool header_list_full(const HeaderList* list);
// True and borrowed pointers (either out may be null) when position < count.
bool header_list_at(const HeaderList* list, uint64_t position, const char** out_name,
                    const char** out_value);
// Appends "name: value\r\n" for each field, in order; no final empty line. False when an append
// failed (out of memory or the buffer's limit).
bool header_list_write(const HeaderList* list, ByteBuffer* buf);
// True when any Connection field lists the token (comma-separated, ASCII case ignored).
bool header_list_has_connection_token(const HeaderList* list, const char* token);
// Frees every field and the array; the list is empty and keeps its limits.
void header_list_free(HeaderList* list);

}  // namespace mv
