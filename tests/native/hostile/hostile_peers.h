// Hostile peers and the harness around them: every case runs one request through the whole
// request path (perform_request with a connection pool, as the host binding uses it), and checks
// that the request ends in the expected failure, within its deadline plus one wait slice (checked
// with generous slack), and that nothing stays allocated once the response and the pool are gone.
//
// Peers besides ScriptServer (support/script_server.h):
//   TlsPeer      a TLS server on a thread that runs a scripted body after the handshake
//   RawH2Server  an HTTP/2 "server" that speaks raw frames: it swallows whatever the client sends
//                and, once the request's HEADERS arrived, plays a prologue and then repeats a
//                block of frames until it is stopped (floods, forged frame sequences)
//
// MORVEL_HOSTILE_TABLE=1 prints one line per case (code, phase, message, elapsed ms and deadline).
// MORVEL_HOSTILE_LONG=1 runs the deadline cases with a 3 s deadline instead of a short one.
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <openssl/ssl.h>
#endif
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "engine/perform.h"
#include "engine/records.h"
#include "h2/h2_test_server.h"
#include "http/body_sink.h"
#include "pool/pool.h"
#include "support/alloc_check.h"
#include "support/loopback.h"
#include "support/test_bytes.h"
#include "support/test_certs.h"
#ifndef _WIN32
#include "support/tls_server_loop.h"
#endif

