// A loopback HTTPS server for session resumption: each connection runs the handshake, reads one
// request head, answers "200 ok" with Connection: close and closes, and records whether OpenSSL
// resumed a session on it. How it issues sessions is its mode: TLS 1.3 tickets, TLS 1.2 tickets,
// TLS 1.2 session IDs (its own cache, no tickets), or none at all (no tickets, no cache). Every
// server has its own ticket keys, so a ticket of one is refused by another.
//
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/test_certs.h"
#include "support/tls_server_loop.h"

namespace mv::test {

enum class IssueMode { tls13_tickets, tls12_tickets, tls12_session_ids, none };

class ResumeServer : public LoopbackServer {
 public:
  explicit ResumeServer(IssueMode mode, const std::string& leaf = "good") {
    ctx_ = SSL_CTX_new(TLS_server_method());
    bool tls13 = mode == IssueMode::tls13_tickets || mode == IssueMode::none;
    int version = tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    const TestLeaf& l = test_certs().leaf(leaf);
    SSL_CTX_use_certificate_chain_file(ctx_, l.cert.c_str());
    if (!l.chain.empty()) {
      // The leaf file holds the leaf alone: the intermediate goes out after it.
      BIO* bio = BIO_new_file(l.chain.c_str(), "r");
      X509* inter = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
      BIO_free(bio);
      if (inter != nullptr) SSL_CTX_add_extra_chain_cert(ctx_, inter);
    }
    SSL_CTX_use_PrivateKey_file(ctx_, l.key.c_str(), SSL_FILETYPE_PEM);
    static const unsigned char kContext[] = "morvel-resume-test";
    SSL_CTX_set_session_id_context(ctx_, kContext, sizeof kContext - 1);
    switch (mode) {
      case IssueMode::tls13_tickets:
      case IssueMode::tls12_tickets:
        break;
      case IssueMode::tls12_session_ids:
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_SERVER);
        break;
      case IssueMode::none:
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(ctx_, 0);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        break;
    }
    // ALPN: take the client's first offer, so that offers that differ still connect.
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
           unsigned int in_len, void*) {
          if (in_len < 2 || in[0] + 1u > in_len) return SSL_TLSEXT_ERR_NOACK;
          // Never h2: the response below is HTTP/1.1.
          for (unsigned int at = 0; at + 1 <= in_len && at + 1 + in[at] <= in_len;
               at += 1 + in[at]) {
            if (in[at] == 8 && std::string(reinterpret_cast<const char*>(in + at + 1), 8) ==
                                   "http/1.1") {
              *out = in + at + 1;
              *out_len = in[at];
              return SSL_TLSEXT_ERR_OK;
            }
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
    start([this] { serve(); });
  }
  ~ResumeServer() {
    stop();
    SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + "/";
  }
  // For each connection so far, whether it resumed a session. A client may be done before the
  // server has looked at its connection, so this waits up to 2 s for at least `at_least` of them.
  std::vector<bool> resumed(size_t at_least = 0) const {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (resumed_.size() >= at_least) return resumed_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(mu_);
    return resumed_;
  }

 private:
  void serve() {
    serve_tls_connections(listen_fd_, ctx_, stop_, [this](SSL* ssl, int, bool handshaken) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        resumed_.push_back(handshaken && SSL_session_reused(ssl) == 1);
      }
      if (!handshaken) return true;
      tls_read_head(ssl);
      static const char kResponse[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      if (SSL_write(ssl, kResponse, sizeof kResponse - 1) > 0) SSL_shutdown(ssl);
      return true;
    });
  }
  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mu_;
  std::vector<bool> resumed_;  // guarded by mu_
};

}  // namespace mv::test
