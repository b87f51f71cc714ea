#include "tls/session_openssl.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "support/alloc_check.h"
#include "support/loopback.h"
#include "support/script_server.h"
#include "support/slow_relay.h"
#include "support/step_driver.h"
#include "support/test_certs.h"
#include "tls/context_openssl.h"
#include "tls/verify_openssl.h"

// Passed to posix_spawnp so that the child gets this process's environment, PATH included.
extern char** environ;

namespace mv {
namespace {

using test::Script;
using test::ScriptServer;
using test::test_certs;

// Allowance on top of a case's own timeout in HandshakeFailuresNeverHang: a connect with a 300 ms
// limit has to return in under 700 ms.
constexpr int64_t kSlackMs = 400;

// ---------------------------------------------------------------------------------------------
// A transport wrapper that counts what passes through it, so a test can see whether a read
// touched the transport and what went out on the wire.
struct CountingStream {
  // Null until Client::connect has a TCP stream; it has to be set before tls_connect runs, because
  // each wrapper operation forwards to it.
  ByteStream* inner;
  int reads;
  int writes;
  int closes;
  // Holds only the bytes the inner stream accepted, in order, so it can be parsed as the client's
  // side of the wire.
  std::string written;
};

int64_t counting_read(ByteStream* s, uint8_t* buf, uint64_t cap, const Deadline* d, ErrorInfo* err) {
  auto* c = static_cast<CountingStream*>(s->impl);
  c->reads++;
  return stream_read(c->inner, buf, cap, *d, err);
}
int64_t counting_write(ByteStream* s, const uint8_t* bytes, uint64_t len, const Deadline* d,
                       ErrorInfo* err) {
  auto* c = static_cast<CountingStream*>(s->impl);
  c->writes++;
  int64_t r = stream_write(c->inner, bytes, len, *d, err);
  if (r > 0) c->written.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(r));
  return r;
}
void counting_close(ByteStream* s) {
  auto* c = static_cast<CountingStream*>(s->impl);
  c->closes++;
  stream_close(c->inner);
}
// Destroying the wrapper destroys the TCP stream; the CountingStream record belongs to the test.
void counting_destroy(ByteStream* s) {
  auto* c = static_cast<CountingStream*>(s->impl);
  stream_destroy(c->inner);
  c->inner = nullptr;
}
int32_t counting_probe(ByteStream* s, int32_t wait_ms) {
  return stream_probe(static_cast<CountingStream*>(s->impl)->inner, wait_ms);
}
const ByteStreamOps kCountingOps = {"tcp", counting_read, counting_write, counting_close,
                                    counting_destroy, counting_probe, nullptr};

// Counts the TLS records of a content type in bytes written by the client.
int count_records(const std::string& wire, uint8_t type) {
  int n = 0;
  size_t at = 0;
  // Walks from header to header: one type byte, two version bytes, then a big-endian length. The
  // header 17 03 03 00 20 gives len = 32, so the next one starts 37 bytes further on. The text
  // must begin on a record boundary; fewer than five trailing bytes end the walk.
  while (at + 5 <= wire.size()) {
    size_t len = (static_cast<uint8_t>(wire[at + 3]) << 8) | static_cast<uint8_t>(wire[at + 4]);
    if (static_cast<uint8_t>(wire[at]) == type) n++;
    at += 5 + len;
  }
  return n;
}

// ---------------------------------------------------------------------------------------------
// `openssl s_server` as a child process on 127.0.0.1, stopped by its pid.
class SServer {
 public:
  // Starts the child and waits up to about 5 seconds (500 rounds of 10 ms) for its listening
  // address. If the spawn fails, the child exits early or the address never appears, port_ stays
  // 0, so tests check port() before they connect.
  explicit SServer(std::vector<std::string> args, const std::string& cwd = "") {
    // Each server gets its own log name, so the wait below cannot pick up the ACCEPT line of an
    // earlier server.
    log_ = test_certs().path("s_server-" + std::to_string(counter()++) + ".log");
    // Port 0 lets the kernel choose a free port, which is why the real one has to be read back
    // from the log.
    std::vector<std::string> argv = {"openssl", "s_server", "-no-CAfile", "-no-CApath",
                                     "-no-CAstore", "-accept", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers refer to the strings inside argv, so argv must not change or go away before
    // the spawn.
    for (auto& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added: descriptor 1 has to be the log already when 2
    // is duplicated from it. Both streams then land in one file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Comes after the log is opened, so a relative log path would still resolve against this
    // process's directory and not against cwd.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // With pid_ at -1 the wait loop is skipped and the destructor has nothing to signal.
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Ready once it prints the address it listens on.
    for (int i = 0; i < 500 && pid_ > 0 && port_ == 0; ++i) {
      std::string text = log();
      size_t at = text.find("ACCEPT 127.0.0.1:");
      // Waits for the end of the line as well, since the log may be read while it is half written:
      // of port 43125 only "43" might be there yet, and that would parse as a valid port.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = static_cast<uint16_t>(std::atoi(text.c_str() + at + 17));
        break;
      }
      int status = 0;
      // WNOHANG only looks whether the child has ended. If it has, this call also reaps it, and
      // pid_ must be dropped because the system may give that number to another process, which the
      // destructor would then signal.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Reaps the child so that no zombie is left, and makes sure it is gone before the next
      // server starts.
      waitpid(pid_, &status, 0);
    }
  }
  uint16_t port() const { return port_; }
  // Reads the whole file afresh on each call, as the child keeps appending to it. A file that does
  // not exist yet gives an empty string.
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_;
};

// Builds the s_server arguments that present the named leaf, with its intermediate chain if it has
// one. The extra arguments come last.
std::vector<std::string> server_args(const std::string& leaf, std::vector<std::string> more = {}) {
  const test::TestLeaf& l = test_certs().leaf(leaf);
  std::vector<std::string> args = {"-cert", l.cert, "-key", l.key};
  if (!l.chain.empty()) {
    args.push_back("-cert_chain");
    args.push_back(l.chain);
  }
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// ---------------------------------------------------------------------------------------------
// A TLS server on a thread, for behaviour s_server cannot script: each accepted connection runs
// the handshake and then body(ssl, fd).
class ThreadServer : public test::LoopbackServer {
 public:
  using Body = std::function<void(SSL*, int)>;
  // Minimum and maximum are set to the same version, so a handshake either uses exactly that
  // version or fails. The thread starts last because serve() uses ctx_ and body_ right away.
  ThreadServer(const std::string& leaf, Body body, int version = TLS1_3_VERSION)
      : body_(std::move(body)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    SSL_CTX_use_certificate_file(ctx_, test_certs().leaf(leaf).cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, test_certs().leaf(leaf).key.c_str(), SSL_FILETYPE_PEM);
    start([this] { serve(); }, 8);
  }
  ~ThreadServer() {
    // Must come before SSL_CTX_free: the serving thread creates its SSL objects from ctx_.
    stop();
    SSL_CTX_free(ctx_);
  }
  bool done() const { return done_; }

  // Wraps the socket in a TLS 1.2 server whose final handshake flight leaves in one segment
  // with what body writes first (TCP_CORK), so the client reads both in one piece.
  static void cork_final_flight(const SSL* ssl, int where, int) {
    // Corks only from the ChangeCipherSpec of the server's last flight on. Corking earlier would
    // also hold back the flight that the client has to answer before the handshake can go on.
    if ((where & SSL_CB_ACCEPT_LOOP) != 0 && SSL_get_state(ssl) == TLS_ST_SW_CHANGE) {
      int one = 1;
      setsockopt(SSL_get_fd(ssl), IPPROTO_TCP, TCP_CORK, &one, sizeof one);
    }
  }
  // Call it before the client connects, so that the callback is in place when the handshake runs.
  void cork() { SSL_CTX_set_info_callback(ctx_, cork_final_flight); }

 private:
  void serve() {
    // A client may leave in the middle of a handshake.
    test::block_sigpipe_in_this_thread();
    while (!stop_) {
      int fd = test::accept_within(listen_fd_, false);
      if (fd < 0) continue;
      test::set_io_timeouts(fd, 5);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) body_(ssl, fd);
      SSL_free(ssl);
      ::close(fd);
      done_ = true;
    }
  }
  Body body_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> done_{false};
};

// Clearing TCP_CORK makes the kernel send what it has held back since cork_final_flight().
void uncork(int fd) {
  int zero = 0;
  setsockopt(fd, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
}

// Returns fewer than n bytes if the peer closes or a read fails, and never takes more than n from
// the session. Bodies also call it with n = 1 just to wait until the client sends its final byte
// or goes away.
std::string ssl_read_exactly(SSL* ssl, size_t n) {
  std::string got;
  char buf[16384];
  while (got.size() < n) {
    int r = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, n - got.size())));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// ---------------------------------------------------------------------------------------------
// The client side: a TCP connection, optionally wrapped in a CountingStream, and the TLS stream.
TlsOptions trusting_test_ca(const char* alpn = "http/1.1") {
  TlsOptions o;
  tls_options_init(&o);
  o.trust_source = 1;
  o.ca_file = test_certs().ca_file.c_str();
  o.alpn = alpn;
  return o;
}

// One client connection and its ownership. After a successful connect only tls is set, after a
// failed handshake only tcp, so reset() releases the transport once either way. Do not copy or
// move a Client: counting holds the address of this object's own counts.
struct Client {
  ByteStream* tcp = nullptr;   // the transport while the caller owns it
  ByteStream* tls = nullptr;
  CountingStream counts{};
  ByteStream counting{&kCountingOps, &counts};
  ErrorInfo err{};
  ErrorCode rc = mv_ok;
  bool wrap = true;  // false: TLS runs directly over the TCP stream

