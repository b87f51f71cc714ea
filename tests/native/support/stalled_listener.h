// A listener that never completes a further connect, the only way to hold a loopback connect
// open: for tests of connect deadlines and cancellation.
//
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include <cstring>
#include <vector>

#include "support/script_server.h"

namespace mv::test {

// A listener whose accept queue is full and never drained: a further connect stays in progress
// (the kernel drops its SYNs), which is the only way to hold a loopback connect open.
struct StalledListener {
  int fd = -1;
  uint16_t port = 0;
  bool stalled = false;
  std::vector<int> fillers;

  explicit StalledListener(Loopback where) {
    int family = where == Loopback::ipv6 ? AF_INET6 : AF_INET;
    fd = sock_open(family);
    sockaddr_storage ss{};
    socklen_t len = fill_loopback(where, &ss, 0);
    if (family == AF_INET6) {
      int one = 1;
      sock_setopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 0) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return;
    }
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // Connect until one connect no longer completes: the queue is then full.
    for (int i = 0; i < 32 && !stalled; ++i) {
      int c = sock_open(family);
      sock_set_nonblocking(c);
      fillers.push_back(c);
      len = fill_loopback(where, &ss, port);
      if (::connect(c, reinterpret_cast<sockaddr*>(&ss), len) == 0) continue;
      pollfd pfd = poll_entry(c, POLLOUT);
      stalled = ::poll(&pfd, 1, 200) == 0;
    }
  }
  ~StalledListener() {
    for (int c : fillers) sock_close(c);
    if (fd >= 0) sock_close(fd);
  }
  static socklen_t fill_loopback(Loopback where, sockaddr_storage* ss, uint16_t port) {
    std::memset(ss, 0, sizeof *ss);
    if (where == Loopback::ipv6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(ss);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      a6->sin6_port = htons(port);
      return sizeof *a6;
    }
    auto* a4 = reinterpret_cast<sockaddr_in*>(ss);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4->sin_port = htons(port);
    return sizeof *a4;
  }
};

}  // namespace mv::test
