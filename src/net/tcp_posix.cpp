#include "net/tcp_platform.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace mv {

namespace {

bool make_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  if ((flags & O_NONBLOCK) != 0) return true;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// POSIX sockets need no start-up.
bool socket_library_start() { return true; }

int socket_closed_error() { return EBADF; }

SocketHandle socket_open_for(const addrinfo* ai) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return kInvalidSocket;
  if (!make_nonblocking(fd)) {
    close(fd);
    return kInvalidSocket;
  }
  return fd;
}

void socket_set_nodelay(SocketHandle sock) {
  int one = 1;
  (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Never retried on EINTR: Linux releases the descriptor even then, and a retry could close a
// descriptor that another open has just been given.
void socket_close(SocketHandle sock) { close(sock); }

ConnectStart socket_connect_start(SocketHandle sock, const addrinfo* ai, int* error) {
  if (connect(sock, ai->ai_addr, ai->ai_addrlen) == 0) return ConnectStart::connected;
  int e = errno;
  // EINTR leaves the connect running in the background just as EINPROGRESS does; calling
  // connect again on this socket would only report EALREADY.
  if (e == EINPROGRESS || e == EINTR) return ConnectStart::in_progress;
  *error = e;
  return ConnectStart::failed;
}

int socket_connect_error(SocketHandle sock) {
  int so_error = 0;
  socklen_t so_len = sizeof so_error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
  return so_error;
}

namespace {

IoResult io_result(ssize_t r, int64_t* moved, int* error) {
  if (r >= 0) {
    *moved = static_cast<int64_t>(r);
    return IoResult::done;
  }
  int e = errno;
  if (e == EINTR) return IoResult::interrupted;
  if (e == EAGAIN || e == EWOULDBLOCK) return IoResult::would_block;
  *error = e;
  return IoResult::failed;
}

}  // namespace

IoResult socket_recv(SocketHandle sock, uint8_t* buf, uint64_t n, int64_t* moved, int* error) {
  return io_result(recv(sock, buf, static_cast<size_t>(n), 0), moved, error);
}

IoResult socket_send(SocketHandle sock, const uint8_t* bytes, uint64_t n, int64_t* moved, int* error) {
  // MSG_NOSIGNAL: a write to a closed peer must fail with EPIPE, never raise SIGPIPE in the
  // host process, whose signal dispositions are not ours to change.
  return io_result(send(sock, bytes, static_cast<size_t>(n), MSG_NOSIGNAL), moved, error);
}

PollResult socket_poll(SocketHandle sock, bool for_write, int32_t ms, int* error) {
  pollfd pfd{};
  pfd.fd = sock;
  pfd.events = for_write ? POLLOUT : POLLIN;
  int r = poll(&pfd, 1, ms);
  if (r > 0) return PollResult::ready;
  if (r == 0) return PollResult::timed_out;
  int e = errno;
  if (e == EINTR) return PollResult::interrupted;
  *error = e;
  return PollResult::failed;
}

// poll reports a failed connect as writable (with POLLERR), so the connect wait is a write wait.
PollResult socket_poll_connect(SocketHandle sock, int32_t ms, int* error) {
  return socket_poll(sock, true, ms, error);
}

int32_t socket_wait_any(SocketWaitItem* items, uint64_t count, int32_t ms, int* error) {
  // The scheduler waits for at most a few hundred exchanges, so the set lives on the stack.
  constexpr uint64_t kMostSockets = 1024;
  pollfd pfds[kMostSockets];
  if (count > kMostSockets) count = kMostSockets;
  for (uint64_t i = 0; i < count; ++i) {
    pfds[i].fd = items[i].sock;
    pfds[i].events = items[i].for_write ? POLLOUT : POLLIN;
    pfds[i].revents = 0;
  }
  int r = poll(pfds, static_cast<nfds_t>(count), ms);
  if (r < 0) {
    if (errno == EINTR) return 0;
    *error = errno;
    return -1;
  }
  for (uint64_t i = 0; i < count; ++i) items[i].ready = pfds[i].revents != 0 ? 1 : 0;
  return r;
}

}  // namespace mv
