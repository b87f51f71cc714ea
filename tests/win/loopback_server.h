// A Winsock server on 127.0.0.1 for the Windows tests: it accepts every connection on a thread
// and hands each one to the test's handler, which runs on that thread and owns the socket
// until it returns.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace mv::test {

// Starts Winsock for the test's own sockets (the library starts it separately for its own).
inline void start_winsock() {
  static bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

class LoopbackServer {
 public:
  using Handler = std::function<void(SOCKET)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    start_winsock();
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 16);
    thread_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    closesocket(listener_);
    thread_.join();
    for (std::thread& t : handlers_) t.join();
  }

  uint16_t port() const { return port_; }
  bool stopping() const { return stopping_; }

 private:
  void accept_loop() {
    for (;;) {
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;  // the listener was closed
      handlers_.emplace_back([this, c] {
        handler_(c);
        closesocket(c);
      });
    }
  }

  Handler handler_;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> handlers_;
};

// A port on 127.0.0.1 that nothing listens on: bound (so no one else is handed it for the
// moment) but never listening, which makes a connect to it refused.
class RefusingPort {
 public:
  RefusingPort() {
    start_winsock();
    sock_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { closesocket(sock_); }
  uint16_t port() const { return port_; }

 private:
  SOCKET sock_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

// Waits (bounded) until the handler's stop condition holds; handlers that hold a connection
// open poll this rather than block forever.
inline void hold_until(const std::atomic<bool>& flag, int limit_ms) {
  for (int waited = 0; !flag && waited < limit_ms; waited += 10) Sleep(10);
}

}  // namespace mv::test
