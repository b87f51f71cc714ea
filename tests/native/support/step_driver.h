// Drives a ByteStream exchange either the blocking way or entirely under deadline_no_wait,
// polling between steps on what StreamFact::wait_for names, so a test can run the same exchange
// both ways and compare the bytes.
//
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include "support/socket_shim.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/deadline.h"
#include "net/byte_stream.h"
#include "net/tcp.h"

namespace mv::test {

struct Exchange {
  std::string received;  // every byte read, until the end of the stream or a failure
  ErrorInfo err{};       // the failure that ended it; code 0 when the peer ended in order
  int wouldblocks = 0;   // how often a no-wait step stopped for lack of readiness
  int64_t longest_step_ms = 0;  // the slowest single no-wait call
};

// A case's name with the way it ran, for SCOPED_TRACE.
inline std::string step_label(const char* name, bool stepped) {
  return std::string(name) + (stepped ? " (stepped)" : " (blocking)");
}

// Polls what s's last mv_wouldblock waits on; false when s cannot say or nothing got ready.
inline bool step_poll(ByteStream* s, int timeout_ms = 5000) {
  StreamWait wait{};
  if (!stream_query(s, StreamFact::wait_for, &wait, sizeof wait)) return false;
  pollfd pfd = poll_entry(static_cast<int>(wait.sock), static_cast<short>(wait.for_write ? POLLOUT : POLLIN));
  int ready = 0;
  do {
    ready = ::poll(&pfd, 1, timeout_ms);
  } while (ready < 0 && sock_errno() == EINTR);
  return ready > 0;
}

// Writes request, then reads until the peer ends the stream, in reads of at most chunk bytes.
// stepped: every call gets deadline_no_wait and each mv_wouldblock is answered with step_poll.
inline Exchange run_exchange(ByteStream* s, const std::string& request, bool stepped,
                             uint64_t chunk = 4096) {
  Exchange x;
  auto step = [&](auto op) {
    uint64_t t0 = monotonic_ms();
    int64_t r = op(stepped ? deadline_no_wait() : deadline_after_ms(5000));
    int64_t took = static_cast<int64_t>(monotonic_ms() - t0);
    if (stepped && took > x.longest_step_ms) x.longest_step_ms = took;
    return r;
  };
  // Poll failure means the stream could not name a wait or nothing came within the poll's
  // limit: the test fails on the unchanged mv_wouldblock in err.
  auto blocked = [&] {
    if (!stepped || x.err.code != mv_wouldblock) return false;
    ++x.wouldblocks;
    if (!step_poll(s)) return false;
    error_clear(&x.err);
    return true;
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(request.data());
  uint64_t sent = 0;
  while (sent < request.size()) {
    int64_t r = step([&](Deadline d) {
      return stream_write(s, bytes + sent, request.size() - sent, d, &x.err);
    });
    if (r > 0) {
      sent += static_cast<uint64_t>(r);
    } else if (r == 0 || !blocked()) {
      return x;
    }
  }
  std::string buf(chunk, '\0');
  for (;;) {
    int64_t r = step([&](Deadline d) {
      return stream_read(s, reinterpret_cast<uint8_t*>(&buf[0]), chunk, d, &x.err);
    });
    if (r > 0) {
      x.received.append(buf.data(), static_cast<size_t>(r));
    } else if (r == 0 || !blocked()) {
      return x;
    }
  }
}

}  // namespace mv::test
