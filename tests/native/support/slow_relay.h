// A loopback relay that passes a client's bytes to an upstream port unchanged and brings the
// upstream's answer back in small pieces with a pause between them, so that every message of a
// protocol above (a TLS record, a handshake flight, an HTTP/2 frame) arrives split across many
// TCP segments, whatever server stands behind it.
//
//   SlowRelay relay(server.port(), 5, 2);  // 5-byte pieces, 2 ms apart
//   ... connect to 127.0.0.1:relay.port() ...
//
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "support/loopback.h"

namespace mv::test {

class SlowRelay : public LoopbackServer {
 public:
  SlowRelay(uint16_t upstream_port, size_t piece_bytes, int delay_ms)
      : upstream_(upstream_port), piece_(piece_bytes == 0 ? 1 : piece_bytes), delay_ms_(delay_ms) {
    start([this] { accept_loop(); }, 8);
  }
  ~SlowRelay() { stop(); }

 private:
  void accept_loop() {
    while (!stop_) {
      int client = accept_within(listen_fd_, false);
      if (client < 0) continue;
      int server = connect_loopback(upstream_);
      if (server < 0) {
        sock_close(client);
        continue;
      }
      // Non-blocking both, so that a read or write of the relay never holds its thread.
      sock_set_nonblocking(client);
      sock_set_nonblocking(server);
      set_nodelay(client);
      set_nodelay(server);
      spawn([this, client, server] { relay(client, server); });
    }
  }

  // Waits for fd to be ready for events; false when the relay is stopping.
  bool ready(int fd, short events) {
    for (;;) {
      if (stop_) return false;
      pollfd p = poll_entry(fd, events);
      if (::poll(&p, 1, 5) > 0) return true;
    }
  }

  bool send_all(int fd, const char* bytes, size_t n) {
    while (n > 0) {
      if (!ready(fd, POLLOUT)) return false;
      ssize_t w = ::send(fd, bytes, n, kSendFlags);
      int e = w < 0 ? sock_errno() : 0;
      if (w < 0 && (sock_would_block(e) || e == EINTR)) continue;
      if (w <= 0) return false;
      bytes += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Both directions on one thread: the client's bytes as they come, the upstream's in pieces.
  // Either side's end is passed on; the relay ends when both have ended.
  void relay(int client, int server) {
    bool client_open = true, server_open = true;
    char buf[65536];
    while (!stop_ && (client_open || server_open)) {
      pollfd p[2] = {poll_entry(client, static_cast<short>(client_open ? POLLIN : 0)),
                     poll_entry(server, static_cast<short>(server_open ? POLLIN : 0))};
      if (::poll(p, 2, 5) <= 0) continue;
      if (client_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t r = ::recv(client, buf, sizeof buf, 0);
        if (r > 0) {
          if (!send_all(server, buf, static_cast<size_t>(r))) break;
        } else if (r == 0 || (!sock_would_block(sock_errno()) && sock_errno() != EINTR)) {
          client_open = false;
          ::shutdown(server, kShutWrite);
        }
      }
      if (server_open && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t r = ::recv(server, buf, sizeof buf, 0);
        if (r > 0) {
          for (size_t at = 0; at < static_cast<size_t>(r); at += piece_) {
            if (!send_all(client, buf + at, std::min(piece_, static_cast<size_t>(r) - at))) {
              server_open = client_open = false;
              break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
          }
        } else if (r == 0 || (!sock_would_block(sock_errno()) && sock_errno() != EINTR)) {
          server_open = false;
          ::shutdown(client, kShutWrite);
        }
      }
    }
    sock_close(client);
    sock_close(server);
  }

  uint16_t upstream_;
  size_t piece_;
  int delay_ms_;
};

// The port a test connects to: upstream itself when piece_bytes is 0, else that of a new relay in
// front of it (1 ms between pieces), which *relay keeps alive.
inline uint16_t slow_port(uint16_t upstream, size_t piece_bytes, std::unique_ptr<SlowRelay>* relay) {
  if (piece_bytes == 0) return upstream;
  *relay = std::make_unique<SlowRelay>(upstream, piece_bytes, 1);
  return (*relay)->port();
}

}  // namespace mv::test
