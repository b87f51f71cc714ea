// Timings: when each step of a request began and how long it took. Every layer that performs a
// step (resolving and connecting, the TLS handshake, writing and reading) fills its own fields.
#pragma once

#include <cstdint>

namespace mv {

// Millisecond values are -1 until measured (or when the step did not happen). dns_ms, connect_ms
// and tls_ms are durations; every other *_ms value is a time since origin_ms, the start of the
// request. A request may take several hops (redirects, a request sent again after a stale
// connection): the connection steps and their starts, request_start_ms, request_write_ms, ttfb_ms
// and response_read_ms describe the final hop only, so a reused connection on the final hop shows
// no DNS, connect or TLS step. Each start is measured where its step begins, never derived from
// the durations before it: a proxy's CONNECT exchange lies between connect and TLS.
struct Timings {
  int32_t dns_ms;
  int32_t connect_ms;
  int32_t tls_ms;
  int32_t request_write_ms;  // the request (head and body) was written
  int32_t ttfb_ms;           // the final response head arrived
  int32_t response_read_ms;  // the final body was read (not for a body left to stream)
  int32_t total_ms;
  uint64_t body_bytes_wire;
  uint64_t body_bytes_decoded;
  uint64_t origin_ms;        // the monotonic_ms reading the times above are measured from
  int32_t hop_start_ms;      // when the final hop began; -1 when it was the first
  int32_t dns_start_ms;
  int32_t connect_start_ms;
  int32_t tls_start_ms;
  int32_t request_start_ms;  // writing the request began
};

// Every time unmeasured, no bytes, and times measured from origin_ms.
inline void timings_init(Timings* t, uint64_t origin_ms) {
  *t = Timings{-1, -1, -1, -1, -1, -1, -1, 0, 0, origin_ms, -1, -1, -1, -1, -1};
}

// Forgets what an earlier hop measured, before the hop that begins at hop_start_ms (-1 for the
// first): only the total and the body counts, which the final hop sets, are left.
inline void timings_begin_hop(Timings* t, int32_t hop_start_ms) {
  t->dns_ms = t->connect_ms = t->tls_ms = -1;
  t->dns_start_ms = t->connect_start_ms = t->tls_start_ms = -1;
  t->request_start_ms = t->request_write_ms = t->ttfb_ms = t->response_read_ms = -1;
  t->hop_start_ms = hop_start_ms;
}

// at_ms (a monotonic_ms reading) as a time since the request's start.
inline int32_t timings_since_origin(const Timings* t, uint64_t at_ms) {
  return static_cast<int32_t>(at_ms - t->origin_ms);
}

}  // namespace mv
