// Shared pieces of the fuzz targets: a check that every counted block is returned, a reader that
// carves parameters out of the fuzz input, and an in-memory ByteStream that hands its bytes out in
// pieces of fuzz-chosen sizes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/error.h"
#include "net/byte_stream.h"

namespace mv::fuzz {

// Aborts (so libFuzzer keeps the input) when a property the library promises does not hold.
#define MV_FUZZ_CHECK(cond)                                                              \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);      \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// Every block counted at construction is live again at destruction, and no more: the library
// frees what it allocated for one input, on success and failure alike.
class LiveBlocksCheck {
 public:
  LiveBlocksCheck() { alloc_stats_get(&start_); }
  ~LiveBlocksCheck() {
    alloc_fail_after(-1);
    AllocStats now;
    alloc_stats_get(&now);
    if (now.live_count != start_.live_count || now.live_bytes != start_.live_bytes) {
      std::fprintf(stderr, "counted allocator: %llu blocks (%llu bytes) live, expected %llu (%llu)\n",
                   static_cast<unsigned long long>(now.live_count),
                   static_cast<unsigned long long>(now.live_bytes),
                   static_cast<unsigned long long>(start_.live_count),
                   static_cast<unsigned long long>(start_.live_bytes));
      std::abort();
    }
  }
  LiveBlocksCheck(const LiveBlocksCheck&) = delete;
  LiveBlocksCheck& operator=(const LiveBlocksCheck&) = delete;

 private:
  AllocStats start_;
};

// Takes parameters from the front of the input; what is left is the payload. Reading past the
// end gives zeros, so every input is usable.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() {
    if (pos_ >= size_) return 0;
    return data_[pos_++];
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  const uint8_t* rest() const { return data_ + pos_; }
  size_t rest_size() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// An allocation-failure countdown from one parameter byte: 0 leaves allocation alone (most
// inputs), otherwise allocations succeed (value - 1) times and then fail.
inline void maybe_inject_alloc_failure(uint8_t value) {
  alloc_fail_after(value == 0 ? -1 : static_cast<int32_t>(value) - 1);
}

// A ByteStream over caller bytes: each read returns the next piece, whose size cycles through
// the given sizes (1 to 255 bytes each), and 0 once every byte was handed out.
struct MemoryStream {
  const uint8_t* bytes;
  uint64_t len;
  uint64_t pos;
  const uint8_t* piece_sizes;
  uint64_t piece_count;
  uint64_t reads;
};

inline int64_t memory_stream_read(ByteStream* stream, uint8_t* buf, uint64_t capacity,
                                  const Deadline*, ErrorInfo*) {
  auto* m = static_cast<MemoryStream*>(stream->impl);
  if (m->pos >= m->len || capacity == 0) return 0;
  uint64_t want = 4096;
  if (m->piece_count > 0) {
    want = m->piece_sizes[m->reads % m->piece_count];
    if (want == 0) want = 1;
  }
  m->reads++;
  uint64_t n = m->len - m->pos;
  if (n > want) n = want;
  if (n > capacity) n = capacity;
  std::memcpy(buf, m->bytes + m->pos, n);
  m->pos += n;
  return static_cast<int64_t>(n);
}

inline int64_t memory_stream_write(ByteStream*, const uint8_t*, uint64_t len, const Deadline*,
                                   ErrorInfo*) {
  return static_cast<int64_t>(len);
}

inline const ByteStreamOps kMemoryStreamOps = {
    "memory", memory_stream_read, memory_stream_write, nullptr, nullptr, nullptr, nullptr};

}  // namespace mv::fuzz
