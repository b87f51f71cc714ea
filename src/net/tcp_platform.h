// The socket calls under the "tcp" stream. tcp_posix.cpp and tcp_win.cpp each define them, so
// that tcp.cpp holds the address loop, the waits, the reads and writes and every message once;
// the resolver calls are the same on both platforms and resolver.cpp defines them once.
// Error numbers are the platform's own (errno or WSAGetLastError) and are reported as they are.
#pragma once

#include <cstdint>

#include "net/tcp.h"

// Both platforms name the resolver's entries struct addrinfo; only the platform files see inside.
struct addrinfo;

namespace mv {

// Makes sockets usable in this process; false when the network stack cannot be started.
bool socket_library_start();

// The error number reported for an operation on a stream whose socket is already closed.
int socket_closed_error();

enum class ResolveResult { done, failed, timed_out, cancelled, no_thread };
// Resolves host and service (a decimal port) to stream addresses of any family, on a helper
// thread that is waited for in slices of at most slice_ms (<= 0: 100) and never more than 20 ms,
// checking cancel (may be null) and then the deadline before each one. An address literal is
// answered at once, without a thread. done with *out set to a list for socket_free_addresses;
// failed when the resolver answered no; timed_out or cancelled when the wait was given up, in
// which case the thread goes on alone and frees what it finds; no_thread when no thread could be
// started. The thread uses only the C heap, never the counted allocator, because it may outlive
// the request and any check of the counters. *out is null unless done.
ResolveResult socket_resolve(const char* host, const char* service, Deadline deadline,
                             CancelFn cancel, void* cancel_data, int32_t slice_ms, addrinfo** out);
const addrinfo* socket_next_address(const addrinfo* ai);
void socket_free_addresses(addrinfo* list);
// The numeric form of the address, without brackets; false when it cannot be written.
bool socket_numeric_address(const addrinfo* ai, char* buf, uint64_t size);

// A non-blocking socket for the address that child processes do not inherit, or kInvalidSocket.
SocketHandle socket_open_for(const addrinfo* ai);
// Best effort: Nagle's algorithm would hold back the second of two small writes (a head, then its
// body) until the peer acknowledges the first.
void socket_set_nodelay(SocketHandle sock);
void socket_close(SocketHandle sock);

enum class ConnectStart { connected, in_progress, failed };
// Starts connecting to the address; *error is set when failed.
ConnectStart socket_connect_start(SocketHandle sock, const addrinfo* ai, int* error);
// The outcome of a finished non-blocking connect: 0 when connected, else an error number.
int socket_connect_error(SocketHandle sock);

enum class IoResult { done, interrupted, would_block, failed };
// Moves at most n (at most 2^31 - 1) bytes; *moved is set when done, *error when failed.
IoResult socket_recv(SocketHandle sock, uint8_t* buf, uint64_t n, int64_t* moved, int* error);
IoResult socket_send(SocketHandle sock, const uint8_t* bytes, uint64_t n, int64_t* moved, int* error);

enum class PollResult { ready, timed_out, interrupted, failed };
// Waits up to ms (0: not at all) until the socket is readable, or writable when for_write. Ready
// also covers an error on the socket or a hang-up: the following recv, send or
// socket_connect_error reports what happened. *error is set when failed.
PollResult socket_poll(SocketHandle sock, bool for_write, int32_t ms, int* error);
// Waits up to ms (0: not at all) until the connect in progress on sock has ended, either way:
// ready when it connected or failed (socket_connect_error says which). *error is set when failed.
PollResult socket_poll_connect(SocketHandle sock, int32_t ms, int* error);

#if defined(_WIN32)
// For tests: while on, socket_poll and socket_wait_any drop the error and hang-up bits WSAPoll
// reports, as WSAPoll before Windows 10 2004 does for a failed connect (it reports nothing), so
// that a test under wine, whose WSAPoll reports them, shows the connect wait does not need them.
void socket_poll_hide_errors_for_test(bool on);
#endif

}  // namespace mv
