#include "http/header_list.h"

#include <cstring>

#include "core/alloc.h"
#include "http/field_rules.h"

namespace mv {
namespace {

constexpr uint64_t kFirstCapacity = 8;

inline const uint8_t* as_bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

inline bool name_matches(const HeaderField& field, const char* name, uint64_t name_len) {
  return ascii_casecmp_n(field.name, field.name_len, name, name_len) == 0;
}

// Makes room for one more field. The grown array is kept even when the caller fails later:
// it holds no fields of its own, so the list's contents are unchanged either way.
ErrorCode ensure_slot(HeaderList* list) {
  if (list->count < list->capacity) return mv_ok;
  uint64_t new_capacity = kFirstCapacity;
  if (list->capacity != 0 && !safe_mul(list->capacity, 2, &new_capacity)) return mv_memory_error;
  uint64_t array_bytes = 0;
  if (!safe_mul(new_capacity, sizeof(HeaderField), &array_bytes)) return mv_memory_error;
  void* grown = counted_realloc(list->fields, array_bytes);
  if (grown == nullptr) return mv_memory_error;
  list->fields = static_cast<HeaderField*>(grown);
  list->capacity = new_capacity;
  return mv_ok;
}

}  // namespace

void header_list_init(HeaderList* list, uint64_t max_count, uint64_t max_name_len,
                      uint64_t max_value_len, uint64_t max_bytes) {
  if (list == nullptr) return;
  list->fields = nullptr;
  list->count = 0;
  list->capacity = 0;
  list->bytes = 0;
  list->max_count = max_count;
  list->max_name_len = max_name_len;
  list->max_value_len = max_value_len;
  list->max_bytes = max_bytes;
}

void header_list_init_bounded(HeaderList* list) {
  header_list_init(list, kReceivedMaxFields, 0, 0, kReceivedMaxAccountedBytes);
}

ErrorCode header_list_add(HeaderList* list, const char* name, uint64_t name_len, const char* value,
                          uint64_t value_len) {
  // The checks run in a fixed order so that a field failing several of them always gets the
  // same code; none of them touches the list.
  if (list == nullptr || !is_token(as_bytes(name), name_len)) return mv_http_parse_error;
  if (value == nullptr ? value_len != 0 : !is_field_value(as_bytes(value), value_len)) {
    return mv_http_parse_error;
  }
  if (list->max_count != 0 && list->count >= list->max_count) return mv_body_limit_error;
  if (list->max_name_len != 0 && name_len > list->max_name_len) return mv_body_limit_error;
  if (list->max_value_len != 0 && value_len > list->max_value_len) return mv_body_limit_error;

  uint64_t new_bytes = 0;
  if (!safe_add(list->bytes, name_len, &new_bytes) ||
      !safe_add(new_bytes, value_len, &new_bytes) ||
      !safe_add(new_bytes, kFieldOverheadBytes, &new_bytes)) {
    return mv_overflow_error;
  }
  if (list->max_bytes != 0 && new_bytes > list->max_bytes) return mv_body_limit_error;

  ErrorCode rc = ensure_slot(list);
  if (rc != mv_ok) return rc;

  char* name_copy = counted_strndup(name, name_len);
  char* value_copy = counted_strndup(value == nullptr ? "" : value, value_len);
  if (name_copy == nullptr || value_copy == nullptr) {
    counted_free(name_copy);
    counted_free(value_copy);
    return mv_memory_error;
  }

  HeaderField& field = list->fields[list->count];
  field.name = name_copy;
  field.value = value_copy;
  field.name_len = name_len;
  field.value_len = value_len;
  list->count += 1;
  list->bytes = new_bytes;
  return mv_ok;
}

ErrorCode header_list_add_cstr(HeaderList* list, const char* name, const char* value) {
  if (name == nullptr) return mv_http_parse_error;
  return header_list_add(list, name, std::strlen(name), value,
                         value == nullptr ? 0 : std::strlen(value));
}

uint64_t header_list_remove(HeaderList* list, const char* name) {
  if (list == nullptr || name == nullptr) return 0;
  uint64_t name_len = std::strlen(name);
  uint64_t removed = 0;
  uint64_t i = 0;
  while (i < list->count) {
    HeaderField& field = list->fields[i];
    if (!name_matches(field, name, name_len)) {
      ++i;
      continue;
    }
    // The accounted size never wraps below 0, whatever a caller did to the record's fields.
    uint64_t charge = 0;
    if (!safe_add(field.name_len, field.value_len, &charge) ||
        !safe_add(charge, kFieldOverheadBytes, &charge) || charge > list->bytes) {
      list->bytes = 0;
    } else {
      list->bytes -= charge;
    }
    counted_free(field.name);
    counted_free(field.value);
    std::memmove(&list->fields[i], &list->fields[i + 1],
                 (list->count - i - 1) * sizeof(HeaderField));
    list->count -= 1;
    ++removed;
  }
  return removed;
}

uint64_t header_list_count(const HeaderList* list, const char* name) {
  if (list == nullptr || name == nullptr) return 0;
  uint64_t name_len = std::strlen(name);
  uint64_t n = 0;
  for (uint64_t i = 0; i < list->count; ++i) {
    if (name_matches(list->fields[i], name, name_len)) ++n;
  }
  return n;
}

const char* header_list_get_nth(const HeaderList* list, const char* name, uint64_t n) {
  if (list == nullptr || name == nullptr) return nullptr;
  uint64_t name_len = std::strlen(name);
  for (uint64_t i = 0; i < list->count; ++i) {
    if (!name_matches(list->fields[i], name, name_len)) continue;
    if (n == 0) return list->fields[i].value;
    --n;
  }
  return nullptr;
}

const char* header_list_get(const HeaderList* list, const char* name) {
  return header_list_get_nth(list, name, 0);
}

bool header_list_has(const HeaderList* list, const char* name) {
  return header_list_get(list, name) != nullptr;
}

uint64_t header_list_size(const HeaderList* list) { return list == nullptr ? 0 : list->count; }

bool header_list_full(const HeaderList* list) {
  return list != nullptr && list->max_count != 0 && list->count >= list->max_count;
}

bool header_list_at(const HeaderList* list, uint64_t position, const char** out_name,
                    const char** out_value) {
  const HeaderField* field =
      (list != nullptr && position < list->count) ? &list->fields[position] : nullptr;
  if (out_name != nullptr) *out_name = field != nullptr ? field->name : nullptr;
  if (out_value != nullptr) *out_value = field != nullptr ? field->value : nullptr;
  return field != nullptr;
}

bool header_list_write(const HeaderList* list, ByteBuffer* buf) {
  if (list == nullptr || buf == nullptr) return false;
  for (uint64_t i = 0; i < list->count; ++i) {
    const HeaderField& field = list->fields[i];
    // Values are written as stored: obs-fold was never accepted into a list (RFC 7230
    // section 3.2.4), so there is nothing to unfold.
    if (!buffer_append(buf, field.name, field.name_len) || !buffer_append(buf, ": ", 2) ||
        !buffer_append(buf, field.value, field.value_len) || !buffer_append(buf, "\r\n", 2)) {
      return false;
    }
  }
  return true;
}

bool header_list_has_connection_token(const HeaderList* list, const char* token) {
  if (list == nullptr || token == nullptr) return false;
  static const char kConnection[] = "connection";
  const uint64_t connection_len = sizeof(kConnection) - 1;
  uint64_t token_len = std::strlen(token);
  for (uint64_t i = 0; i < list->count; ++i) {
    const HeaderField& field = list->fields[i];
    if (!name_matches(field, kConnection, connection_len)) continue;
    // RFC 7230 section 7: #rule lists allow empty elements and OWS around the commas.
    const char* v = field.value;
    uint64_t len = field.value_len;
    uint64_t pos = 0;
    while (pos < len) {
      while (pos < len && (v[pos] == ' ' || v[pos] == '\t' || v[pos] == ',')) ++pos;
      if (pos == len) break;
      uint64_t start = pos;
      while (pos < len && v[pos] != ',') ++pos;
      uint64_t end = pos;
      while (end > start && (v[end - 1] == ' ' || v[end - 1] == '\t')) --end;
      if (ascii_casecmp_n(v + start, end - start, token, token_len) == 0) return true;
    }
  }
  return false;
}

void header_list_free(HeaderList* list) {
  if (list == nullptr) return;
  for (uint64_t i = 0; i < list->count; ++i) {
    counted_free(list->fields[i].name);
    counted_free(list->fields[i].value);
  }
  counted_free(list->fields);
  list->fields = nullptr;
  list->count = 0;
  list->capacity = 0;
  list->bytes = 0;
}

}  // namespace mv
