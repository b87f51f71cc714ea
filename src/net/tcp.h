// TCP connections presented as "tcp" ByteStreams: resolve, try each address with a non-blocking
// connect, and wait only in short slices so that the request deadline and the host's cancellation
// check are honoured during every wait.
#pragma once

#include <cstdint>

#include "core/deadline.h"
#include "core/error.h"
#include "core/timings.h"
#include "net/byte_stream.h"

namespace mv {

struct TraceLog;

// The platform's socket handle; kInvalidSocket once closed.
#if defined(_WIN32)
// Winsock's SOCKET and INVALID_SOCKET, spelled without winsock2.h so that includers stay free of
// the Windows headers.
using SocketHandle = uintptr_t;
constexpr SocketHandle kInvalidSocket = ~static_cast<uintptr_t>(0);
#else
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;
#endif

// The answer to StreamFact::wait_for: what to poll before stepping the stream again.
struct StreamWait {
  SocketHandle sock;
  int32_t for_write;  // non-zero: wait until writable; zero: until readable
};

// One socket of a wait over many (socket_wait_any).
struct SocketWaitItem {
  SocketHandle sock;
  int32_t for_write;  // non-zero: wait until writable; zero: until readable
  int32_t ready;      // set by the wait: ready, or an error or hang-up the next transfer reports
};

// Waits up to ms (0: not at all) until at least one of the count sockets is ready, setting each
// item's ready. The number ready, 0 when the time passed or a signal ended the wait, or -1 with
// the platform's error number in *error. With no sockets it only waits.
int32_t socket_wait_any(SocketWaitItem* items, uint64_t count, int32_t ms, int* error);

// What tcp_connect is told besides the address; everything is borrowed. A zeroed record (or a
// null pointer) means no cancellation, a 100 ms slice, no trace and no timings.
struct ConnectOptions {
  CancelFn cancel;      // consulted before every wait slice; may be null
  void* cancel_data;       // passed to cancel
  int32_t poll_slice_ms;   // longest single wait; <= 0 means 100
  TraceLog* trace;         // receives dns.start, dns.done, connect.start, connect.done
  Timings* timings;        // receives dns and connect, their starts from its origin_ms
};

// The state behind a "tcp" ByteStream.
struct TcpSocket {
  SocketHandle sock;      // kInvalidSocket once closed
  CancelFn cancel;     // kept for the life of the connection
  void* cancel_data;
  int32_t poll_slice_ms;  // never <= 0
  // Both belong to the request that opened the connection and are null once tcp_connect returns,
  // because a pooled connection outlives that request.
  TraceLog* trace;
  Timings* timings;
  char remote_ip[64];     // numeric peer address without brackets; empty when unknown
  // Set when a transfer under deadline_no_wait stopped for lack of readiness, cleared by the next
  // transfer that moved bytes: what StreamFact::wait_for answers.
  int32_t waiting;
  int32_t waiting_for_write;
};

// Opens a connection to host:port. On success returns 0 and stores a new "tcp" stream in *out,
// which the caller ends with stream_close and stream_destroy. Otherwise *out is null and the
// result is mv_io_error, mv_dns_error, mv_connect_error, mv_timeout_error, mv_cancelled_error or
// mv_memory_error (the last without a message). Name resolution, like every later wait, is
// bounded by the deadline and the cancellation check. An address that refuses moves on to the next one; a timeout or a
// cancellation ends the whole connect.
ErrorCode tcp_connect(ByteStream** out, const char* host, uint16_t port, Deadline deadline,
                      const ConnectOptions* opts, ErrorInfo* err);

// Waits until the socket is readable (or writable, for_write) in slices of poll_slice_ms,
// checking cancellation and then the deadline before each slice. 0 when ready; otherwise
// mv_cancelled_error, mv_timeout_error or mv_io_error with phase "none", which the caller
// replaces with its own. Under deadline_no_wait it does not wait: mv_wouldblock (phase none), with
// the direction remembered for StreamFact::wait_for. Connecting does not step: tcp_connect given
// deadline_no_wait fails with mv_wouldblock unless the connect completes at once.
ErrorCode tcp_wait(TcpSocket* s, bool for_write, Deadline deadline, ErrorInfo* err);

// Copies the numeric peer address of a "tcp" stream into buf (cut to size - 1 characters) and
// returns true when it is known; false for any other stream, a null buf or a size of 0.
bool tcp_remote_ip(const ByteStream* stream, char* buf, uint64_t size);

}  // namespace mv
