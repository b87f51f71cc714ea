// Timings: how long each step of a request took. Every layer that performs a step (resolving and
// connecting, the TLS handshake, writing and reading) fills its own fields.
#pragma once

#include <cstdint>

namespace mv {

// Millisecond values are -1 until measured. dns_ms, connect_ms and tls_ms are durations; the
// others are times since the start of the request, so they grow across hops.
struct Timings {
  int32_t dns_ms;
  int32_t connect_ms;
  int32_t tls_ms;
  int32_t request_write_ms;
  int32_t ttfb_ms;
  int32_t response_read_ms;
  int32_t total_ms;
  uint64_t body_bytes_wire;
  uint64_t body_bytes_decoded;
};

}  // namespace mv