namespace mv::test {

// Room for one overshooting wait slice (100 ms) plus a busy machine.
constexpr int64_t kHostileSlackMs = 1000;

inline bool hostile_long_runs() {
  const char* v = std::getenv("MORVEL_HOSTILE_LONG");
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

// The deadline of the cases that must run into it.
inline int32_t hostile_deadline_ms() { return hostile_long_runs() ? 3000 : 300; }

// What one hostile request came back with, copied out of the library's records.
struct HostileOutcome {
  ErrorCode rc = mv_ok;
  ErrorInfo err{};
  int64_t elapsed_ms = 0;
  int32_t timeout_ms = 0;
  int32_t status = 0;
  int32_t redirects = 0;
  int32_t connect_ms = -1;
  std::string body;
  uint64_t pool_idle = 0;  // connections the pool kept after the request
};

// One acceptable ending: code, phase and the message (exact, or its beginning with prefix).
struct Ending {
  ErrorCode code;
  Phase phase;
  std::string message;
  bool prefix = false;
};

inline Ending exactly(ErrorCode code, Phase phase, std::string message) {
  return Ending{code, phase, std::move(message), false};
}
inline Ending starting(ErrorCode code, Phase phase, std::string message) {
  return Ending{code, phase, std::move(message), true};
}
// Every hostile case runs under a total deadline, far shorter than the idle limit: a peer that
// drips bytes must be stopped by the total deadline.
inline Ending timed_out() { return starting(mv_timeout_error, Phase::read, "the total deadline of "); }
// The deadline passed with the request written, while the response head was awaited.
inline Ending timed_out_waiting() {
  return starting(mv_timeout_error, Phase::ttfb, "the total deadline of ");
}

inline bool ending_matches(const Ending& e, const HostileOutcome& o) {
  if (o.rc != e.code || o.err.code != e.code || o.err.phase != e.phase) return false;
  std::string m = o.err.message;
  return e.prefix ? m.rfind(e.message, 0) == 0 : m == e.message;
}

inline std::string describe(const HostileOutcome& o) {
  char line[512];
  std::snprintf(line, sizeof line, "%s, phase %s, \"%s\", %lld ms (deadline %d ms)",
                error_code_name(static_cast<uint32_t>(o.rc)),
                error_phase_name(static_cast<uint32_t>(o.err.phase)), o.err.message,
                static_cast<long long>(o.elapsed_ms), o.timeout_ms);
  return line;
}

inline void hostile_report(const std::string& name, const HostileOutcome& o) {
  const char* v = std::getenv("MORVEL_HOSTILE_TABLE");
  if (v == nullptr || v[0] == '\0' || v[0] == '0') return;
  std::printf("[hostile] %-58s | %s\n", name.c_str(), describe(o).c_str());
  std::fflush(stdout);
}

// Checks one case: one of the endings, within the deadline plus slack, a deadline ending not
// before the deadline, no connection kept by the pool.
inline void expect_ending(const std::string& name, const HostileOutcome& o,
                          const std::vector<Ending>& endings) {
  hostile_report(name, o);
  bool any = false;
  for (const Ending& e : endings) any = any || ending_matches(e, o);
  EXPECT_TRUE(any) << name << ": " << describe(o);
  EXPECT_LE(o.elapsed_ms, o.timeout_ms + kHostileSlackMs) << name << ": " << describe(o);
  if (o.rc == mv_timeout_error) {
    EXPECT_GE(o.elapsed_ms, o.timeout_ms - 20) << name << ": " << describe(o);
  }
  EXPECT_EQ(o.pool_idle, 0u) << name << ": a failed connection went back to the pool";
}

// Runs one request with a fresh pool; tweak adjusts the options (timeout, limits, TLS, HTTP/2).
// The pool is destroyed before returning, so a LiveBlocks scope around the call sees every block.
inline HostileOutcome perform_hostile(const std::string& url, int32_t timeout_ms,
                                      const std::function<void(RequestOptions*)>& tweak = {},
                                      const char* method = nullptr) {
  HostileOutcome o;
  o.timeout_ms = timeout_ms;
  ConnectionPool* pool = pool_create(nullptr);
  if (pool == nullptr) {
    o.rc = mv_memory_error;
    error_set(&o.err, mv_memory_error, Phase::none, "out of memory");
    return o;
  }
  RequestOptions opts;
  request_options_init(&opts);
  opts.timeout_ms = timeout_ms;
  opts.pool = pool;
  if (tweak) tweak(&opts);
  Request req{};
  req.method = method;
  Response resp{};
  error_clear(&o.err);
  uint64_t t0 = monotonic_ms();
  o.rc = perform_request(&resp, url.c_str(), &req, &opts, &o.err);
  o.elapsed_ms = static_cast<int64_t>(monotonic_ms() - t0);
  o.status = resp.status;
  o.connect_ms = resp.timings.connect_us < 0 ? -1 : static_cast<int32_t>(resp.timings.connect_us / 1000);
  o.redirects = resp.redirects;
  if (resp.body.length > 0) {
    o.body.assign(reinterpret_cast<const char*>(resp.body.data), resp.body.length);
  }
  response_free(&resp);
  PoolStats stats{};
  pool_get_stats(pool, &stats);
  o.pool_idle = stats.idle;
  pool_destroy(pool);
  return o;
}

// Options for https to the TLS peers: the test CA is the only trust anchor.
inline std::function<void(RequestOptions*)> trusting_test_ca(
    std::function<void(RequestOptions*)> more = {}) {
  return [more](RequestOptions* o) {
    o->ca_file = test_certs().ca_file.c_str();
    if (more) more(o);
  };
}

// Closes a socket abortively: the peer sees a reset (RST), not an orderly end.
inline void reset_socket(int fd) {
  linger lg{1, 0};
  sock_setopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sock_close(fd);
}

// Sleeps up to ms in small steps; false once stop is set.
inline bool pause_unless(const std::atomic<bool>& stop, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !stop;
}

// Writes all of bytes without ever blocking past wait_ms, so a server stops in time even while the
// client reads nothing; while_waiting runs after each wait for room (false ends the write). False
// when the client went, while_waiting said so or stop was set first.
inline bool send_unless_stopped(const std::atomic<bool>& stop, int fd, const std::string& bytes,
                                int wait_ms, const std::function<bool()>& while_waiting = {}) {
  size_t sent = 0;
  while (sent < bytes.size() && !stop) {
    long w = sock_send_nowait(fd, bytes.data() + sent, bytes.size() - sent);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    int e = w < 0 ? sock_errno() : 0;
    if (w < 0 && (sock_would_block(e) || e == EINTR)) {
      pollfd p = poll_entry(fd, POLLOUT);
      ::poll(&p, 1, wait_ms);
      if (while_waiting && !while_waiting()) return false;
      continue;
    }
    return false;
  }
  return sent == bytes.size();
}

#ifndef _WIN32
// ---------------------------------------------------------------------------------------------
// A TLS server on a thread (the "good" test leaf), on OpenSSL (which the Windows build lacks). Each accepted connection runs the handshake
// and then body(ssl, fd, stop); the server frees the SSL and closes the socket afterwards unless
// body returns false, which means it has already closed (or reset) the socket itself.
class TlsPeer : public LoopbackServer {
 public:
  using Body = std::function<bool(SSL*, int, const std::atomic<bool>&)>;
  explicit TlsPeer(Body body, int version = TLS1_3_VERSION) : body_(std::move(body)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    SSL_CTX_use_certificate_file(ctx_, test_certs().leaf("good").cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, test_certs().leaf("good").key.c_str(), SSL_FILETYPE_PEM);
    start([this] { serve(); });
  }
  ~TlsPeer() {
    stop();
    SSL_CTX_free(ctx_);
  }
  std::string url(const std::string& path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Reads through the end of a request head (requests of these tests carry no body).
  static bool read_head(SSL* ssl) { return tls_read_head(ssl); }
  static bool write(SSL* ssl, const std::string& bytes) {
    return bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
  }
  // Writes bytes to the socket as they are, past the TLS layer (forged records).
  static bool write_raw(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), kSendFlags) == static_cast<ssize_t>(bytes.size());
  }

 private:
  void serve() {
    serve_tls_connections(listen_fd_, ctx_, stop_, [this](SSL* ssl, int fd, bool handshaken) {
      return handshaken ? body_(ssl, fd, stop_) : true;
    });
  }
  Body body_;
  SSL_CTX* ctx_ = nullptr;
};
#endif  // _WIN32

// ---------------------------------------------------------------------------------------------
// HTTP/2 frames written by hand (RFC 9113 section 4.1 and 6) with h2_frame.
constexpr uint8_t kFrameData = 0x0;
constexpr uint8_t kFrameHeaders = 0x1;
constexpr uint8_t kFrameSettings = 0x4;
constexpr uint8_t kFramePushPromise = 0x5;
constexpr uint8_t kFramePing = 0x6;
constexpr uint8_t kFrameWindowUpdate = 0x8;
constexpr uint8_t kFrameContinuation = 0x9;
constexpr uint8_t kFlagAck = 0x1;
constexpr uint8_t kFlagEndStream = 0x1;
constexpr uint8_t kFlagEndHeaders = 0x4;

inline std::string be32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  return s;
}

