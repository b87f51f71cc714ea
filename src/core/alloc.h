// The counting allocator: every heap block of the library comes from here, so that live blocks,
// live bytes and the peak can be counted, and so that tests can make the n-th allocation fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mv {

struct AllocStats {
  uint64_t live_count;    // blocks currently allocated
  uint64_t live_bytes;    // sum of the requested sizes of the live blocks
  uint64_t total_allocs;  // fresh allocations ever made (resizes are not counted)
  uint64_t total_frees;   // blocks ever freed
  uint64_t peak_bytes;    // highest value live_bytes has had
};

// Overflow-checked size arithmetic. Both return false (and leave *out alone) when the exact
// result does not fit in 64 bits.
bool safe_add(uint64_t a, uint64_t b, uint64_t* out);
bool safe_mul(uint64_t a, uint64_t b, uint64_t* out);

// A fresh block of n bytes aligned as malloc aligns 16-byte boundaries, or null. A request of 0
// bytes gives a valid, distinct block.
void* counted_alloc(uint64_t n);
// count * size zero-filled bytes, or null (also when the product overflows).
void* counted_calloc(uint64_t count, uint64_t size);
// Resizes a block (null acts as counted_alloc). On null the old block is untouched and still the
// caller's.
void* counted_realloc(void* block, uint64_t n);
// Releases a block from counted_alloc/calloc/realloc; null is accepted.
void counted_free(void* block);

void alloc_stats_get(AllocStats* out);
// Zeroes the counters and stops failure injection.
void alloc_stats_reset();
// n < 0: never fail; n == 0: every allocation and resize fails; n > 0: the next n succeed, then
// every later one fails until the countdown is set again.
void alloc_fail_after(int32_t n);

// Deleter for owners of counted blocks (std::unique_ptr<T, CountedFree>).
struct CountedFree {
  void operator()(void* block) const { counted_free(block); }
};

// An owned NUL-terminated copy of n bytes, or null when memory runs out.
char* counted_strndup(const char* s, uint64_t n);
// counted_strndup of a NUL-terminated string; null in gives null out.
char* counted_strdup(const char* s);

}  // namespace mv
