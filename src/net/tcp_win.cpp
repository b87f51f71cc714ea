#include "net/tcp.h"

// winsock2.h must come before windows.h, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/alloc.h"
#include "engine/records.h"
#include "trace/trace_log.h"

namespace mv {

namespace {

static_assert(sizeof(SocketHandle) == sizeof(SOCKET), "SocketHandle must hold a SOCKET");
static_assert(kInvalidSocket == INVALID_SOCKET, "kInvalidSocket must be INVALID_SOCKET");

// Set once WSAStartup has succeeded; the library stays started for the life of the process
// (WSACleanup is never called: other code in the host process may be using Winsock).
bool g_socket_library_started = false;

constexpr uint64_t kLargestTransfer = 0x7FFFFFFF;  // 2^31 - 1 bytes per recv or send

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoOwner = std::unique_ptr<addrinfo, AddrInfoFree>;

int32_t elapsed_ms(uint64_t since) { return static_cast<int32_t>(monotonic_ms() - since); }

SOCKET as_socket(SocketHandle h) { return static_cast<SOCKET>(h); }

void close_socket(TcpSocket* s) {
  if (s->sock == kInvalidSocket) return;
  closesocket(as_socket(s->sock));
  s->sock = kInvalidSocket;
}

void set_phase(ErrorInfo* err, Phase phase) {
  if (err != nullptr) err->phase = phase;
}

bool make_nonblocking(SOCKET sock) {
  u_long on = 1;
  return ioctlsocket(sock, FIONBIO, &on) == 0;
}

TcpSocket* tcp_state(ByteStream* stream) {
  return stream == nullptr ? nullptr : static_cast<TcpSocket*>(stream->impl);
}

// A peer that always has bytes ready never makes a read or write wait, so the checks between
// wait slices would never run: a fast body into a slow sink could not be interrupted before its
// deadline. Asking before every transfer keeps cancellation as prompt as the waits make it.
bool cancelled(TcpSocket* s, ErrorInfo* err, Phase phase) {
  if (s->cancel == nullptr || s->cancel(s->cancel_data) == 0) return false;
  error_set(err, mv_cancelled_error, phase, "operation cancelled");
  return true;
}

int64_t tcp_read(ByteStream* stream, uint8_t* buf, uint64_t capacity, const Deadline* deadline,
                 ErrorInfo* err) {
  TcpSocket* s = tcp_state(stream);
  if (s == nullptr || s->sock == kInvalidSocket) {
    error_set(err, mv_io_error, Phase::read, "read failed (%d)", WSAENOTSOCK);
    return -1;
  }
  Deadline d = deadline != nullptr ? *deadline : deadline_infinite();
  int want = static_cast<int>(capacity < kLargestTransfer ? capacity : kLargestTransfer);
  if (cancelled(s, err, Phase::read)) return -1;
  for (;;) {
    int r = recv(as_socket(s->sock), reinterpret_cast<char*>(buf), want, 0);
    if (r != SOCKET_ERROR) return static_cast<int64_t>(r);
    int e = WSAGetLastError();
    if (e == WSAEINTR) continue;
    if (e == WSAEWOULDBLOCK) {
      // The deadline matters only once the call would block: data already waiting is returned.
      if (tcp_wait(s, false, d, err) != mv_ok) {
        set_phase(err, Phase::read);
        return -1;
      }
      continue;
    }
    error_set(err, mv_io_error, Phase::read, "read failed (%d)", e);
    return -1;
  }
}

int64_t tcp_write(ByteStream* stream, const uint8_t* bytes, uint64_t len, const Deadline* deadline,
                  ErrorInfo* err) {
  TcpSocket* s = tcp_state(stream);
  if (s == nullptr || s->sock == kInvalidSocket) {
    error_set(err, mv_io_error, Phase::write, "write failed (%d)", WSAENOTSOCK);
    return -1;
  }
  Deadline d = deadline != nullptr ? *deadline : deadline_infinite();
  int want = static_cast<int>(len < kLargestTransfer ? len : kLargestTransfer);
  if (cancelled(s, err, Phase::write)) return -1;
  for (;;) {
    // Winsock raises no signal on a closed peer; the send fails with WSAECONNRESET or similar.
    int r = send(as_socket(s->sock), reinterpret_cast<const char*>(bytes), want, 0);
    if (r != SOCKET_ERROR) return static_cast<int64_t>(r);
    int e = WSAGetLastError();
    if (e == WSAEINTR) continue;
    if (e == WSAEWOULDBLOCK) {
      if (tcp_wait(s, true, d, err) != mv_ok) {
        set_phase(err, Phase::write);
        return -1;
      }
      continue;
    }
    error_set(err, mv_io_error, Phase::write, "write failed (%d)", e);
    return -1;
  }
}

void tcp_close(ByteStream* stream) {
  TcpSocket* s = tcp_state(stream);
  if (s != nullptr) close_socket(s);
}

void tcp_destroy(ByteStream* stream) {
  if (stream == nullptr) return;
  TcpSocket* s = tcp_state(stream);
  if (s != nullptr) close_socket(s);
  counted_free(s);
  counted_free(stream);
}

int32_t tcp_probe(ByteStream* stream, int32_t wait_ms) {
  TcpSocket* s = tcp_state(stream);
  if (s == nullptr) return -1;
  if (s->sock == kInvalidSocket) return 1;
  WSAPOLLFD pfd{};
  pfd.fd = as_socket(s->sock);
  pfd.events = POLLRDNORM | POLLRDBAND;
  for (;;) {
    pfd.revents = 0;
    int r = WSAPoll(&pfd, 1, wait_ms > 0 ? wait_ms : 0);
    // Readable on an idle connection means the peer sent bytes or closed: either way the
    // connection is out of step with us and must not carry another request.
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (WSAGetLastError() != WSAEINTR) return -1;
  }
}

constexpr ByteStreamOps kTcpOps = {
    "tcp", tcp_read, tcp_write, tcp_close, tcp_destroy, tcp_probe,
};

// The outcome of one address entry: connected, try the next entry, or stop the whole connect.
enum class Attempt { connected, next, stop };

Attempt connect_one(TcpSocket* s, const addrinfo* ai, const char* host, uint16_t port,
                    Deadline deadline, ErrorCode* stop_code, ErrorInfo* err) {
  SOCKET sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (sock == INVALID_SOCKET) return Attempt::next;
  // R starts child processes with inheritable handles; a socket inherited by one would keep the
  // connection open after we close it. Best effort: the socket works either way.
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
  if (!make_nonblocking(sock)) {
    closesocket(sock);
    return Attempt::next;
  }
  trace_add(s->trace, kTraceConnectStart, host, 0);
  BOOL one = TRUE;
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  s->sock = static_cast<SocketHandle>(sock);

  if (connect(sock, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return Attempt::connected;
  int e = WSAGetLastError();
  if (e != WSAEWOULDBLOCK) {
    error_set(err, mv_connect_error, Phase::connect, "cannot connect to %s:%u (%d)", host,
              static_cast<unsigned>(port), e);
    close_socket(s);
    return Attempt::next;
  }
  ErrorCode wait = tcp_wait(s, true, deadline, err);
  if (wait != mv_ok) {
    set_phase(err, Phase::connect);
    close_socket(s);
    *stop_code = wait;
    return Attempt::stop;
  }
  int so_error = 0;
  int so_len = sizeof so_error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_len) != 0) {
    so_error = WSAGetLastError();
  }
  if (so_error != 0) {
    error_set(err, mv_connect_error, Phase::connect, "connection to %s:%u refused (%d)", host,
              static_cast<unsigned>(port), so_error);
    close_socket(s);
    return Attempt::next;
  }
  return Attempt::connected;
}

bool start_socket_library() {
  if (g_socket_library_started) return true;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  g_socket_library_started = true;
  return true;
}

}  // namespace

ErrorCode tcp_wait(TcpSocket* s, bool for_write, Deadline deadline, ErrorInfo* err) {
  if (s == nullptr || s->sock == kInvalidSocket) {
    error_set(err, mv_io_error, Phase::none, "poll failed (%d)", WSAENOTSOCK);
    return mv_io_error;
  }
  WSAPOLLFD pfd{};
  pfd.fd = as_socket(s->sock);
  // Winsock's POLLIN is exactly these two; POLLPRI is never asked for because WSAPoll refuses it.
  pfd.events = for_write ? POLLWRNORM : (POLLRDNORM | POLLRDBAND);
  for (;;) {
    if (s->cancel != nullptr && s->cancel(s->cancel_data) != 0) {
      error_set(err, mv_cancelled_error, Phase::none, "operation cancelled");
      return mv_cancelled_error;
    }
    if (deadline_expired(deadline)) {
      error_set(err, mv_timeout_error, Phase::none, "deadline exceeded");
      return mv_timeout_error;
    }
    pfd.revents = 0;
    int r = WSAPoll(&pfd, 1, deadline_wait_ms(deadline, s->poll_slice_ms));
    // Any positive result counts as ready, POLLERR and POLLHUP included: the following recv,
    // send or SO_ERROR read reports what happened.
    if (r > 0) return mv_ok;
    if (r == 0) continue;
    int e = WSAGetLastError();
    if (e == WSAEINTR) continue;
    error_set(err, mv_io_error, Phase::none, "poll failed (%d)", e);
    return mv_io_error;
  }
}

ErrorCode tcp_connect(ByteStream** out, const char* host, uint16_t port, Deadline deadline,
                      const ConnectOptions* opts, ErrorInfo* err) {
  if (out == nullptr) return mv_connect_error;
  *out = nullptr;
  if (host == nullptr) return mv_connect_error;
  if (!start_socket_library()) {
    error_set(err, mv_io_error, Phase::connect, "network stack unavailable");
    return mv_io_error;
  }

  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  TraceLog* trace = opts != nullptr ? opts->trace : nullptr;
  Timings* timings = opts != nullptr ? opts->timings : nullptr;

  trace_add(trace, kTraceDnsStart, host, 0);
  uint64_t t0 = monotonic_ms();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list_raw = nullptr;
  int gai = getaddrinfo(host, service, &hints, &list_raw);
  AddrInfoOwner list(gai == 0 ? list_raw : nullptr);
  if (timings != nullptr) timings->dns_ms = elapsed_ms(t0);
  if (gai != 0 || list == nullptr) {
    error_set(err, mv_dns_error, Phase::dns, "cannot resolve '%s'", host);
    return mv_dns_error;
  }
  trace_add(trace, kTraceDnsDone, host, 0);
  uint64_t t1 = monotonic_ms();

  std::unique_ptr<ByteStream, CountedFree> stream(
      static_cast<ByteStream*>(counted_calloc(1, sizeof(ByteStream))));
  std::unique_ptr<TcpSocket, CountedFree> state(
      static_cast<TcpSocket*>(counted_calloc(1, sizeof(TcpSocket))));
  if (stream == nullptr || state == nullptr) return mv_memory_error;
  TcpSocket* s = state.get();
  s->sock = kInvalidSocket;
  s->poll_slice_ms = kWaitSliceMs;
  if (opts != nullptr) {
    s->cancel = opts->cancel;
    s->cancel_data = opts->cancel_data;
    if (opts->poll_slice_ms > 0) s->poll_slice_ms = opts->poll_slice_ms;
  }
  s->trace = trace;
  s->timings = timings;

  const addrinfo* connected = nullptr;
  for (const addrinfo* ai = list.get(); ai != nullptr && connected == nullptr; ai = ai->ai_next) {
    ErrorCode stop_code = mv_ok;
    switch (connect_one(s, ai, host, port, deadline, &stop_code, err)) {
      case Attempt::connected:
        connected = ai;
        break;
      case Attempt::next:
        break;
      case Attempt::stop:
        return stop_code;
    }
  }
  if (connected == nullptr) {
    // err holds the message of the last entry that reached connect (none when no entry could
    // even get a socket; the perform loop then reports its generic failure).
    if (timings != nullptr) timings->connect_ms = elapsed_ms(t1);
    return mv_connect_error;
  }

  if (getnameinfo(connected->ai_addr, static_cast<socklen_t>(connected->ai_addrlen), s->remote_ip,
                  sizeof s->remote_ip, nullptr, 0, NI_NUMERICHOST) != 0) {
    s->remote_ip[0] = '\0';
  }
  s->remote_ip[sizeof s->remote_ip - 1] = '\0';
  trace_add(trace, kTraceConnectDone, s->remote_ip, 0);
  if (timings != nullptr) timings->connect_ms = elapsed_ms(t1);
  s->trace = nullptr;
  s->timings = nullptr;
  stream->ops = &kTcpOps;
  stream->impl = state.release();
  *out = stream.release();
  return mv_ok;
}

bool tcp_remote_ip(const ByteStream* stream, char* buf, uint64_t size) {
  if (stream == nullptr || stream->ops != &kTcpOps || buf == nullptr || size == 0) return false;
  const TcpSocket* s = static_cast<const TcpSocket*>(stream->impl);
  if (s == nullptr || s->remote_ip[0] == '\0') return false;
  uint64_t n = std::strlen(s->remote_ip);
  if (n > size - 1) n = size - 1;
  std::memcpy(buf, s->remote_ip, n);
  buf[n] = '\0';
  return true;
}

}  // namespace mv