// An HPACK literal field without indexing and with a literal name (RFC 7541 section 6.2.2);
// name and value shorter than 127 bytes, or the value given with a multi-byte length.
inline std::string hpack_literal(const std::string& name, const std::string& value) {
  auto length = [](uint64_t n) {
    std::string s;
    if (n < 127) {
      s.push_back(static_cast<char>(n));
      return s;
    }
    s.push_back(static_cast<char>(127));
    n -= 127;
    while (n >= 128) {
      s.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    s.push_back(static_cast<char>(n));
    return s;
  };
  return std::string(1, '\0') + length(name.size()) + name + length(value.size()) + value;
}

// ":status: 200" from the static table (RFC 7541 appendix A, index 8).
inline std::string hpack_status_200() { return std::string(1, static_cast<char>(0x88)); }

class RawH2Server : public LoopbackServer {
 public:
  // prologue goes out once the request's HEADERS arrived (after a SETTINGS frame of the server's
  // and the acknowledgement of the client's); then block goes out every pause_ms until the server
  // is stopped (an empty block: nothing more).
  RawH2Server(std::string prologue, std::string block, int pause_ms)
      : prologue_(std::move(prologue)), block_(std::move(block)), pause_ms_(pause_ms) {
    start([this] { serve(); });
  }
  ~RawH2Server() { stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Blocks written after the prologue.
  int blocks_sent() const { return blocks_; }

 private:
  // Takes in whatever the client sent (so it never stalls on its writes); false once it closed.
  bool drain(int fd) {
    char buf[16384];
    for (;;) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        received_.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r == 0) return false;
      int e = sock_errno();
      return sock_would_block(e) || e == EINTR;
    }
  }
  // True once a HEADERS frame follows the 24-byte connection preface.
  bool saw_headers() const {
    size_t at = 24;
    while (at + 9 <= received_.size()) {
      size_t len = (static_cast<uint8_t>(received_[at]) << 16) |
                   (static_cast<uint8_t>(received_[at + 1]) << 8) |
                   static_cast<uint8_t>(received_[at + 2]);
      if (static_cast<uint8_t>(received_[at + 3]) == kFrameHeaders) return true;
      at += 9 + len;
    }
    return false;
  }
  // Takes in what arrives while the client is slow to read, so neither side blocks the other.
  bool send_all(int fd, const std::string& bytes) {
    return send_unless_stopped(stop_, fd, bytes, 5, [&] { return drain(fd); });
  }
  void serve() {
    while (!stop_) {
      // Non-blocking: drain() takes what is there and never waits.
      int fd = accept_within(listen_fd_, true);
      if (fd < 0) continue;
      set_nodelay(fd);
      received_.clear();
      bool open = true;
      while (open && !stop_ && !saw_headers()) {
        pollfd q = poll_entry(fd, POLLIN);
        ::poll(&q, 1, 10);
        open = drain(fd);
      }
      if (open && !stop_) {
        open = send_all(fd, h2_frame(kFrameSettings, 0, 0, "") +
                                h2_frame(kFrameSettings, kFlagAck, 0, "") + prologue_);
      }
      while (open && !stop_ && !block_.empty()) {
        open = send_all(fd, block_) && drain(fd);
        if (open) blocks_++;
        if (pause_ms_ > 0) pause_unless(stop_, pause_ms_);
      }
      // Hold the connection (reading) until the client ends it or the server stops.
      while (open && !stop_) {
        pollfd q = poll_entry(fd, POLLIN);
        ::poll(&q, 1, 10);
        open = drain(fd);
      }
      sock_close(fd);
    }
  }
  std::string prologue_;
  std::string block_;
  int pause_ms_;
  std::atomic<int> blocks_{0};
  std::string received_;
};

