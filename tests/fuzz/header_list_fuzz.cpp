// header_list_add and the operations over a list: every field is added whole or refused with
// the list unchanged, the accounted size stays the sum the header promises, the limits hold, and
// lookups, removal and serialisation agree with what was added.
//
// Input: a flags byte (bit 0: the bounded limits of a received header set, else small limits
// from the next four bytes; bit 1: inject an allocation failure after the countdown byte), four
// limit bytes, the countdown byte, then fields, one per line, name and value split at the first
// ':' (a line without one adds a name with a null value and a length of 1, which must be refused).
#include <cstring>

#include "core/buffer.h"
#include "fuzz_support.h"
#include "http/header_list.h"

namespace {

uint64_t accounted(const mv::HeaderList& list) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < list.count; i++) {
    sum += list.fields[i].name_len + list.fields[i].value_len + mv::kFieldOverheadBytes;
  }
  return sum;
}

void check_list(const mv::HeaderList& list) {
  MV_FUZZ_CHECK(list.count <= list.capacity);
  MV_FUZZ_CHECK(list.bytes == accounted(list));
  if (list.max_count) MV_FUZZ_CHECK(list.count <= list.max_count);
  if (list.max_bytes) MV_FUZZ_CHECK(list.bytes <= list.max_bytes);
  for (uint64_t i = 0; i < list.count; i++) {
    const mv::HeaderField& f = list.fields[i];
    MV_FUZZ_CHECK(f.name != nullptr && f.value != nullptr);
    MV_FUZZ_CHECK(f.name[f.name_len] == '\0' && f.value[f.value_len] == '\0');
    if (list.max_name_len) MV_FUZZ_CHECK(f.name_len <= list.max_name_len);
    if (list.max_value_len) MV_FUZZ_CHECK(f.value_len <= list.max_value_len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  uint8_t flags = in.byte();
  uint8_t limits[4] = {in.byte(), in.byte(), in.byte(), in.byte()};
  uint8_t countdown = in.byte();

  mv::HeaderList list;
  if (flags & 1) {
    mv::header_list_init_bounded(&list);
  } else {
    mv::header_list_init(&list, limits[0] % 16, limits[1], limits[2], limits[3] * 8u);
  }
  if (flags & 2) mv::fuzz::maybe_inject_alloc_failure(countdown);

  const char* p = reinterpret_cast<const char*>(in.rest());
  const char* end = p + in.rest_size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* line_end = nl ? nl : end;
    const char* colon = static_cast<const char*>(std::memchr(p, ':', line_end - p));
    uint64_t before_count = list.count, before_bytes = list.bytes;
    mv::ErrorCode rc;
    uint64_t name_len = static_cast<uint64_t>((colon ? colon : line_end) - p);
    if (colon) {
      rc = mv::header_list_add(&list, p, name_len, colon + 1,
                               static_cast<uint64_t>(line_end - colon - 1));
    } else {
      rc = mv::header_list_add(&list, p, name_len, nullptr, 1);
      MV_FUZZ_CHECK(rc != mv::mv_ok);
    }
    if (rc == mv::mv_ok) {
      MV_FUZZ_CHECK(list.count == before_count + 1);
      const mv::HeaderField& f = list.fields[list.count - 1];
      MV_FUZZ_CHECK(f.name_len == name_len && std::memcmp(f.name, p, name_len) == 0);
    } else {
      MV_FUZZ_CHECK(list.count == before_count && list.bytes == before_bytes);
    }
    check_list(list);
    p = line_end + 1;
  }
  mv::alloc_fail_after(-1);

  // Lookups agree with the fields; serialisation writes every field.
  mv::ByteBuffer out;
  if (mv::buffer_init(&out, 0, 0)) {
    if (mv::header_list_write(&list, &out)) {
      uint64_t expected = 0;
      for (uint64_t i = 0; i < list.count; i++) {
        expected += list.fields[i].name_len + list.fields[i].value_len + 4;
      }
      MV_FUZZ_CHECK(out.length == expected);
    }
    mv::buffer_free(&out);
  }
  (void)mv::header_list_has_connection_token(&list, "close");
  if (list.count > 0) {
    // Copy the name: removal frees the field that holds it.
    char name[300];
    uint64_t n = list.fields[0].name_len < sizeof name - 1 ? list.fields[0].name_len : sizeof name - 1;
    std::memcpy(name, list.fields[0].name, n);
    name[n] = '\0';
    if (std::strlen(name) == n) {
      uint64_t count = mv::header_list_count(&list, name);
      MV_FUZZ_CHECK(count >= 1);
      MV_FUZZ_CHECK(mv::header_list_get(&list, name) != nullptr);
      MV_FUZZ_CHECK(mv::header_list_get_nth(&list, name, count) == nullptr);
      uint64_t before = list.count;
      MV_FUZZ_CHECK(mv::header_list_remove(&list, name) == count);
      MV_FUZZ_CHECK(list.count == before - count);
      MV_FUZZ_CHECK(!mv::header_list_has(&list, name));
      check_list(list);
    }
  }
  mv::header_list_free(&list);
  MV_FUZZ_CHECK(list.count == 0);
  return 0;
}
