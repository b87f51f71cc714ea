// A scripted loopback server for tests: it listens on 127.0.0.1 (or ::1) on a port of the
// kernel's choosing, accepts connections on a background thread, plays a script on each
// connection, and records the exact bytes each connection received.
//
//   using mv::test::Script;
//   mv::test::ScriptServer server(Script().read_request().send("HTTP/1.1 200 OK\r\n..."));
//   ... connect to server.host():server.port() ...
//   std::string request = server.received(0);  // waits until connection 0's script has ended
//
// A script is a list of steps run in order; when the steps run out (or at close()), the server
// closes the connection in order. Reads record everything that arrives; bytes that arrive past
// what a read step wanted stay buffered for the next read step (pipelined requests work). Every
// step gives up when the server is being destroyed, so a test never hangs in the destructor.
//
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace mv::test {

class Script {
 public:
  // Sends bytes in one piece.
  Script& send(std::string bytes) { return add({Op::send, std::move(bytes), 0, 0}); }
  // Sends bytes in pieces of piece_bytes with delay_ms between pieces (a slow server).
  Script& send_slowly(std::string bytes, size_t piece_bytes, int delay_ms) {
    return add({Op::send, std::move(bytes), piece_bytes == 0 ? 1 : piece_bytes, delay_ms});
  }
  // Does nothing for ms milliseconds (the connection stays open and nothing is read).
  Script& pause(int ms) { return add({Op::pause, {}, 0, ms}); }
  // Reads one HTTP/1.1 request: the head up to its blank line, then Content-Length body bytes,
  // or a chunked body up to and including its last chunk and trailer section.
  Script& read_request() { return add({Op::read_request, {}, 0, 0}); }
  // Reads exactly n bytes (fewer when the client closes first).
  Script& read_bytes(size_t n) { return add({Op::read_bytes, {}, n, 0}); }
  // Holds the connection open, recording what arrives, until the client closes it.
  Script& read_until_close() { return add({Op::read_until_close, {}, 0, 0}); }
  // Closes the connection in order now; later steps are not played.
  Script& close() { return add({Op::close, {}, 0, 0}); }
  // Closes abortively (the client sees a reset); later steps are not played.
  Script& reset() { return add({Op::reset, {}, 0, 0}); }

 private:
  friend class ScriptServer;
  enum class Op { send, pause, read_request, read_bytes, read_until_close, close, reset };
  struct Step {
    Op op;
    std::string bytes;
    size_t n;
    int ms;
  };
  Script& add(Step step) {
    steps_.push_back(std::move(step));
    return *this;
  }
  std::vector<Step> steps_;
};

enum class Loopback { ipv4, ipv6 };

class ScriptServer : public LoopbackServer {
 public:
  // Connection i plays scripts[i], or the last script once i passes the end (an empty list plays
  // an empty script: accept, then close). port 0 lets the kernel choose.
  explicit ScriptServer(std::vector<Script> scripts, Loopback where = Loopback::ipv4,
                        uint16_t port = 0)
      : scripts_(std::move(scripts)), where_(where) {
    start([this] { accept_loop(); }, 64, where == Loopback::ipv6 ? AF_INET6 : AF_INET, port);
  }
  explicit ScriptServer(Script script, Loopback where = Loopback::ipv4, uint16_t port = 0)
      : ScriptServer(std::vector<Script>{std::move(script)}, where, port) {}
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // Stops accepting, ends every script at its next step boundary (or within a few ms inside a
  // step), closes every connection and joins the threads.
  ~ScriptServer() { stop(); }

  // False when the listener could not be set up (then port() is 0).
  bool ok() const { return listen_fd_ >= 0; }
  // The literal address the server listens on: "127.0.0.1" or "::1".
  const char* host() const { return where_ == Loopback::ipv6 ? "::1" : "127.0.0.1"; }
  // Connections accepted so far.
  int accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(conns_.size());
  }
  // Waits until connection i has been accepted and its script has ended (the connection is then
  // closed); false when that did not happen within timeout_ms.
  bool wait_done(size_t i, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return i < conns_.size() && conns_[i]->done; });
  }
  // The exact bytes connection i received, once its script has ended; "" when it did not end
  // within timeout_ms.
  std::string received(size_t i, int timeout_ms = 5000) {
    if (!wait_done(i, timeout_ms)) return std::string();
    std::lock_guard<std::mutex> lock(mu_);
    return conns_[i]->received;
  }

 private:
  struct Conn {
    std::string received;  // everything read, in order
    bool done = false;
  };

  void accept_loop() {
    while (!stop_) {
      int fd = accept_within(listen_fd_, true);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      size_t index = conns_.size();
      conns_.push_back(std::make_unique<Conn>());
      Script script = scripts_.empty() ? Script() : scripts_[std::min(index, scripts_.size() - 1)];
      spawn([this, fd, index, script] { play(fd, index, script); });
    }
  }

  void record(size_t index, const char* bytes, size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    conns_[index]->received.append(bytes, n);
  }

  // Waits up to ms for fd to become ready; false when the server is stopping.
  bool wait_ready(int fd, short events, int ms) {
    pollfd pfd = poll_entry(fd, events);
    return !stop_ && ::poll(&pfd, 1, ms) > 0;
  }

  // Reads what is available into pending (and the record); false once the client has closed, an
  // error happened or the server is stopping.
  bool fill(int fd, size_t index, std::string* pending) {
    while (!stop_) {
      if (!wait_ready(fd, POLLIN, 10)) continue;
      char buf[16384];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        record(index, buf, static_cast<size_t>(r));
        pending->append(buf, static_cast<size_t>(r));
        return true;
      }
      if (r == 0) return false;
      int e = sock_errno();
      if (e != EINTR && !sock_would_block(e)) return false;
    }
    return false;
  }

  bool send_all(int fd, const char* bytes, size_t n) {
    size_t sent = 0;
    while (sent < n && !stop_) {
      ssize_t r = ::send(fd, bytes + sent, n - sent, kSendFlags);
      int e = r < 0 ? sock_errno() : 0;
      if (r > 0) {
        sent += static_cast<size_t>(r);
      } else if (r < 0 && (sock_would_block(e) || e == EINTR)) {
        wait_ready(fd, POLLOUT, 10);
      } else {
        return false;
      }
    }
    return sent == n;
  }

  void pause_ms(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // The length of one complete request at the start of pending, or 0 while it is incomplete.
  static size_t request_length(const std::string& pending) {
    // The head ends at the first empty line (CRLF or bare LF); the search stops there, so a large
    // body that arrives piece by piece is not searched again at every piece.
    size_t head_end = std::string::npos;
    size_t sep = 0;
    for (size_t eol = pending.find('\n'); eol != std::string::npos;
         eol = pending.find('\n', eol + 1)) {
      if (eol + 1 < pending.size() && pending[eol + 1] == '\n') {
        head_end = eol;
        sep = 2;
        break;
      }
      if (eol > 0 && pending[eol - 1] == '\r' && eol + 2 < pending.size() &&
          pending[eol + 1] == '\r' && pending[eol + 2] == '\n') {
        head_end = eol - 1;
        sep = 4;
        break;
      }
    }
    if (head_end == std::string::npos) return 0;
    std::string head = lower(pending.substr(0, head_end));
    size_t body_start = head_end + sep;
    if (head.find("\ntransfer-encoding:") != std::string::npos &&
        head.find("chunked") != std::string::npos) {
      size_t pos = body_start;
      for (;;) {
        size_t eol = pending.find('\n', pos);
        if (eol == std::string::npos) return 0;
        size_t size = std::strtoul(pending.c_str() + pos, nullptr, 16);
        pos = eol + 1;
        if (size == 0) break;
        pos += size;
        eol = pending.find('\n', pos);
        if (eol == std::string::npos) return 0;
        pos = eol + 1;
      }
      // Trailer fields, then the empty line that ends the message.
      for (;;) {
        size_t eol = pending.find('\n', pos);
        if (eol == std::string::npos) return 0;
        bool empty = eol == pos || (eol == pos + 1 && pending[pos] == '\r');
        pos = eol + 1;
        if (empty) return pos;
      }
    }
    size_t length = 0;
    size_t at = head.find("\ncontent-length:");
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    return pending.size() >= body_start + length ? body_start + length : 0;
  }

  void play(int fd, size_t index, const Script& script) {
    std::string pending;
    bool abortive = false;
    for (const Script::Step& step : script.steps_) {
      if (stop_) break;
      bool end = false;
      switch (step.op) {
        case Script::Op::send:
          if (step.n == 0) {
            send_all(fd, step.bytes.data(), step.bytes.size());
          } else {
            for (size_t at = 0; at < step.bytes.size() && !stop_; at += step.n) {
              if (at > 0) pause_ms(step.ms);
              send_all(fd, step.bytes.data() + at, std::min(step.n, step.bytes.size() - at));
            }
          }
          break;
        case Script::Op::pause:
          pause_ms(step.ms);
          break;
        case Script::Op::read_request: {
          size_t n = 0;
          while ((n = request_length(pending)) == 0 && fill(fd, index, &pending)) {
          }
          pending.erase(0, n == 0 ? pending.size() : n);
          break;
        }
        case Script::Op::read_bytes:
          while (pending.size() < step.n && fill(fd, index, &pending)) {
          }
          pending.erase(0, std::min(step.n, pending.size()));
          break;
        case Script::Op::read_until_close:
          while (fill(fd, index, &pending)) {
          }
          pending.clear();
          break;
        case Script::Op::close:
          end = true;
          break;
        case Script::Op::reset:
          abortive = true;
          end = true;
          break;
      }
      if (end) break;
    }
    if (abortive) {
      linger lg{1, 0};
      sock_setopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else {
      // Unread bytes at close make the kernel send a reset instead of an orderly close, which
      // would hide a response the client has not read yet; take what has already arrived.
      char buf[16384];
      ssize_t r;
      while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0) record(index, buf, static_cast<size_t>(r));
    }
    sock_close(fd);
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns_[index]->done = true;
    }
    cv_.notify_all();
  }

  std::vector<Script> scripts_;
  Loopback where_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> conns_;  // guarded by mu_
};

}  // namespace mv::test
