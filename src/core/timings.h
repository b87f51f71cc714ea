// Timings: when each step of a request began and how long it took. Every layer that performs a
// step (resolving and connecting, the TLS handshake, writing and reading) fills its own fields.
#pragma once

#include <cstdint>

namespace mv {

// Values are microseconds, so that the steps of a loopback request, which take well under a
// millisecond, still show; -1 until measured (or when the step did not happen). dns_us,
// connect_us and tls_us are durations; every other *_us value is a time since origin_us, the
// start of the request. A request may take several hops (redirects, a request sent again after a
// stale connection): the connection steps and their starts, request_start_us, request_write_us,
// ttfb_us and response_read_us describe the final hop only, so a reused connection on the final
// hop shows no DNS, connect or TLS step. Each start is measured where its step begins, never
// derived from the durations before it: a proxy's CONNECT exchange lies between connect and TLS.
struct Timings {
  int64_t dns_us;
  int64_t connect_us;
  int64_t tls_us;
  int64_t request_write_us;  // the request (head and body) was written
  int64_t ttfb_us;           // the final response head arrived
  int64_t response_read_us;  // the final body was read (not for a body left to stream)
  int64_t total_us;
  uint64_t body_bytes_wire;
  uint64_t body_bytes_decoded;
  uint64_t origin_us;        // the monotonic_us reading the times above are measured from
  int64_t hop_start_us;      // when the final hop began; -1 when it was the first
  int64_t dns_start_us;
  int64_t connect_start_us;
  int64_t tls_start_us;
  int64_t request_start_us;  // writing the request began
};

// Every time unmeasured, no bytes, and times measured from origin_us.
inline void timings_init(Timings* t, uint64_t origin_us) {
  *t = Timings{-1, -1, -1, -1, -1, -1, -1, 0, 0, origin_us, -1, -1, -1, -1, -1};
}

// Forgets what an earlier hop measured, before the hop that begins at hop_start_us (-1 for the
// first): only the total and the body counts, which the final hop sets, are left.
inline void timings_begin_hop(Timings* t, int64_t hop_start_us) {
  t->dns_us = t->connect_us = t->tls_us = -1;
  t->dns_start_us = t->connect_start_us = t->tls_start_us = -1;
  t->request_start_us = t->request_write_us = t->ttfb_us = t->response_read_us = -1;
  t->hop_start_us = hop_start_us;
}

// at_us (a monotonic_us reading) as a time since the request's start; never negative, so that a
// reading taken before the origin was set cannot pass for "unmeasured".
inline int64_t timings_since_origin(const Timings* t, uint64_t at_us) {
  return at_us > t->origin_us ? static_cast<int64_t>(at_us - t->origin_us) : 0;
}

// The microseconds from since_us (a monotonic_us reading) until now_us.
inline int64_t timings_elapsed(uint64_t since_us, uint64_t now_us) {
  return now_us > since_us ? static_cast<int64_t>(now_us - since_us) : 0;
}

}  // namespace mv
