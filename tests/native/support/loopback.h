// Loopback plumbing the test servers share: a listener on a port of the kernel's choosing, the
// accept slice of a serving loop, the socket options they set, and LoopbackServer, the lifecycle
// of a server that runs on threads of its own.
//
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include "support/socket_shim.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace mv::test {

// A listening socket on 127.0.0.1 (AF_INET) or ::1 (AF_INET6), on port or, with 0, one the kernel
// chooses (written to out_port); -1 when it could not be set up.
inline int listen_loopback(uint16_t* out_port, int backlog = 64, int family = AF_INET,
                           uint16_t port = 0) {
  int fd = sock_open(family);
  if (fd < 0) return -1;
  int one = 1;
#ifndef _WIN32
  // (On Winsock SO_REUSEADDR would let a second listener take the port.)
  sock_setopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    // ::1 only: a dual-stack socket would also answer on 127.0.0.1 and hide a wrong family.
    sock_setopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    a6->sin6_port = htons(port);
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4->sin_port = htons(port);
    len = sizeof *a4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    sock_close(fd);
    return -1;
  }
  *out_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// A connection to 127.0.0.1:port, or -1.
inline int connect_loopback(uint16_t port) {
  int fd = sock_open(AF_INET);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    sock_close(fd);
    return -1;
  }
  return fd;
}

// One slice of a serving loop: waits up to wait_ms for a connection and accepts it (non-blocking
// when asked); -1 when none came, so the loop can look at its stop flag again.
inline int accept_within(int listen_fd, bool nonblocking, int wait_ms = 10) {
  pollfd p = poll_entry(listen_fd, POLLIN);
  if (::poll(&p, 1, wait_ms) <= 0) return -1;
  return sock_accept(listen_fd, nonblocking);
}

// Small writes (frames, acknowledgements, the last of a response) must not wait for Nagle's
// algorithm.
inline void set_nodelay(int fd) {
  int one = 1;
  sock_setopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Blocking reads and writes on fd give up after seconds, so a client that went quiet cannot hold
// a serving thread (and the destructor joining it) forever.
inline void set_io_timeouts(int fd, int seconds) { sock_set_io_timeouts(fd, seconds); }

// OpenSSL writes with write(2): a client that has gone must give the calling thread EPIPE, not
// the test process a SIGPIPE. Blocked per thread, so the library's own writes stay checked.
inline void block_sigpipe_in_this_thread() {
#ifndef _WIN32
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
#endif
}

// The lifecycle of a loopback server: start() listens and runs the serving loop on a thread,
// spawn() adds a thread per connection, stop() sets stop_, joins every thread and closes the
// listener. Every wait of a server checks stop_ within a few ms, so stop() never hangs.
//
// The threads run the derived server's members, so its destructor must call stop() first, before
// any of those members are gone; the base destructor only covers a server that never started.
class LoopbackServer {
 public:
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // 0 when the listener could not be set up.
  uint16_t port() const { return port_; }

 protected:
  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }

  // False when the listener could not be set up; then no thread runs.
  bool start(std::function<void()> serve, int backlog = 64, int family = AF_INET,
             uint16_t port = 0) {
    listen_fd_ = listen_loopback(&port_, backlog, family, port);
    if (listen_fd_ < 0) return false;
    thread_ = std::thread(std::move(serve));
    return true;
  }

  void spawn(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(workers_mu_);
    workers_.emplace_back(std::move(work));
  }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    // The serving thread is gone, so nothing spawns any more.
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(workers_mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    if (listen_fd_ >= 0) sock_close(listen_fd_);
    listen_fd_ = -1;
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};

 private:
  std::thread thread_;
  std::mutex workers_mu_;
  std::vector<std::thread> workers_;  // guarded by workers_mu_
};

}  // namespace mv::test
