#include "net/tcp_platform.h"

// winsock2.h must come before windows.h, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace mv {

namespace {

static_assert(sizeof(SocketHandle) == sizeof(SOCKET), "SocketHandle must hold a SOCKET");
static_assert(kInvalidSocket == INVALID_SOCKET, "kInvalidSocket must be INVALID_SOCKET");

// Set once WSAStartup has succeeded; the library stays started for the life of the process
// (WSACleanup is never called: other code in the host process may be using Winsock).
bool g_socket_library_started = false;

SOCKET as_socket(SocketHandle h) { return static_cast<SOCKET>(h); }

// socket_poll_hide_errors_for_test.
bool g_hide_poll_errors = false;

// The revents WSAPoll gave, less the error and hang-up bits while a test hides them.
SHORT poll_events_seen(SHORT revents) {
  return g_hide_poll_errors ? static_cast<SHORT>(revents & ~(POLLERR | POLLHUP)) : revents;
}

bool make_nonblocking(SOCKET sock) {
  u_long on = 1;
  return ioctlsocket(sock, FIONBIO, &on) == 0;
}

IoResult io_result(int r, int64_t* moved, int* error) {
  if (r != SOCKET_ERROR) {
    *moved = static_cast<int64_t>(r);
    return IoResult::done;
  }
  int e = WSAGetLastError();
  if (e == WSAEINTR) return IoResult::interrupted;
  if (e == WSAEWOULDBLOCK) return IoResult::would_block;
  *error = e;
  return IoResult::failed;
}

}  // namespace

bool socket_library_start() {
  if (g_socket_library_started) return true;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  g_socket_library_started = true;
  return true;
}

int socket_closed_error() { return WSAENOTSOCK; }

SocketHandle socket_open_for(const addrinfo* ai) {
  SOCKET sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (sock == INVALID_SOCKET) return kInvalidSocket;
  // R starts child processes with inheritable handles; a socket inherited by one would keep the
  // connection open after we close it. Best effort: the socket works either way.
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
  if (!make_nonblocking(sock)) {
    closesocket(sock);
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(sock);
}

void socket_set_nodelay(SocketHandle sock) {
  BOOL one = TRUE;
  (void)setsockopt(as_socket(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void socket_close(SocketHandle sock) { closesocket(as_socket(sock)); }

ConnectStart socket_connect_start(SocketHandle sock, const addrinfo* ai, int* error) {
  if (connect(as_socket(sock), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
    return ConnectStart::connected;
  }
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return ConnectStart::in_progress;
  *error = e;
  return ConnectStart::failed;
}

int socket_connect_error(SocketHandle sock) {
  int so_error = 0;
  int so_len = sizeof so_error;
  if (getsockopt(as_socket(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_len) != 0) {
    so_error = WSAGetLastError();
  }
  return so_error;
}

IoResult socket_recv(SocketHandle sock, uint8_t* buf, uint64_t n, int64_t* moved, int* error) {
  return io_result(recv(as_socket(sock), reinterpret_cast<char*>(buf), static_cast<int>(n), 0), moved, error);
}

IoResult socket_send(SocketHandle sock, const uint8_t* bytes, uint64_t n, int64_t* moved, int* error) {
  // Winsock raises no signal on a closed peer; the send fails with WSAECONNRESET or similar.
  return io_result(send(as_socket(sock), reinterpret_cast<const char*>(bytes), static_cast<int>(n), 0),
                   moved, error);
}

PollResult socket_poll(SocketHandle sock, bool for_write, int32_t ms, int* error) {
  WSAPOLLFD pfd{};
  pfd.fd = as_socket(sock);
  // Winsock's POLLIN is exactly these two; POLLPRI is never asked for because WSAPoll refuses it.
  pfd.events = for_write ? POLLWRNORM : (POLLRDNORM | POLLRDBAND);
  int r = WSAPoll(&pfd, 1, ms);
  if (r > 0 && poll_events_seen(pfd.revents) == 0) {
    // Only hidden bits: what the old WSAPoll does, which is to wait the whole time.
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
    return PollResult::timed_out;
  }
  if (r > 0) return PollResult::ready;
  if (r == 0) return PollResult::timed_out;
  int e = WSAGetLastError();
  if (e == WSAEINTR) return PollResult::interrupted;
  *error = e;
  return PollResult::failed;
}

PollResult socket_poll_connect(SocketHandle sock, int32_t ms, int* error) {
  // WSAPoll before Windows 10 2004 reports a failed non-blocking connect neither as writable nor
  // as an error, so a refused connect would wait out its deadline. select has always reported
  // the failure in the exception set, and success in the write set.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(as_socket(sock), &writable);
  FD_SET(as_socket(sock), &failed);
  int32_t wait_ms = ms > 0 ? ms : 0;
  timeval limit;
  limit.tv_sec = wait_ms / 1000;
  limit.tv_usec = (wait_ms % 1000) * 1000;
  // The first argument is ignored by Winsock.
  int r = select(0, nullptr, &writable, &failed, &limit);
  if (r > 0) return PollResult::ready;
  if (r == 0) return PollResult::timed_out;
  int e = WSAGetLastError();
  if (e == WSAEINTR) return PollResult::interrupted;
  *error = e;
  return PollResult::failed;
}

int32_t socket_wait_any(SocketWaitItem* items, uint64_t count, int32_t ms, int* error) {
  constexpr uint64_t kMostSockets = 1024;
  WSAPOLLFD pfds[kMostSockets];
  if (count > kMostSockets) count = kMostSockets;
  // WSAPoll refuses an empty set.
  if (count == 0) {
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
    return 0;
  }
  for (uint64_t i = 0; i < count; ++i) {
    pfds[i].fd = as_socket(items[i].sock);
    pfds[i].events = items[i].for_write ? POLLWRNORM : (POLLRDNORM | POLLRDBAND);
    pfds[i].revents = 0;
  }
  int r = WSAPoll(pfds, static_cast<ULONG>(count), ms);
  if (r < 0) {
    int e = WSAGetLastError();
    if (e == WSAEINTR) return 0;
    *error = e;
    return -1;
  }
  int32_t ready = 0;
  for (uint64_t i = 0; i < count; ++i) {
    items[i].ready = poll_events_seen(pfds[i].revents) != 0 ? 1 : 0;
    ready += items[i].ready;
  }
  return ready;
}

void socket_poll_hide_errors_for_test(bool on) { g_hide_poll_errors = on; }

}  // namespace mv