  // Connects to 127.0.0.1:port and runs tls_connect with host as the server name.
  ErrorCode connect(uint16_t port, const char* host, const TlsOptions& opts,
                    int64_t timeout_ms = 5000) {
    error_clear(&err);
    // The TCP and the TLS step each get a fresh deadline of timeout_ms, so connect as a whole may
    // take up to twice that long.
    rc = tcp_connect(&tcp, "127.0.0.1", port, deadline_after_ms(timeout_ms), nullptr, &err);
    if (rc != mv_ok) return rc;
    counts.inner = tcp;
    rc = tls_connect(&tls, wrap ? &counting : tcp, host, &opts, deadline_after_ms(timeout_ms),
                     &err);
    if (rc == mv_ok) tcp = nullptr;  // the session owns it now
    return rc;
  }
  ~Client() { reset(); }
  void reset() {
    if (tls != nullptr) {
      stream_close(tls);
      stream_destroy(tls);
      tls = nullptr;
    }
    if (tcp != nullptr) {
      stream_close(tcp);
      stream_destroy(tcp);
      tcp = nullptr;
    }
  }
  // Valid only after a successful connect, as it reads through tls. It gives tests access to
  // session state that the stream functions do not return.
  TlsSession* session() const { return static_cast<TlsSession*>(tls->impl); }

  // True only if the whole text was written; otherwise err holds the reason.
  bool send(const std::string& text) {
    return stream_write_all(tls, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                            deadline_after_ms(5000), &err);
  }
  // Reads until end of stream or failure (rc of the last read in *last).
  std::string read_all(int64_t* last = nullptr) {
    std::string got;
    uint8_t buf[8192];
    for (;;) {
      int64_t r = stream_read(tls, buf, sizeof buf, deadline_after_ms(5000), &err);
      if (r <= 0) {
        if (last != nullptr) *last = r;
        return got;
      }
      got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
    }
  }
};

class TlsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the tests can rely on test_certs()
    // being filled.
    if (!test_certs().ok) GTEST_SKIP() << "cannot generate test certificates: " << test_certs().failure;
  }
};

// ---------------------------------------------------------------------------------------------

