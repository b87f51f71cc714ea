// ByteBuffer: the growable byte array behind wire data, bodies, messages and built strings.
// Every operation accepts a null buffer and then returns false or does nothing.
#pragma once

#include <cstdint>

namespace mv {

struct ByteBuffer {
  uint8_t* data;      // from the counting allocator; null until the first reservation
  uint64_t length;    // bytes in use
  uint64_t capacity;  // bytes reserved at data
  uint64_t limit;     // largest capacity the buffer may reach; 0 means no limit
  int32_t limit_hit;  // 1 once a reservation was refused for passing limit; cleared only by init
};

// Sets the buffer up empty with the given limit and reserves min(initial, limit) bytes when that is
// not 0. False for a null buffer or a failed first reservation.
bool buffer_init(ByteBuffer* buf, uint64_t initial_capacity, uint64_t limit);
// Grows capacity by halves (64, 96, 144, ...) until it holds need bytes, never past limit.
// True when capacity >= need afterwards; a failure leaves the buffer as it was.
bool buffer_reserve(ByteBuffer* buf, uint64_t need);
bool buffer_append(ByteBuffer* buf, const void* bytes, uint64_t n);
bool buffer_append_str(ByteBuffer* buf, const char* s);
bool buffer_append_byte(ByteBuffer* buf, uint8_t b);
// Appends the decimal digits of v (no sign, no leading zeros).
bool buffer_append_u64(ByteBuffer* buf, uint64_t v);
// Drops the first n bytes; capacity never shrinks.
void buffer_consume(ByteBuffer* buf, uint64_t n);
// Stores a NUL just after the content (length unchanged) and hands out data; the pointer stays
// valid until the next operation that may grow or free the buffer.
bool buffer_cstr(ByteBuffer* buf, char** out);
void buffer_clear(ByteBuffer* buf);
// Releases the storage; limit and limit_hit are kept.
void buffer_free(ByteBuffer* buf);
// Overwrites n bytes with zeros in a way the compiler keeps, for memory that held a secret and is
// about to be freed.
void memory_wipe(void* block, uint64_t n);
// buffer_free after wiping the whole storage, for a buffer that held credentials. The buffer must
// never have grown: a move would have left an unwiped copy behind.
void buffer_free_wiped(ByteBuffer* buf);
int32_t buffer_limit_hit(const ByteBuffer* buf);

}  // namespace mv
