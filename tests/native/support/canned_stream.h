// A ByteStream over a canned reply, handed out in pieces of at most piece bytes; records what was
// written. For the exchanges that run over a connection already made (proxy tunnels, SOCKS5).
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/error.h"
#include "net/byte_stream.h"

namespace mv::test {

struct CannedStream {
  std::string reply;
  size_t piece = 16384;
  size_t pos = 0;
  std::string written;
  bool fail_read = false;  // every read fails with "connection reset by peer"
  size_t reads = 0;
  ByteStream stream{&kOps, this};

  static int64_t read(ByteStream* s, uint8_t* buf, uint64_t capacity, const Deadline*,
                      ErrorInfo* err) {
    auto* f = static_cast<CannedStream*>(s->impl);
    ++f->reads;
    if (f->fail_read) {
      error_set(err, mv_io_error, Phase::read, "connection reset by peer");
      return -1;
    }
    size_t n = std::min({f->reply.size() - f->pos, f->piece, static_cast<size_t>(capacity)});
    std::memcpy(buf, f->reply.data() + f->pos, n);
    f->pos += n;
    return static_cast<int64_t>(n);
  }
  static int64_t write(ByteStream* s, const uint8_t* bytes, uint64_t len, const Deadline*,
                       ErrorInfo*) {
    static_cast<CannedStream*>(s->impl)->written.append(reinterpret_cast<const char*>(bytes), len);
    return static_cast<int64_t>(len);
  }
  static constexpr ByteStreamOps kOps = {"fake", read, write, nullptr, nullptr, nullptr, nullptr};
};

}  // namespace mv::test
