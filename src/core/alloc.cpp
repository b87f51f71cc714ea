/*
 * Wraps malloc, realloc and free so that live blocks and bytes stay counted. A header before the
 * payload stores the requested size, which resizing and freeing read back to adjust the shared
 * counters. Blocks must therefore come back through counted_realloc or counted_free, since plain
 * free would get an address 16 bytes past the real start. A shared failure countdown is consulted
 * before memory is requested.
 */
#include "core/alloc.h"

#include <cstdlib>
#include <cstring>

namespace mv {

namespace {

// The size header in front of every payload; 16 bytes keep the payload on malloc's alignment.
constexpr uint64_t kHeaderBytes = 16;
constexpr uint64_t kMaxRequestBytes = UINT64_MAX - kHeaderBytes - 1;  // 2^64 - 17

AllocStats g_stats = {0, 0, 0, 0, 0};
int32_t g_fail_countdown = -1;

// Applies failure injection; true when this allocation may go ahead.
bool countdown_allows() {
  // Zero is sticky: after alloc_fail_after(2) two calls take the value to 1 and 0 and succeed,
  // then later ones are refused.
  if (g_fail_countdown == 0) return false;
  if (g_fail_countdown > 0) g_fail_countdown -= 1;
  return true;
}

void note_peak() {
  if (g_stats.live_bytes > g_stats.peak_bytes) g_stats.peak_bytes = g_stats.live_bytes;
}

unsigned char* header_of(void* payload) {
  return static_cast<unsigned char*>(payload) - kHeaderBytes;
}

}  // namespace

bool safe_add(uint64_t a, uint64_t b, uint64_t* out) {
  if (a > UINT64_MAX - b) return false;
  *out = a + b;
  return true;
}

bool safe_mul(uint64_t a, uint64_t b, uint64_t* out) {
  // Dividing tests for overflow without causing it, and a == 0 must skip the division. With a = b
  // = 2^32 the quotient is 2^32 - 1, so b exceeds it and the product is refused.
  if (a != 0 && b > UINT64_MAX / a) return false;
  *out = a * b;
  return true;
}

void* counted_alloc(uint64_t n) {
  if (n > kMaxRequestBytes) return nullptr;
  if (!countdown_allows()) return nullptr;
  // Matters where size_t is narrower than 64 bits: the cast below would cut the size and malloc
  // would return too small a block.
  if (n + kHeaderBytes > SIZE_MAX) return nullptr;
  unsigned char* raw = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n + kHeaderBytes)));
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &n, sizeof n);
  g_stats.live_count += 1;
  g_stats.live_bytes += n;
  g_stats.total_allocs += 1;
  note_peak();
  return raw + kHeaderBytes;
}

void* counted_calloc(uint64_t count, uint64_t size) {
  uint64_t n = 0;
  if (!safe_mul(count, size, &n)) return nullptr;
  void* block = counted_alloc(n);
  if (block != nullptr && n != 0) std::memset(block, 0, static_cast<size_t>(n));
  return block;
}

void* counted_realloc(void* block, uint64_t n) {
  if (block == nullptr) return counted_alloc(n);
  if (n > kMaxRequestBytes) return nullptr;
  if (!countdown_allows()) return nullptr;
  if (n + kHeaderBytes > SIZE_MAX) return nullptr;
  // The old size is read before realloc, which may release the old block. Counters change only
  // after success: with 300 live bytes, resizing 100 to 40 leaves 240.
  uint64_t old_n = 0;
  std::memcpy(&old_n, header_of(block), sizeof old_n);
  unsigned char* raw =
      static_cast<unsigned char*>(std::realloc(header_of(block), static_cast<size_t>(n + kHeaderBytes)));
  if (raw == nullptr) return nullptr;
  std::memcpy(raw, &n, sizeof n);
  g_stats.live_bytes = g_stats.live_bytes - old_n + n;
  note_peak();
  return raw + kHeaderBytes;
}

void counted_free(void* block) {
  if (block == nullptr) return;
  uint64_t n = 0;
  std::memcpy(&n, header_of(block), sizeof n);
  g_stats.live_count -= 1;
  g_stats.live_bytes -= n;
  g_stats.total_frees += 1;
  std::free(header_of(block));
}

void alloc_stats_get(AllocStats* out) {
  if (out != nullptr) *out = g_stats;
}

void alloc_stats_reset() {
  g_stats = AllocStats{0, 0, 0, 0, 0};
  g_fail_countdown = -1;
}

void alloc_fail_after(int32_t n) { g_fail_countdown = n; }

char* counted_strndup(const char* s, uint64_t n) {
  if (s == nullptr && n != 0) return nullptr;
  uint64_t size = 0;
  // The extra byte holds the NUL, so n = 0 gives a one-byte block with an empty string, even for a
  // null s.
  if (!safe_add(n, 1, &size)) return nullptr;
  char* copy = static_cast<char*>(counted_alloc(size));
  if (copy == nullptr) return nullptr;
  if (n != 0) std::memcpy(copy, s, static_cast<size_t>(n));
  copy[n] = '\0';
  return copy;
}

char* counted_strdup(const char* s) {
  if (s == nullptr) return nullptr;
  return counted_strndup(s, std::strlen(s));
}

}  // namespace mv