TEST_F(TlsSessionTest, NegotiatesVersionCipherAndAlpn) {
  struct Case {
    const char* version_flag;
    const char* alpn;
    const char* version;
    const char* cipher;
    const char* negotiated;
  } cases[] = {
      {"-tls1_3", "h2,http/1.1", "TLSv1.3", "TLS_AES_256_GCM_SHA384", "h2"},
      {"-tls1_3", "http/1.1", "TLSv1.3", "TLS_AES_256_GCM_SHA384", "http/1.1"},
      {"-tls1_2", "h2,http/1.1", "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384", "h2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version_flag) + " " + c.alpn);
    SServer server(server_args("good", {"-www", c.version_flag, "-alpn", "h2,http/1.1"}));
    ASSERT_NE(server.port(), 0) << server.log();
    Client client;
    client.wrap = false;
    TlsOptions o = trusting_test_ca(c.alpn);
    ASSERT_EQ(client.connect(server.port(), "localhost", o), mv_ok) << client.err.message;
    TlsInfo info;
    std::memset(&info, 0x55, sizeof info);
    ASSERT_TRUE(tls_get_info(client.tls, &info));
    EXPECT_STREQ(info.version, c.version);
    EXPECT_STREQ(info.cipher, c.cipher);
    EXPECT_STREQ(info.backend, "openssl");
    EXPECT_STREQ(info.alpn, c.negotiated);
    // The same facts through the stream's query; the address comes from the TCP layer beneath.
    TlsInfo queried;
    ASSERT_TRUE(stream_query(client.tls, StreamFact::tls_info, &queried, sizeof queried));
    EXPECT_STREQ(queried.alpn, c.negotiated);
    EXPECT_FALSE(stream_query(client.tls, StreamFact::tls_info, &queried, sizeof queried - 1))
        << "a buffer too small for the record is refused";
    EXPECT_FALSE(stream_query(client.tls, StreamFact::multiplexed, nullptr, 0));
    char ip[64];
    ASSERT_TRUE(stream_query(client.tls, StreamFact::remote_ip, ip, sizeof ip));
    EXPECT_STREQ(ip, "127.0.0.1");
    ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n"));
    std::string page = client.read_all();
    EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
  }
}

TEST_F(TlsSessionTest, InfoAndAddressOnlyForTlsStreams) {
  ScriptServer plain(Script().pause(200));
  ByteStream* tcp = nullptr;
  ErrorInfo err;
  error_clear(&err);
  ASSERT_EQ(tcp_connect(&tcp, "127.0.0.1", plain.port(), deadline_after_ms(2000), nullptr, &err),
            mv_ok);
  TlsInfo info;
  std::memset(&info, 0x55, sizeof info);
  EXPECT_FALSE(tls_get_info(tcp, &info));
  EXPECT_EQ(static_cast<unsigned char>(info.version[0]), 0x55);  // untouched
  EXPECT_FALSE(tls_get_info(nullptr, &info));
  EXPECT_FALSE(stream_query(tcp, StreamFact::tls_info, &info, sizeof info));
  char ip[64];
  EXPECT_TRUE(stream_query(tcp, StreamFact::remote_ip, ip, sizeof ip)) << "TCP knows its peer";
  EXPECT_STREQ(ip, "127.0.0.1");
  stream_close(tcp);
  stream_destroy(tcp);
}

TEST_F(TlsSessionTest, CertificateCasesEndToEnd) {
  struct Case {
    const char* leaf;
    const char* host;
    int32_t verify;
    ErrorCode code;
    const char* message;
    // The server lowers its own security level, or it would refuse to send the weak leaf.
    bool weak_server = false;
  } cases[] = {
      {"good", "localhost", 1, mv_ok, ""},
      {"good", "127.0.0.1", 1, mv_ok, ""},
      {"chained", "localhost", 1, mv_ok, ""},
      {"expired", "localhost", 1, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': certificate has expired"},
      {"not-yet-valid", "localhost", 1, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': certificate is not yet valid"},
      {"unknown-ca", "localhost", 1, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': unable to get local issuer certificate"},
      {"self-signed", "localhost", 1, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': self-signed certificate"},
      {"other-host", "localhost", 1, mv_tls_hostname_error,
       "certificate is valid but not for 'localhost': hostname mismatch"},
      {"ip-as-dns", "127.0.0.1", 1, mv_tls_hostname_error,
       "certificate is valid but not for '127.0.0.1': IP address mismatch"},
      {"cn-only", "localhost", 1, mv_tls_hostname_error,
       "certificate is valid but names 'localhost' only in its subject CN, which is not a host "
       "name"},
      {"client-auth", "localhost", 1, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': it is not valid for server "
       "authentication"},
      {"rsa-1024", "localhost", 1, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': its key is too weak for OpenSSL "
       "security level 2",
       true},
      {"sha1-signed", "localhost", 1, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': a signature in its chain uses a digest "
       "algorithm that is too weak for OpenSSL security level 2",
       true},
      {"self-signed", "other.example", 0, mv_ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " for " + c.host);
    std::vector<std::string> more = {"-www"};
    if (c.weak_server) more.insert(more.end(), {"-cipher", "DEFAULT@SECLEVEL=0"});
    SServer server(server_args(c.leaf, more));
    ASSERT_NE(server.port(), 0) << server.log();
    Client client;
    TlsOptions o = trusting_test_ca();
    o.verify_peer = o.verify_host = c.verify;
    EXPECT_EQ(client.connect(server.port(), c.host, o), c.code);
    EXPECT_STREQ(client.err.message, c.code == mv_ok ? "" : c.message);
    if (c.code != mv_ok) {
      EXPECT_EQ(client.tls, nullptr);
      EXPECT_EQ(client.err.phase, Phase::tls);
      // The transport stays the caller's, open and never closed by the failed connect.
      EXPECT_EQ(client.counts.closes, 0);
      EXPECT_NE(client.tcp, nullptr);
    }
  }
}

TEST_F(TlsSessionTest, Pins) {
  char good_pin[64], other_pin[64];
  {
    FILE* f = std::fopen(test_certs().leaf("good").cert.c_str(), "rb");
    X509* good = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(test_certs().leaf("other-host").cert.c_str(), "rb");
    X509* other = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // The pins are computed from the generated certificates, because fixed pin texts could not
    // match keys that are made for the test run.
    ASSERT_TRUE(tls_pin_of(good, good_pin, sizeof good_pin));
    ASSERT_TRUE(tls_pin_of(other, other_pin, sizeof other_pin));
    X509_free(good);
    X509_free(other);
  }
  SServer server(server_args("good", {"-www"}));
  ASSERT_NE(server.port(), 0) << server.log();
  struct Case {
    // The array is passed on as pointer and count, so the strings it points to must stay alive
    // during connect.
    std::vector<const char*> pins;
    const char* leaf_host;
    ErrorCode code;
    const char* message;
    bool touches_network;
  } cases[] = {
      {{other_pin, good_pin}, "localhost", mv_ok, "", true},
      {{other_pin, other_pin}, "localhost", mv_tls_pin_error,
       "the certificate for 'localhost' matches none of the 2 `pins`", true},
      {{good_pin, "sha256//tooshort="}, "localhost", mv_tls_unsupported_error,
       "`pins` element 2 is not a sha256// SubjectPublicKeyInfo pin", false},
  };
  // One matching pin is enough, wherever it stands in the list. Duplicates are counted one by one,
  // hence "none of the 2". A malformed pin fails the call even though the first one matches, and
  // the message counts from one, so index 1 is reported as element 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Client client;
    TlsOptions o = trusting_test_ca();
    o.pins = c.pins.data();
    o.pin_count = c.pins.size();
    EXPECT_EQ(client.connect(server.port(), c.leaf_host, o), c.code);
    EXPECT_STREQ(client.err.message, c.message);
    // The TCP connection exists in each case; the counters show whether the TLS layer used it. A
    // malformed pin has to be refused before the first handshake byte.
    EXPECT_EQ(client.counts.reads + client.counts.writes > 0, c.touches_network);
  }
}

TEST_F(TlsSessionTest, OptionsTheBackendRefusesNeverReachTheNetwork) {
  SServer server(server_args("good", {"-www"}));
  ASSERT_NE(server.port(), 0);
  Client client;
  TlsOptions o = trusting_test_ca();
  o.revocation = 1;
  EXPECT_EQ(client.connect(server.port(), "localhost", o), mv_tls_unsupported_error);
  // Client::connect has already opened TCP by now, so zero here means that not one TLS byte was
  // read or written.
  EXPECT_EQ(client.counts.reads + client.counts.writes, 0);
  EXPECT_NE(std::strstr(client.err.message, "revocation = TRUE is not supported by the openssl"),
            nullptr)
      << client.err.message;
}

TEST_F(TlsSessionTest, MinimumVersionThirteenAgainstATls12Server) {
  SServer server(server_args("good", {"-www", "-tls1_2"}));
  ASSERT_NE(server.port(), 0);
  Client client;
  TlsOptions o = trusting_test_ca();
  // 13 stands for TLS 1.3, which a server held to TLS 1.2 cannot offer, so the handshake fails.
  // Only the start of the message is compared below, since the rest is OpenSSL's own text.
  o.min_version = 13;
  EXPECT_EQ(client.connect(server.port(), "localhost", o), mv_tls_handshake_error);
  EXPECT_EQ(std::string(client.err.message).rfind("TLS handshake failed: ", 0), 0u)
      << client.err.message;
  EXPECT_STREQ(client.err.native_source, "openssl");
  EXPECT_EQ(client.err.phase, Phase::tls);
}

TEST_F(TlsSessionTest, TrustSources) {
  SServer server(server_args("good", {"-www"}));
  ASSERT_NE(server.port(), 0);
  // A named variable, not a temporary, because the table keeps c_str() pointers into it.
  std::string missing = test_certs().path("no-such-ca.pem");
  struct Case {
    const char* name;
    int32_t trust_source;
    const char* ca_file;
    const char* ca_extra;
    ErrorCode code;
    std::string message_start;
  } cases[] = {
      {"default store alone", 0, nullptr, nullptr, mv_tls_certificate_error,
       "certificate verification failed for 'localhost': unable to get local issuer"},
      {"ca_extra adds the test CA", 0, nullptr, test_certs().ca_file.c_str(), mv_ok, ""},
      {"ca_file replaces the store", 1, test_certs().ca_file.c_str(), nullptr, mv_ok, ""},
      {"ca_file of another CA", 1, test_certs().other_ca.c_str(), nullptr,
       mv_tls_certificate_error, "certificate verification failed for 'localhost'"},
      {"missing ca_file", 1, missing.c_str(), nullptr, mv_tls_error,
       "cannot load the CA file " + missing + ": error:"},
      {"ca_file without certificates", 1, test_certs().empty_file.c_str(), nullptr, mv_tls_error,
       "cannot load the CA file " + test_certs().empty_file + ": "},
      {"missing ca_extra", 0, nullptr, missing.c_str(), mv_tls_error,
       "cannot load the CA file " + missing + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    TlsOptions o = trusting_test_ca();
    // Overwrites all three trust fields from the helper, null pointers included, so a row tests
    // exactly the combination it lists.
    o.trust_source = c.trust_source;
    o.ca_file = c.ca_file;
    o.ca_extra = c.ca_extra;
    EXPECT_EQ(client.connect(server.port(), "localhost", o), c.code);
    EXPECT_EQ(std::string(client.err.message).rfind(c.message_start, 0), 0u) << client.err.message;
    // mv_tls_error marks the rows whose CA file cannot be loaded. An untrusted server certificate
    // has a different code and can only be found after the ClientHello has gone out.
    if (c.code == mv_tls_error) {
      EXPECT_EQ(client.err.phase, Phase::tls);
      // A file that cannot be loaded fails before anything is sent.
      EXPECT_EQ(client.counts.writes, 0);
    }
  }
}

TEST_F(TlsSessionTest, ContextsAreCachedPerTrustConfiguration) {
  // Earlier tests in the same process leave contexts behind; the exact counts below need an empty
  // cache.
  tls_context_cache_clear();
  TlsOptions a = trusting_test_ca();
  TlsOptions b = a;
  b.min_version = 13;
  TlsOptions bad = a;
  std::string missing = test_certs().path("no-such-ca.pem");
  bad.ca_file = missing.c_str();
  ErrorInfo err;
  error_clear(&err);
  SSL_CTX* first = nullptr;
  SSL_CTX* again = nullptr;
  SSL_CTX* other = nullptr;
  SSL_CTX* failed = nullptr;
  ASSERT_EQ(tls_context_acquire(&a, &first, &err), mv_ok);
  // Another request with the same settings and another copy of the path text.
  std::string path_copy = test_certs().ca_file;
  // Same path text at another address and a different ALPN list: getting the same context back
  // shows that paths are compared by content and that ALPN is not part of the cache key.
  TlsOptions a2 = a;
  a2.ca_file = path_copy.c_str();
  a2.alpn = "h2,http/1.1";
  ASSERT_EQ(tls_context_acquire(&a2, &again, &err), mv_ok);
  EXPECT_EQ(first, again);
  ASSERT_EQ(tls_context_acquire(&b, &other, &err), mv_ok);
  EXPECT_NE(first, other);
  EXPECT_EQ(tls_context_acquire(&bad, &failed, &err), mv_tls_error);
  EXPECT_EQ(failed, nullptr);
  // Two entries, one for a and a2 together and one for b. The failed load must not leave an entry.
  EXPECT_EQ(tls_context_cache_count(), 2u);
  // first and again are the same pointer and are both freed, so each acquire has to hand out a
  // reference of its own.
  SSL_CTX_free(first);
  SSL_CTX_free(again);
  SSL_CTX_free(other);
  // Past the limit the least recently used context goes; the count stays bounded. Each path
  // below is another spelling of the test CA's file, so each is another configuration.
  std::vector<std::string> paths;
  std::string spelling = test_certs().path("ca");
  // Each round adds one more "/.", giving ca/./cert.pem, then ca/././cert.pem and so on: one file
  // under distinct texts. Three more than the limit forces evictions.
  for (uint64_t i = 0; i < kTlsContextCacheEntries + 3; ++i) {
    spelling += "/.";
    paths.push_back(spelling + "/cert.pem");
  }
  for (const std::string& path : paths) {
    TlsOptions o = a;
    o.ca_file = path.c_str();
    SSL_CTX* ctx = nullptr;
    ASSERT_EQ(tls_context_acquire(&o, &ctx, &err), mv_ok) << err.message;
    // Releases only the caller's reference; the cached context has to live on, or the count below
    // would not reach the limit.
    SSL_CTX_free(ctx);
  }
  EXPECT_EQ(tls_context_cache_count(), kTlsContextCacheEntries);
  tls_context_cache_clear();
  EXPECT_EQ(tls_context_cache_count(), 0u);
  // The failed load above must not leave anything in this thread's OpenSSL error queue, because
  // SSL_get_error looks at that queue and could blame a later, unrelated call.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A cached context serves only the file it was loaded from: replacing the bundle at the same path
// with another CA's takes the old trust away at once, however the file is replaced, and a
// relative path names the file of the directory current when the connection asks.
TEST_F(TlsSessionTest, CachedTrustFollowsTheCaFile) {
  SServer server(server_args("good", {"-www"}));
  ASSERT_NE(server.port(), 0) << server.log();
  tls_context_cache_clear();
  // The two bundles, padded to one size (text outside the PEM block is ignored), so that a
  // rewrite in place keeps the size as well as the inode.
  std::string ours = file_text(test_certs().ca_file);
  std::string theirs = file_text(test_certs().other_ca);
  size_t size = std::max(ours.size(), theirs.size());
  ours.resize(size, '\n');
  theirs.resize(size, '\n');
  std::string dir = test_certs().path("swap");
  std::string bundle = dir + "/bundle.pem";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  auto write = [](const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  };
  auto replace_by_rename = [&](const std::string& text) {
    write(bundle + ".new", text);
    ASSERT_EQ(std::rename((bundle + ".new").c_str(), bundle.c_str()), 0);
  };
  auto rewrite_in_place = [&](const std::string& text) {
    struct stat before {};
    ASSERT_EQ(stat(bundle.c_str(), &before), 0);
    write(bundle, text);
    // The modification time put back as well: only the contents tell the files apart.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, bundle.c_str(), times, 0), 0);
  };
  auto outcome = [&](const char* ca_file) {
    Client client;
    TlsOptions o = trusting_test_ca();
    o.ca_file = ca_file;
    return client.connect(server.port(), "localhost", o);
  };
  write(bundle, ours);
  EXPECT_EQ(outcome(bundle.c_str()), mv_ok);
  replace_by_rename(theirs);
  EXPECT_EQ(outcome(bundle.c_str()), mv_tls_certificate_error) << "replaced by rename";
  replace_by_rename(ours);
  EXPECT_EQ(outcome(bundle.c_str()), mv_ok);
  rewrite_in_place(theirs);
  EXPECT_EQ(outcome(bundle.c_str()), mv_tls_certificate_error) << "rewritten in place";
  rewrite_in_place(ours);
  EXPECT_EQ(outcome(bundle.c_str()), mv_ok);
  EXPECT_EQ(tls_context_cache_count(), 1u) << "a stale context is dropped, not kept beside";

  // The same relative name in two directories, each holding another CA.
  std::string trusted = dir + "/trusted", untrusted = dir + "/untrusted";
  ASSERT_EQ(mkdir(trusted.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(untrusted.c_str(), 0700), 0);
  write(trusted + "/ca.pem", ours);
  write(untrusted + "/ca.pem", theirs);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(trusted.c_str()), 0);
  EXPECT_EQ(outcome("ca.pem"), mv_ok);
  ASSERT_EQ(chdir(untrusted.c_str()), 0);
  EXPECT_EQ(outcome("ca.pem"), mv_tls_certificate_error) << "relative to the directory now";
  ASSERT_EQ(chdir(cwd), 0);
  tls_context_cache_clear();
}

TEST_F(TlsSessionTest, ServerNameIsSentForNamesOnly) {
  // The server refuses a server name other than other.example; a client that sends none passes.
  SServer server(server_args("good", {"-www", "-servername", "other.example", "-servername_fatal",
                                      "-cert2", test_certs().leaf("good").cert, "-key2",
                                      test_certs().leaf("good").key}));
  ASSERT_NE(server.port(), 0) << server.log();
  {
    Client client;
    // "localhost" goes out as the server name and the server rejects it with a fatal alert.
    EXPECT_EQ(client.connect(server.port(), "localhost", trusting_test_ca()),
              mv_tls_handshake_error);
    EXPECT_NE(std::strstr(client.err.message, "unrecognized name"), nullptr) << client.err.message;
  }
  // An IP address is not allowed as a TLS server name, so none may be sent. The bracketed form has
  // to be recognised as an address too, and still match the certificate.
  for (const char* host : {"127.0.0.1", "[127.0.0.1]"}) {
    SCOPED_TRACE(host);
    Client client;
    EXPECT_EQ(client.connect(server.port(), host, trusting_test_ca()), mv_ok) << client.err.message;
  }
}

TEST_F(TlsSessionTest, LargeDownload) {
  std::string body;
  // Just over 1,100,000 bytes, which takes at least 68 TLS records of up to 16384 bytes. The
  // running numbers make a lost or swapped piece show up.
  for (int i = 0; body.size() < 1100000; ++i) body += "line " + std::to_string(i) + "\n";
  std::string file = test_certs().path("big.txt");
  {
    // The inner scope closes the stream, so the file is complete on disk before the server reads
    // it.
    std::ofstream out(file, std::ios::binary);
    out << body;
  }
  // -WWW serves files relative to the server's working directory, hence the second argument.
  SServer server(server_args("good", {"-WWW"}), test_certs().dir);
  ASSERT_NE(server.port(), 0);
  Client client;
  ASSERT_EQ(client.connect(server.port(), "localhost", trusting_test_ca()), mv_ok);
  ASSERT_TRUE(client.send("GET /big.txt HTTP/1.0\r\n\r\n"));
  // Starts at 1, a value read_all never stores, so the 0 checked below must come from a real end
  // of stream.
  int64_t last = 1;
  std::string got = client.read_all(&last);
  EXPECT_EQ(last, 0) << client.err.message;
  size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not a megabyte of
  // text.
  EXPECT_TRUE(got.substr(head_end + 4) == body) << got.size();
}

TEST_F(TlsSessionTest, LargeWriteGoesOutInRecordsAndComesBack) {
  const size_t n = 40000;
  ThreadServer server("good", [&](SSL* ssl, int) {
    // The echo starts only after the full payload has arrived, so the client can finish its write
    // before it begins to read.
    std::string got = ssl_read_exactly(ssl, n);
    SSL_write(ssl, got.data(), static_cast<int>(got.size()));
    SSL_shutdown(ssl);
  });
  Client client;
  ASSERT_EQ(client.connect(server.port(), "localhost", trusting_test_ca()), mv_ok);
  std::string payload(n, '\0');
  for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
  // Skips the handshake. The client's encrypted TLS 1.3 Finished also carries outer type 23 and
  // would be counted otherwise; the cut falls on a record boundary, as count_records needs.
  size_t before = client.counts.written.size();
  EXPECT_EQ(stream_write(client.tls, reinterpret_cast<const uint8_t*>(payload.data()), n,
                         deadline_after_ms(5000), &client.err),
            static_cast<int64_t>(n));
  // A record carries at most 16384 bytes of plaintext: 40000 = 16384 + 16384 + 7232, so three
  // records. Type 23 is application data.
  EXPECT_EQ(count_records(client.counts.written.substr(before), 23), 3);
  EXPECT_EQ(client.read_all(), payload);
  // An empty write succeeds with 0 and accepts a null pointer, here even after the peer has ended
  // its side.
  EXPECT_EQ(stream_write(client.tls, nullptr, 0, deadline_after_ms(100), &client.err), 0);
}

TEST_F(TlsSessionTest, SmallReadsKeepTheRestOfARecord) {
  const std::string record(16384, 'r');
  ThreadServer server("good", [&](SSL* ssl, int) {
    SSL_write(ssl, record.data(), static_cast<int>(record.size()));
    ssl_read_exactly(ssl, 1);  // hold the connection until the client is done
  });
  Client client;
  ASSERT_EQ(client.connect(server.port(), "localhost", trusting_test_ca()), mv_ok);
  uint8_t byte = 0;
  // A record can be decrypted only as a whole, so asking for one byte makes the session take in
  // all 16384 and keep 16383.
  ASSERT_EQ(stream_read(client.tls, &byte, 1, deadline_after_ms(5000), &client.err), 1);
  int reads = client.counts.reads;
  std::string rest;
  while (rest.size() < record.size() - 1) {
    uint8_t buf[1000];
    int64_t r = stream_read(client.tls, buf, sizeof buf, deadline_after_ms(5000), &client.err);
    ASSERT_GT(r, 0);
    rest.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r));
  }
  EXPECT_EQ(client.counts.reads, reads) << "the rest of the record came from the transport";
  EXPECT_EQ(rest, record.substr(1));
  // Gives the server body the byte it is waiting for, so it returns at once and does not sit out
  // its read timeout.
  client.send("x");
}

// A large read is filled from every record that has arrived, not one record per read; a small one
// takes only what OpenSSL holds. The memory a large read needed is not kept once drained.
TEST_F(TlsSessionTest, ALargeReadTakesEveryRecordThatHasArrived) {
  const std::string record(16384, 'q');
  const int kRecords = 8;
  ThreadServer server("good", [&](SSL* ssl, int) {
    for (int i = 0; i < kRecords; ++i) SSL_write(ssl, record.data(), static_cast<int>(record.size()));
    ssl_read_exactly(ssl, 1);
  });
  Client client;
  ASSERT_EQ(client.connect(server.port(), "localhost", trusting_test_ca()), mv_ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<uint8_t> buf(1 << 20);
  ASSERT_EQ(stream_read(client.tls, buf.data(), buf.size(), deadline_after_ms(5000), &client.err),
            static_cast<int64_t>(record.size()) * kRecords)
      << client.err.message;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), record.size()), record);
  EXPECT_EQ(client.session()->rbio_grown, 0);
  client.send("x");
}

TEST_F(TlsSessionTest, EndsOfStream) {
  struct Case {
    const char* name;
    bool close_notify;
  } cases[] = {{"close_notify after data", true}, {"transport ends without close_notify", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadServer server("good", [&](SSL* ssl, int fd) {
      SSL_write(ssl, "hello", 5);
      if (c.close_notify) SSL_shutdown(ssl);
      ::shutdown(fd, SHUT_WR);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    Client client;
    ASSERT_EQ(client.connect(server.port(), "localhost", trusting_test_ca()), mv_ok);
    int64_t last = 1;
    EXPECT_EQ(client.read_all(&last), "hello");
    EXPECT_EQ(last, 0) << client.err.message;
    EXPECT_EQ(stream_read(client.tls, reinterpret_cast<uint8_t*>(&last), 1,
                          deadline_after_ms(1000), &client.err),
              0);
    EXPECT_EQ(client.session()->peer_closed, c.close_notify ? 1 : 0);
    // The reader of a body that only the end delimits can tell a cut from an end.
    EXPECT_EQ(stream_query(client.tls, StreamFact::end_unconfirmed, nullptr, 0), !c.close_notify);
    EXPECT_EQ(stream_probe(client.tls, 0), 1);
  }
}

TEST_F(TlsSessionTest, DecryptFailureAfterDataIsHeldAndSticky) {
  ThreadServer server("good", [&](SSL* ssl, int fd) {
    SSL_write(ssl, "hello", 5);
    // An application-data record that no key decrypts.
    std::string bogus = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x');
    ::send(fd, bogus.data(), bogus.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  Client client;
  ASSERT_EQ(client.connect(server.port(), "localhost", trusting_test_ca()), mv_ok);
  int64_t last = 1;
  // The good record must be delivered first, even if the bad one arrived in the same transport
  // read; the failure belongs to the read after it.
  EXPECT_EQ(client.read_all(&last), "hello");
  EXPECT_EQ(last, -1);
  EXPECT_EQ(client.err.code, mv_tls_error);
  EXPECT_EQ(client.err.phase, Phase::read);
  EXPECT_EQ(std::string(client.err.message).rfind("TLS decrypt failed: ", 0), 0u);
  EXPECT_STREQ(client.err.native_source, "openssl");
  std::string first = client.err.message;
  ErrorInfo again;
  error_clear(&again);
  uint8_t buf[16];
  // Uses a fresh ErrorInfo, so the equal message below has to be reported again by the session and
  // cannot be left over from the first failure.
  EXPECT_EQ(stream_read(client.tls, buf, sizeof buf, deadline_after_ms(1000), &again), -1);
  EXPECT_EQ(first, again.message);
  EXPECT_EQ(stream_probe(client.tls, 0), 1);
}

TEST_F(TlsSessionTest, BytesAfterTheLastHandshakeMessageAreTheFirstData) {
  ThreadServer server(
      "good",
      [&](SSL* ssl, int fd) {
        SSL_write(ssl, "early", 5);
        // In a full TLS 1.2 handshake the server sends the last message, so its first data can
        // travel right behind Finished. Releasing the cork here sends both together.
        uncork(fd);
        ssl_read_exactly(ssl, 1);
      },
      TLS1_2_VERSION);
  server.cork();
  Client client;
  ASSERT_EQ(client.connect(server.port(), "localhost", trusting_test_ca()), mv_ok);
  // Taken right after the handshake: if the count is the same after the read, "early" came in with
  // the last handshake bytes and was kept.
  int reads = client.counts.reads;
  EXPECT_EQ(stream_probe(client.tls, 0), 1);  // the data is already held
  uint8_t buf[16];
  EXPECT_EQ(stream_read(client.tls, buf, sizeof buf, deadline_after_ms(2000), &client.err), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "early");
  EXPECT_EQ(client.counts.reads, reads);
  client.send("x");
}

TEST_F(TlsSessionTest, ProbeTakesInSessionTicketsAndStaysClean) {
  ThreadServer server("good", [&](SSL* ssl, int) {
    // OpenSSL sends its TLS 1.3 session tickets after the handshake; then the server idles
    // until it gets a line, which it answers.
    std::string got = ssl_read_exactly(ssl, 4);
    SSL_write(ssl, got.data(), static_cast<int>(got.size()));
    std::string more = ssl_read_exactly(ssl, 1);
  });
  Client client;
  ASSERT_EQ(client.connect(server.port(), "localhost", trusting_test_ca()), mv_ok);
  // Gives the tickets time to arrive, so the probe finds real bytes on the socket and has to
  // process them to learn that they are not application data.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stream_probe(client.tls, 50), 0);
  EXPECT_EQ(stream_probe(client.tls, 0), 0);
  ASSERT_TRUE(client.send("ping"));
  uint8_t buf[16];
  // The session must still work after its probes: the echo of "ping" arrives complete, with its 4
  // bytes.
  EXPECT_EQ(stream_read(client.tls, buf, sizeof buf, deadline_after_ms(2000), &client.err), 4);
  // Unread data that arrives while idle makes the connection unusable for another request.
  client.send("x");
}

TEST_F(TlsSessionTest, ProbeSeesUnsolicitedData) {
  ThreadServer server("good", [&](SSL* ssl, int) {
    SSL_write(ssl, "surprise", 8);
    ssl_read_exactly(ssl, 1);
  });
  Client client;
  ASSERT_EQ(client.connect(server.port(), "localhost", trusting_test_ca()), mv_ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Application data that nobody asked for gives 1. The read below then returns all 8 bytes, so
  // the probe must not use up what it finds.
  EXPECT_EQ(stream_probe(client.tls, 50), 1);
  uint8_t buf[16];
  EXPECT_EQ(stream_read(client.tls, buf, sizeof buf, deadline_after_ms(2000), &client.err), 8);
  client.send("x");
}

TEST_F(TlsSessionTest, HandshakeFailuresNeverHang) {
  struct Case {
    const char* name;
    Script script;
    // Only the stalling row is meant to run into its limit: the script pauses for 3000 ms and the
    // client gives up after 300. The others allow 5000 ms but should fail as soon as the answer or
    // the close arrives. The truncated ServerHello announces 00 40, that is 64 bytes, and delivers
    // two.
    int64_t timeout_ms;
    ErrorCode code;
    const char* message_start;
  } cases[] = {
      {"closes after the ClientHello", Script().read_bytes(5).close(), 5000,
       mv_tls_handshake_error, "peer closed during the TLS handshake"},
      {"answers with HTTP", Script().read_bytes(5).send("HTTP/1.1 400 Bad Request\r\n\r\n"), 5000,
       mv_tls_handshake_error, "TLS handshake failed: "},
      {"answers with a truncated ServerHello",
       Script().read_bytes(5).send(std::string("\x16\x03\x03\x00\x40\x02\x00", 7)).close(), 5000,
       mv_tls_handshake_error, "peer closed during the TLS handshake"},
      {"stalls", Script().read_bytes(5).pause(3000), 300, mv_timeout_error, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(c.script);
    Client client;
    TlsOptions o = trusting_test_ca();
    uint64_t t0 = monotonic_ms();
    EXPECT_EQ(client.connect(server.port(), "localhost", o, c.timeout_ms), c.code)
        << client.err.message;
    EXPECT_LT(static_cast<int64_t>(monotonic_ms() - t0), c.timeout_ms + kSlackMs);
    // An empty message_start matches any text, so the timeout row checks only the code and the
    // elapsed time.
    EXPECT_EQ(std::string(client.err.message).rfind(c.message_start, 0), 0u) << client.err.message;
    if (c.code == mv_tls_handshake_error) {
      EXPECT_EQ(client.err.phase, Phase::tls);
    }
  }
}

TEST_F(TlsSessionTest, OwnConnectionsAreNotOpened) {
  // Starts as a non-null value that is never dereferenced, so the null check below proves that the
  // call cleared it.
  ByteStream* out = reinterpret_cast<ByteStream*>(&out);
  ErrorInfo err;
  error_clear(&err);
  EXPECT_EQ(tls_open_own_connection(&out, "localhost", 443, nullptr, deadline_infinite(), &err),
            mv_tls_error);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(err.message, "this TLS backend does not open its own connections");
}

TEST_F(TlsSessionTest, ConnectAndRequestUnderAllocationFailure) {
  SServer server(server_args("good", {"-www"}));
  ASSERT_NE(server.port(), 0);
  TlsOptions o = trusting_test_ca();
  {
    Client warm;  // the context cache entry outlives the loop; make it first
    ASSERT_EQ(warm.connect(server.port(), "localhost", o), mv_ok);
  }
  int successes = 0;
  test::for_each_allocation_failure([&] {
    Client client;
    if (client.connect(server.port(), "localhost", o) != mv_ok) {
      EXPECT_EQ(client.rc, mv_memory_error) << client.err.message;
      // tcp_connect reports its memory failures without a record; tls_connect fills one.
      if (client.tcp != nullptr) {
        EXPECT_EQ(client.err.code, mv_memory_error);
      }
      return;
    }
    if (!client.send("GET / HTTP/1.0\r\n\r\n")) {
      EXPECT_EQ(client.err.code, mv_memory_error) << client.err.message;
      return;
    }
    int64_t last = 1;
    std::string page = client.read_all(&last);
    if (last != 0) {
      EXPECT_EQ(client.err.code, mv_memory_error) << client.err.message;
      return;
    }
    // s_server -www answers with a page that ends its HTML.
    EXPECT_EQ(page.rfind("HTTP/1.0 200 ok\r\n", 0), 0u) << page.substr(0, 40);
    EXPECT_NE(page.find("</HTML>"), std::string::npos) << page.size() << " bytes";
    successes++;
  });
  EXPECT_GT(successes, 0);
}

// ---------------------------------------------------------------------------------------------
// Stepping: the handshake and the exchange run under deadline_no_wait, polling on what
// StreamFact::wait_for names, and must move the same bytes as the blocking run.

struct SteppedTls {
  ByteStream* tcp = nullptr;  // the transport until tls_connect hands back a stream
  ByteStream* tls = nullptr;
  ErrorInfo err{};
  int handshake_waits = 0;
  ~SteppedTls() {
    for (ByteStream* s : {tls, tcp}) {
      stream_close(s);
      stream_destroy(s);
    }
  }
  // Connects to 127.0.0.1:port and runs the handshake blocking or stepped.
  ErrorCode connect(uint16_t port, const TlsOptions& opts, bool stepped) {
    ErrorCode rc = tcp_connect(&tcp, "127.0.0.1", port, deadline_after_ms(5000), nullptr, &err);
    if (rc != mv_ok) return rc;
    rc = tls_connect(&tls, tcp, "localhost", &opts,
                     stepped ? deadline_no_wait() : deadline_after_ms(5000), &err);
    if (tls != nullptr) tcp = nullptr;  // the stream owns it, half-made or not
    while (rc == mv_wouldblock) {
      ++handshake_waits;
      if (!test::step_poll(tls)) return rc;
      error_clear(&err);
      rc = tls_handshake_step(tls, deadline_no_wait(), &err);
    }
    return rc;
  }
};

TEST_F(TlsSessionTest, SteppedExchangeMatchesBlocking) {
  const std::string big(32u << 20, 'q');  // more than both loopback socket buffers hold
  std::string answer;
  for (int i = 0; answer.size() < 5000; ++i) answer += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    int version;
    size_t piece_bytes;  // the relay's pieces of the server's answer; 0: no relay
    std::string request;
    bool key_update;    // the server asks for a key update halfway through its answer
    bool reset;         // the server resets the connection instead of answering
    std::string reply;  // what the client should read
  };
  const Case cases[] = {
      {"TLS 1.3, everything in 7-byte pieces", TLS1_3_VERSION, 7, "GET /\n", false, false,
       answer},
      {"TLS 1.2: two handshake rounds, records split", TLS1_2_VERSION, 5, "GET /\n", false, false,
       answer},
      {"a key update the read must answer", TLS1_3_VERSION, 64, "GET /\n", true, false, answer},
      {"a write larger than the socket buffers", TLS1_3_VERSION, 0, big, false, false, "done"},
      {"a reset is the real failure", TLS1_3_VERSION, 0, "GET /\n", false, true, ""},
  };
  for (const Case& c : cases) {
    ThreadServer server(
        "good",
        [&](SSL* ssl, int fd) {
          // The big request must meet full socket buffers before anything is read.
          if (c.request.size() > 1000) std::this_thread::sleep_for(std::chrono::milliseconds(200));
          std::string got = ssl_read_exactly(ssl, c.request.size());
          if (got != c.request) return;
          if (c.reset) {
            // Late enough that the client is already waiting for an answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            return;
          }
          size_t half = c.reply.size() / 2;
          SSL_write(ssl, c.reply.data(), static_cast<int>(half));
          if (c.key_update) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
          SSL_write(ssl, c.reply.data() + half, static_cast<int>(c.reply.size() - half));
          SSL_shutdown(ssl);
        },
        c.version);
    std::unique_ptr<test::SlowRelay> relay;
    uint16_t port = test::slow_port(server.port(), c.piece_bytes, &relay);
    for (bool stepped : {false, true}) {
      SCOPED_TRACE(test::step_label(c.name, stepped));
      SteppedTls client;
      ASSERT_EQ(client.connect(port, trusting_test_ca(), stepped), mv_ok) << client.err.message;
      test::Exchange x = test::run_exchange(client.tls, c.request, stepped);
      EXPECT_EQ(x.err.code, c.reset ? mv_io_error : mv_ok) << x.err.message;
      EXPECT_TRUE(x.received == c.reply) << x.received.size() << " of " << c.reply.size();
      if (!stepped) continue;
      // A relayed handshake waits for every piece of each server flight.
      if (c.piece_bytes > 0) {
        EXPECT_GT(client.handshake_waits, c.version == TLS1_2_VERSION ? 2 : 1);
      }
      EXPECT_GT(x.wouldblocks, 0);
      EXPECT_LT(x.longest_step_ms, 100);
    }
  }
}

// Before its handshake has ended a half-made stream carries no data, and a handshake that fails
// while stepping fails as the blocking one does, and keeps saying so.
TEST_F(TlsSessionTest, SteppedHandshakeRefusesDataAndKeepsItsFailure) {
  ThreadServer server("good", [](SSL* ssl, int) { ssl_read_exactly(ssl, 1); });
  TlsOptions opts = trusting_test_ca();
  uint8_t byte = 'x';
  {
    SteppedTls client;
    ASSERT_EQ(tcp_connect(&client.tcp, "127.0.0.1", server.port(), deadline_after_ms(5000), nullptr,
                          &client.err),
              mv_ok);
    ASSERT_EQ(tls_connect(&client.tls, client.tcp, "localhost", &opts, deadline_no_wait(),
                          &client.err),
              mv_wouldblock);
    client.tcp = nullptr;
    EXPECT_EQ(stream_write(client.tls, &byte, 1, deadline_no_wait(), &client.err), -1);
    EXPECT_STREQ(client.err.message, "the TLS handshake has not finished");
    EXPECT_EQ(stream_read(client.tls, &byte, 1, deadline_no_wait(), &client.err), -1);
    EXPECT_EQ(client.err.code, mv_tls_error);
    EXPECT_EQ(stream_probe(client.tls, 0), 1);
    EXPECT_EQ(tls_handshake_step(client.tcp, deadline_no_wait(), &client.err), mv_tls_error);
  }

  // Verification against a name the certificate does not carry fails at the end of the steps.
  SteppedTls wrong;
  ASSERT_EQ(tcp_connect(&wrong.tcp, "127.0.0.1", server.port(), deadline_after_ms(5000), nullptr,
                        &wrong.err),
            mv_ok);
  ErrorCode rc = tls_connect(&wrong.tls, wrong.tcp, "not-the-name.example", &opts,
                             deadline_no_wait(), &wrong.err);
  wrong.tcp = nullptr;
  while (rc == mv_wouldblock && test::step_poll(wrong.tls)) {
    rc = tls_handshake_step(wrong.tls, deadline_no_wait(), &wrong.err);
  }
  EXPECT_EQ(rc, mv_tls_hostname_error) << wrong.err.message;
  std::string first = wrong.err.message;
  ErrorInfo again{};
  EXPECT_EQ(tls_handshake_step(wrong.tls, deadline_no_wait(), &again), rc);
  EXPECT_EQ(first, again.message);
  EXPECT_EQ(stream_read(wrong.tls, &byte, 1, deadline_no_wait(), &again), -1);
  EXPECT_EQ(first, again.message);
}

TEST_F(TlsSessionTest, SteppedConnectUnderAllocationFailure) {
  ThreadServer server("good", [](SSL* ssl, int) {
    if (ssl_read_exactly(ssl, 6) == "GET /\n") SSL_write(ssl, "ok", 2);
    SSL_shutdown(ssl);
  });
  TlsOptions o = trusting_test_ca();
  {
    SteppedTls warm;  // the context cache entry outlives the loop; make it first
    ASSERT_EQ(warm.connect(server.port(), o, true), mv_ok);
  }
  int successes = 0;
  test::for_each_allocation_failure([&] {
    SteppedTls client;
    ErrorCode rc = client.connect(server.port(), o, true);
    if (rc != mv_ok) {
      EXPECT_EQ(rc, mv_memory_error) << client.err.message;
      return;
    }
    test::Exchange x = test::run_exchange(client.tls, "GET /\n", true);
    if (x.err.code != mv_ok) {
      EXPECT_EQ(x.err.code, mv_memory_error) << x.err.message;
      return;
    }
    EXPECT_EQ(x.received, "ok");
    successes++;
  });
  EXPECT_GT(successes, 0);
}

}  // namespace
}  // namespace mv