// ---------------------------------------------------------------------------------------------
// An HTTP/1.1 server that, once a request head arrived, sends head and then block again and
// again as fast as the client takes it, until the client closes, the server is stopped or
// max_ms have passed (then it closes the connection in order).
class BlastServer : public LoopbackServer {
 public:
  BlastServer(std::string head, std::string block, int max_ms = 3000)
      : head_(std::move(head)), block_(std::move(block)), max_ms_(max_ms) {
    start([this] { serve(); });
  }
  ~BlastServer() { stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Bytes of block sent so far, over all connections.
  uint64_t sent() const { return sent_; }

 private:
  bool send_all(int fd, const std::string& bytes) {
    return send_unless_stopped(stop_, fd, bytes, 10);
  }
  void serve() {
    while (!stop_) {
      int fd = accept_within(listen_fd_, false);
      if (fd < 0) continue;
      std::string got;
      char buf[4096];
      while (!stop_ && got.find("\r\n\r\n") == std::string::npos) {
        pollfd q = poll_entry(fd, POLLIN);
        if (::poll(&q, 1, 10) <= 0) continue;
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
      bool open = got.find("\r\n\r\n") != std::string::npos && send_all(fd, head_);
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms_);
      while (open && !stop_ && std::chrono::steady_clock::now() < until) {
        open = send_all(fd, block_);
        if (open) sent_ += block_.size();
      }
      sock_close(fd);
    }
  }
  std::string head_;
  std::string block_;
  int max_ms_;
  std::atomic<uint64_t> sent_{0};
};

// A sink slower than any loopback server: it discards what it gets after a short sleep, so the
// socket always holds more and no read of the body ever has to wait.
struct SlowSink {
  BodySink sink{};
  int calls = 0;
  SlowSink() {
    sink.write = [](BodySink* s, const uint8_t*, uint64_t, ErrorInfo*) -> ErrorCode {
      static_cast<SlowSink*>(s->ctx)->calls++;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return mv_ok;
    };
    sink.ctx = this;
  }
};

// ---------------------------------------------------------------------------------------------
// Compressed bodies for the bomb cases.

// window_bits: 31 gzip, 15 zlib-wrapped deflate, -15 raw deflate.
inline std::string compress_bytes(const std::string& input, int window_bits, int level = 9) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, input.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A gzip body whose whole-body ratio (decoded / compressed, integer division) lies in
// [low, high]: incompressible bytes first, then zeros, so the ratio only grows while it decodes
// and its largest value is reached at the end. Empty when no such mix was found.
inline std::string gzip_with_ratio(size_t zeros, uint64_t low, uint64_t high,
                                   std::string* out_plain) {
  size_t lo = 0;
  size_t hi = zeros / 100;
  while (lo <= hi) {
    size_t k = lo + (hi - lo) / 2;
    std::string plain = incompressible(k) + std::string(zeros, '\0');
    std::string gz = compress_bytes(plain, 31);
    uint64_t ratio = plain.size() / gz.size();
    if (ratio >= low && ratio <= high) {
      *out_plain = plain;
      return gz;
    }
    // More incompressible bytes lower the ratio.
    if (ratio > high) {
      lo = k + 1;
    } else {
      if (k == 0) break;
      hi = k - 1;
    }
  }
  return std::string();
}

}  // namespace mv::test
