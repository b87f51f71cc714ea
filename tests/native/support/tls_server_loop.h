// The accept loop the tests' OpenSSL servers on a thread share (OpenSSL: not in the Windows
// build), and the request-head read they answer after.
//
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <string>

#include "support/loopback.h"

namespace mv::test {

// Until stop: accepts each connection on listen_fd, runs the TLS handshake on ctx and calls
// body(ssl, fd, whether the handshake succeeded). The SSL is freed and the socket closed
// afterwards unless body returns false: it has closed (or reset) the socket itself.
inline void serve_tls_connections(int listen_fd, SSL_CTX* ctx, const std::atomic<bool>& stop,
                                  const std::function<bool(SSL*, int, bool)>& body) {
  block_sigpipe_in_this_thread();
  while (!stop) {
    int fd = accept_within(listen_fd, false);
    if (fd < 0) continue;
    set_io_timeouts(fd, 5);
    set_nodelay(fd);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool owns_fd = body(ssl, fd, SSL_accept(ssl) == 1);
    SSL_free(ssl);
    if (owns_fd) sock_close(fd);
  }
}

// Reads through the end of a request head (the requests of these tests carry no body).
inline bool tls_read_head(SSL* ssl) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    int r = SSL_read(ssl, buf, sizeof buf);
    if (r <= 0) return false;
    got.append(buf, static_cast<size_t>(r));
  }
  return true;
}

}  // namespace mv::test
