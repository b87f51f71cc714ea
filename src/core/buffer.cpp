#include "core/buffer.h"

#include <cstring>

#include "core/alloc.h"

namespace mv {

namespace {
constexpr uint64_t kFirstCapacity = 64;
}

bool buffer_init(ByteBuffer* buf, uint64_t initial_capacity, uint64_t limit) {
  if (buf == nullptr) return false;
  buf->data = nullptr;
  buf->length = 0;
  buf->capacity = 0;
  buf->limit = limit;
  buf->limit_hit = 0;
  if (limit != 0 && limit < initial_capacity) return buffer_reserve(buf, limit);
  if (initial_capacity != 0) return buffer_reserve(buf, initial_capacity);
  return true;
}

bool buffer_reserve(ByteBuffer* buf, uint64_t need) {
  if (buf == nullptr) return false;
  if (buf->capacity >= need) return true;
  if (buf->limit != 0 && buf->limit < need) {
    buf->limit_hit = 1;
    return false;
  }
  // For need = 200 the steps are 64, 96, 144, 216. With limit = 150 the step to 216 is cut to 150,
  // which still holds need because larger needs were refused above.
  uint64_t c = buf->capacity != 0 ? buf->capacity : kFirstCapacity;
  while (c < need) {
    uint64_t grown = 0;
    if (!safe_add(c, c / 2, &grown)) {
      c = need;
      break;
    }
    c = grown;
    if (buf->limit != 0 && c > buf->limit) {
      c = buf->limit;
      break;
    }
  }
  // Covers a limit below the first capacity: with limit = 10 and need = 5 the loop never runs, and
  // 64 is cut to 10 here.
  if (buf->limit != 0 && c > buf->limit) c = buf->limit;
  void* grown_data = counted_realloc(buf->data, c);
  if (grown_data == nullptr) return false;
  buf->data = static_cast<uint8_t*>(grown_data);
  buf->capacity = c;
  return true;
}

bool buffer_append(ByteBuffer* buf, const void* bytes, uint64_t n) {
  if (buf == nullptr) return false;
  if (n == 0) return true;
  if (bytes == nullptr) return false;
  uint64_t need = 0;
  if (!safe_add(buf->length, n, &need)) return false;
  if (!buffer_reserve(buf, need)) return false;
  // The bytes must not lie inside this buffer, since the reservation may have moved its storage
  // and left them dangling.
  std::memcpy(buf->data + buf->length, bytes, static_cast<size_t>(n));
  buf->length = need;
  return true;
}

bool buffer_append_str(ByteBuffer* buf, const char* s) {
  if (buf == nullptr || s == nullptr) return false;
  return buffer_append(buf, s, std::strlen(s));
}

bool buffer_append_byte(ByteBuffer* buf, uint8_t b) {
  if (buf == nullptr) return false;
  uint64_t need = 0;
  if (!safe_add(buf->length, 1, &need) || !buffer_reserve(buf, need)) return false;
  buf->data[buf->length] = b;
  buf->length = need;
  return true;
}

bool buffer_append_u64(ByteBuffer* buf, uint64_t v) {
  // The largest 64-bit value has 20 digits. They are filled from the right: 305 occupies the last
  // three places and the append starts at index 17. Testing after the first digit makes 0 come out
  // as "0".
  char digits[20];
  int n = 0;
  do {
    digits[sizeof digits - 1 - n] = static_cast<char>('0' + v % 10);
    v /= 10;
    n += 1;
  } while (v != 0);
  return buffer_append(buf, digits + sizeof digits - n, static_cast<uint64_t>(n));
}

void buffer_consume(ByteBuffer* buf, uint64_t n) {
  if (buf == nullptr) return;
  if (n >= buf->length) {
    buf->length = 0;
    return;
  }
  // The ranges may overlap, which memmove allows and memcpy does not.
  std::memmove(buf->data, buf->data + n, static_cast<size_t>(buf->length - n));
  buf->length -= n;
}

bool buffer_cstr(ByteBuffer* buf, char** out) {
  if (buf == nullptr || out == nullptr) return false;
  uint64_t need = 0;
  // The NUL needs a reserved byte and so counts against limit, but not in length; the next append
  // overwrites it.
  if (!safe_add(buf->length, 1, &need) || !buffer_reserve(buf, need)) return false;
  buf->data[buf->length] = 0;
  *out = reinterpret_cast<char*>(buf->data);
  return true;
}

void buffer_clear(ByteBuffer* buf) {
  if (buf != nullptr) buf->length = 0;
}

void buffer_free(ByteBuffer* buf) {
  if (buf == nullptr) return;
  counted_free(buf->data);
  buf->data = nullptr;
  buf->length = 0;
  buf->capacity = 0;
}

void memory_wipe(void* block, uint64_t n) {
  // Volatile stores: the writes go to memory that is freed next, so they would otherwise be dead.
  volatile uint8_t* p = static_cast<volatile uint8_t*>(block);
  for (uint64_t i = 0; i < n; ++i) p[i] = 0;
}

void buffer_free_wiped(ByteBuffer* buf) {
  if (buf == nullptr) return;
  if (buf->data != nullptr) memory_wipe(buf->data, buf->capacity);
  buffer_free(buf);
}

int32_t buffer_limit_hit(const ByteBuffer* buf) { return buf == nullptr ? 0 : buf->limit_hit; }

}  // namespace mv
