// A TLS front for the sweep's loopback servers: it accepts connections on 127.0.0.1, optionally
// answers an HTTP CONNECT first (a proxy that tunnels to itself), runs the TLS handshake with the
// test certificate "good" and the one ALPN protocol it is given, and then relays the plaintext to
// a backend on 127.0.0.1 (a ScriptServer for HTTP/1.1, an H2TestServer for "h2"). Every
// connection gets its own backend connection, so the backend's scripts and recordings work as
// they do without TLS.
//
// The client may give up at any point (before the CONNECT head is complete, mid-handshake,
// mid-response): every wait is a short poll slice that also checks for the server's end, so no
// run and no destructor hangs.
//
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/test_certs.h"

namespace mv::test {

// Waits until the H2TestServer on port has served every connection made before this call. That
// server serves its connections one after another, and a sweep opens them far faster than it
// closes them: without a pause the listen queue overflows and a connect waits a whole SYN
// retransmission (1 s). A connection made now is served only after all earlier ones, and the
// server's first act on it is to send its SETTINGS frame, so the first byte read marks the end.
inline bool drain_serial_server(uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  timeval wait = {3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte = 0;
  bool served = ::recv(fd, &byte, 1, 0) == 1;
  ::close(fd);
  return served;
}

class TlsFront : public LoopbackServer {
 public:
  // alpn: "h2" or "http/1.1", the protocol selected when the client offers it (none otherwise).
  // connect_proxy: expect "CONNECT ..." and answer 200 before the handshake.
  TlsFront(uint16_t backend_port, std::string alpn, bool connect_proxy)
      : backend_port_(backend_port), connect_proxy_(connect_proxy) {
    alpn_wire_.push_back(static_cast<char>(alpn.size()));
    alpn_wire_ += alpn;
    const TestCerts& certs = test_certs();
    if (!certs.ok) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr) return;
    SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_file(ctx_, certs.leaf("good").cert.c_str(), SSL_FILETYPE_PEM) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.leaf("good").key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    SSL_CTX_set_alpn_select_cb(ctx_, select_alpn, this);
    start([this] { accept_loop(); });
  }
  ~TlsFront() {
    stop();
    SSL_CTX_free(ctx_);
  }

  // port() is 0 when the certificates, the context or the listener could not be set up.
  // The CONNECT heads received, in order.
  std::vector<std::string> connect_heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return connect_heads_;
  }

 private:
  static int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen,
                         const unsigned char* in, unsigned int inlen, void* arg) {
    auto* self = static_cast<TlsFront*>(arg);
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(
            &chosen, outlen, reinterpret_cast<const unsigned char*>(self->alpn_wire_.data()),
            static_cast<unsigned>(self->alpn_wire_.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  void accept_loop() {
    while (!stop_) {
      int fd = accept_within(listen_fd_, true);
      if (fd < 0) continue;
      spawn([this, fd] { serve(fd); });
    }
  }

  // Waits one slice for fd; false when the server is stopping or the overall wait ran out.
  bool wait(int fd, short events, std::chrono::steady_clock::time_point until) {
    if (stop_ || std::chrono::steady_clock::now() > until) return false;
    pollfd pfd = poll_entry(fd, events);
    ::poll(&pfd, 1, 10);
    return !stop_;
  }

  bool read_connect_head(int fd) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char buf[4096];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        head.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
      if (!wait(fd, POLLIN, until)) return false;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      connect_heads_.push_back(head);
    }
    static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    return ::send(fd, kEstablished, sizeof kEstablished - 1, MSG_NOSIGNAL) ==
           static_cast<ssize_t>(sizeof kEstablished - 1);
  }

  // Drives an SSL call that may want to wait; false when it failed or the wait ran out.
  template <typename Call>
  bool drive(SSL* ssl, int fd, Call call, int* result) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      ERR_clear_error();
      int r = call();
      if (r > 0) {
        *result = r;
        return true;
      }
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ) {
        if (!wait(fd, POLLIN, until)) return false;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        if (!wait(fd, POLLOUT, until)) return false;
      } else {
        return false;
      }
    }
  }

  bool send_plain(int fd, const char* p, size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w > 0) {
        p += w;
        n -= static_cast<size_t>(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!wait(fd, POLLOUT, until)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  int connect_backend() {
    int fd = connect_loopback(backend_port_);
    if (fd < 0) return -1;
    set_nodelay(fd);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
  }

  // Copies plaintext both ways until either side ends.
  void relay(SSL* ssl, int cfd, int bfd) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{cfd, POLLIN, 0}, {bfd, POLLIN, 0}};
      if (SSL_pending(ssl) == 0) ::poll(p, 2, 10);
      for (;;) {
        ERR_clear_error();
        int r = SSL_read(ssl, buf, sizeof buf);
        if (r > 0) {
          if (!send_plain(bfd, buf, static_cast<size_t>(r))) return;
          continue;
        }
        if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return;
        break;
      }
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t r = ::recv(bfd, buf, sizeof buf, 0);
        if (r == 0) return;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
        if (r > 0) {
          int written = 0;
          if (!drive(
                  ssl, cfd, [&] { return SSL_write(ssl, buf, static_cast<int>(r)); }, &written)) {
            return;
          }
        }
      }
    }
  }

  void serve(int cfd) {
    block_sigpipe_in_this_thread();
    set_nodelay(cfd);
    if (!connect_proxy_ || read_connect_head(cfd)) {
      SSL* ssl = SSL_new(ctx_);
      if (ssl != nullptr) {
        SSL_set_fd(ssl, cfd);
        int done = 0;
        if (drive(
                ssl, cfd, [&] { return SSL_accept(ssl); }, &done)) {
          int bfd = connect_backend();
          if (bfd >= 0) {
            relay(ssl, cfd, bfd);
            ::close(bfd);
          }
          ERR_clear_error();
          SSL_shutdown(ssl);  // close_notify, best effort: the client may be gone
        }
        SSL_free(ssl);
      }
    }
    ERR_clear_error();
    ::close(cfd);
  }

  uint16_t backend_port_;
  bool connect_proxy_;
  std::string alpn_wire_;
  SSL_CTX* ctx_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> connect_heads_;  // guarded by mu_
};

}  // namespace mv::test
