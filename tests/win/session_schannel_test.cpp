// TLS on Schannel over loopback: the option refusals, the handshake with each ALPN offer against
// openssl s_server (tools/win.sh starts it and passes its port in MORVEL_TLS_PEER_PORT; without
// it these tests skip), record buffering on reads and writes, reads and writes stepped under
// deadline_no_wait, close_notify, handshake failures, the reported connection facts, the shared
// credentials behind resumption, and allocation failures during the connect and the transfer.
// Certificate verification is off in those tests; the last ones verify, trusting the test CA, and
// meet each test certificate in a handshake with nginx (MORVEL_NGINX_TLS_<NAME> ports).
#include "tls/session_schannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/alloc.h"
#include "loopback_server.h"
#include "net/tcp.h"
#include "support/alloc_check.h"
#include "test_roots.h"
#include "tls/session_cache.h"

namespace mv {
namespace {

using test::LoopbackServer;

constexpr int64_t kWaitMs = 10000;

// A peer's port from the environment tools/win.sh sets up; 0 when it is not set.
uint16_t env_port(const std::string& variable) {
  const char* text = std::getenv(variable.c_str());
  return text != nullptr ? static_cast<uint16_t>(std::atoi(text)) : 0;
}

uint16_t peer_port() { return env_port("MORVEL_TLS_PEER_PORT"); }

#define REQUIRE_PEER()                                                      \
  do {                                                                      \
    if (peer_port() == 0) GTEST_SKIP() << "MORVEL_TLS_PEER_PORT is not set"; \
  } while (0)

// The file the peer serves: 5000 numbered lines of 8 bytes.
std::string lines_text() {
  std::string text;
  char line[16];
  for (int i = 0; i < 5000; ++i) {
    std::snprintf(line, sizeof line, "%07d\n", i);
    text += line;
  }
  return text;
}

// A transport between the session and TCP that counts reads and keeps every byte written, so a
// test can see the records on the wire.
struct Tap {
  ByteStream* inner = nullptr;
  int reads = 0;
  std::string written;
};

Tap* tap_of(ByteStream* s) { return static_cast<Tap*>(s->impl); }

int64_t tap_read(ByteStream* s, uint8_t* buf, uint64_t cap, const Deadline* d, ErrorInfo* err) {
  ++tap_of(s)->reads;
  return stream_read(tap_of(s)->inner, buf, cap, *d, err);
}
int64_t tap_write(ByteStream* s, const uint8_t* bytes, uint64_t len, const Deadline* d,
                  ErrorInfo* err) {
  int64_t n = stream_write(tap_of(s)->inner, bytes, len, *d, err);
  if (n > 0) tap_of(s)->written.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  return n;
}
void tap_close(ByteStream* s) { stream_close(tap_of(s)->inner); }
void tap_destroy(ByteStream* s) {
  stream_destroy(tap_of(s)->inner);
  delete tap_of(s);
  delete s;
}
int32_t tap_probe(ByteStream* s, int32_t wait_ms) { return stream_probe(tap_of(s)->inner, wait_ms); }
const ByteStreamOps kTapOps = {"tap", tap_read, tap_write, tap_close, tap_destroy, tap_probe, nullptr};

ByteStream* tap_around(ByteStream* inner) {
  auto* tap = new Tap;
  tap->inner = inner;
  return new ByteStream{&kTapOps, tap};
}

// The content types of the TLS records in bytes (RFC 5246 section 6.2.1), from offset on.
std::string record_types(const std::string& bytes, size_t offset) {
  std::string types;
  while (offset + 5 <= bytes.size()) {
    types += static_cast<char>(bytes[offset]);
    size_t len = (static_cast<uint8_t>(bytes[offset + 3]) << 8) | static_cast<uint8_t>(bytes[offset + 4]);
    offset += 5 + len;
  }
  return types;
}

TlsOptions unverified(const char* alpn) {
  TlsOptions opts;
  tls_options_init(&opts);
  opts.verify_peer = 0;
  opts.verify_host = 0;
  opts.alpn = alpn;
  return opts;
}

ByteStream* connect_tcp(uint16_t port) {
  ByteStream* tcp = nullptr;
  ErrorInfo err{};
  EXPECT_EQ(tcp_connect(&tcp, "127.0.0.1", port, deadline_after_ms(kWaitMs), nullptr, &err), mv_ok)
      << err.message;
  return tcp;
}

struct StreamOwner {
  ByteStream* s = nullptr;
  ~StreamOwner() {
    stream_close(s);
    stream_destroy(s);
  }
};

// A TLS stream to the peer over a tapped TCP connection.
struct PeerSession {
  StreamOwner tls;
  Tap* tap = nullptr;
  ErrorCode open(const char* alpn, ErrorInfo* err) {
    ByteStream* tcp = connect_tcp(peer_port());
    if (tcp == nullptr) return mv_connect_error;
    ByteStream* tapped = tap_around(tcp);
    tap = tap_of(tapped);
    TlsOptions opts = unverified(alpn);
    ErrorCode rc = tls_connect(&tls.s, tapped, "localhost", &opts, deadline_after_ms(kWaitMs), err);
    if (rc != mv_ok) {
      tap = nullptr;
      stream_close(tapped);
      stream_destroy(tapped);
    }
    return rc;
  }
  TlsSession* session() const { return static_cast<TlsSession*>(tls.s->impl); }
};

bool write_text(ByteStream* s, const std::string& text, ErrorInfo* err) {
  return stream_write(s, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                      deadline_after_ms(kWaitMs), err) == static_cast<int64_t>(text.size());
}

// Reads until the stream ends; false on a failure.
bool read_all(ByteStream* s, std::string* got, ErrorInfo* err) {
  char buf[4096];
  for (;;) {
    int64_t n = stream_read(s, reinterpret_cast<uint8_t*>(buf), sizeof buf, deadline_after_ms(kWaitMs), err);
    if (n < 0) return false;
    if (n == 0) return true;
    got->append(buf, static_cast<size_t>(n));
  }
}

std::string body_of(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

TEST(TlsWin, BackendDescribesItself) {
  EXPECT_STREQ(tls_backend_name(), "schannel");
  EXPECT_TRUE(tls_backend_available());
  EXPECT_EQ(tls_backend_caps(), kTlsCapRevocation);
}

TEST(TlsWin, RefusesWhatSchannelCannotHonourBeforeTouchingTheTransport) {
  const char* pins[] = {"sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
  struct Case {
    const char* name;
    void (*set)(TlsOptions*, const char* const*);
    const char* message;
  };
  const Case cases[] = {
      {"pins", [](TlsOptions* o, const char* const* p) { o->pins = p; o->pin_count = 1; },
       "public-key pinning (`pins`) is not supported by the schannel TLS backend; pinning needs "
       "the leaf SubjectPublicKeyInfo, which this backend does not extract yet (see ?morvel_tls)"},
      {"pins without verify",
       [](TlsOptions* o, const char* const* p) {
         o->pins = p;
         o->pin_count = 1;
         o->verify_peer = 0;
         o->verify_host = 0;
       },
       "`pins` with verify = FALSE is refused: a pin is checked in addition to certificate "
       "verification, never instead of it (see ?morvel_tls)"},
      {"min_version 13 with ca_extra",
       [](TlsOptions* o, const char* const*) {
         o->min_version = 13;
         o->ca_extra = "extra.pem";
       },
       "min_version = 13 is not supported by the schannel TLS backend; this backend tops out at "
       "TLS 1.2 and will not silently give you 1.2 instead (see ?morvel_tls)"},
      {"ca_file",
       [](TlsOptions* o, const char* const*) {
         o->trust_source = 1;
         o->ca_file = "ca.pem";
       },
       "`ca_file` (replace the trust store) is not supported by the schannel TLS backend; the "
       "request is refused rather than verified against the system store instead (see "
       "?morvel_tls)"},
      {"ca_extra", [](TlsOptions* o, const char* const*) { o->ca_extra = "extra.pem"; },
       "`ca_extra` (add to the trust store) is not supported by the schannel TLS backend; the "
       "request is refused rather than verified against the system store alone (see "
       "?morvel_tls)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsOptions opts;
    tls_options_init(&opts);
    c.set(&opts, pins);
    // A transport that is never touched: the refusal comes before any byte moves.
    ByteStream untouched{&kTapOps, nullptr};
    ByteStream* out = &untouched;
    ErrorInfo err{};
    EXPECT_EQ(tls_connect(&out, &untouched, "localhost", &opts, deadline_after_ms(kWaitMs), &err),
              mv_tls_unsupported_error);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(err.phase, Phase::tls);
    EXPECT_STREQ(err.message, c.message);
  }
  // Revocation is within the backend's reach, so the check lets it through.
  TlsOptions opts;
  tls_options_init(&opts);
  opts.revocation = 1;
  ByteStream* out = nullptr;
  ErrorInfo err{};
  EXPECT_EQ(tls_connect(&out, nullptr, "localhost", &opts, deadline_after_ms(kWaitMs), &err),
            mv_io_error);
  EXPECT_STREQ(err.message, "no connection to run TLS over");
}

TEST(TlsWin, StatusTextIsOneLineOrTheNumber) {
  char text[kSspiStatusTextBytes];
  sspi_status_text(static_cast<SECURITY_STATUS>(0x12345678), text);
  EXPECT_STREQ(text, "SSPI status 0x12345678");
  // A status the system describes comes without its line break.
  sspi_status_text(static_cast<SECURITY_STATUS>(ERROR_ACCESS_DENIED), text);
  size_t len = std::strlen(text);
  ASSERT_GT(len, 0u);
  EXPECT_NE(text[len - 1], '\n');
  EXPECT_NE(text[len - 1], '\r');
  EXPECT_NE(text[len - 1], ' ');
}

TEST(TlsWin, OwnConnectionsAreNotThisBackendsJob) {
  ByteStream* out = reinterpret_cast<ByteStream*>(&out);
  ErrorInfo err{};
  EXPECT_EQ(tls_open_own_connection(&out, "localhost", 443, nullptr, deadline_after_ms(10), &err),
            mv_tls_error);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(err.message, "this TLS backend does not open its own connections");
}

TEST(TlsWin, HandshakeNegotiatesTheOfferedProtocol) {
  REQUIRE_PEER();
  struct Case {
    const char* offer;
    const char* negotiated;
  };
  const Case cases[] = {
      {"h2,http/1.1", "h2"},
      {"http/1.1", "http/1.1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer);
    PeerSession peer;
    ErrorInfo err{};
    ASSERT_EQ(peer.open(c.offer, &err), mv_ok) << err.message;
    EXPECT_STREQ(peer.tls.s->ops->name, "tls");
    TlsInfo info;
    std::memset(&info, 'x', sizeof info);
    ASSERT_TRUE(tls_get_info(peer.tls.s, &info));
    EXPECT_STREQ(info.version, "TLSv1.2");
    EXPECT_STREQ(info.backend, "schannel");
    EXPECT_STREQ(info.alpn, c.negotiated);
    EXPECT_EQ(alpn_is_h2(info.alpn), std::strcmp(c.negotiated, "h2") == 0);
    // wine reports no suite number, so the name is the platform's own or "unknown".
    EXPECT_GT(std::strlen(info.cipher), 0u);
    EXPECT_LT(std::strlen(info.cipher), sizeof info.cipher);
    RecordProperty("cipher", info.cipher);
    EXPECT_GT(peer.session()->sizes.cbMaximumMessage, 0u);
    // A fresh connection holds nothing unread.
    EXPECT_EQ(stream_probe(peer.tls.s, 0), 0);
  }
}

TEST(TlsWin, InfoAndAddressBelongToTlsStreamsOnly) {
  REQUIRE_PEER();
  StreamOwner tcp;
  tcp.s = connect_tcp(peer_port());
  ASSERT_NE(tcp.s, nullptr);
  TlsInfo info;
  std::memset(&info, 'x', sizeof info);
  EXPECT_FALSE(tls_get_info(tcp.s, &info));
  EXPECT_EQ(info.version[0], 'x');
  EXPECT_FALSE(stream_query(tcp.s, StreamFact::tls_info, &info, sizeof info));
  char ip[64];

  StreamOwner tls;
  TlsOptions opts = unverified("http/1.1");
  ErrorInfo err{};
  ASSERT_EQ(tls_connect(&tls.s, tcp.s, "127.0.0.1", &opts, deadline_after_ms(kWaitMs), &err), mv_ok)
      << err.message;
  tcp.s = nullptr;  // the session owns it now
  EXPECT_FALSE(tls_get_info(tls.s, nullptr));
  ASSERT_TRUE(stream_query(tls.s, StreamFact::remote_ip, ip, sizeof ip));
  EXPECT_STREQ(ip, "127.0.0.1");
}

TEST(TlsWin, VerificationFailsClosedAndLeavesTheTransportToTheCaller) {
  REQUIRE_PEER();
  StreamOwner tcp;
  tcp.s = connect_tcp(peer_port());
  ASSERT_NE(tcp.s, nullptr);
  test::LiveBlocks live;
  TlsOptions opts;
  tls_options_init(&opts);
  ByteStream* out = nullptr;
  ErrorInfo err{};
  EXPECT_EQ(tls_connect(&out, tcp.s, "localhost", &opts, deadline_after_ms(kWaitMs), &err),
            mv_tls_certificate_error);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(err.phase, Phase::tls);
  const char* prefix = "certificate verification failed for 'localhost': ";
  EXPECT_EQ(std::strncmp(err.message, prefix, std::strlen(prefix)), 0) << err.message;
  EXPECT_TRUE(live.leak_free());
  EXPECT_STREQ(tcp.s->ops->name, "tcp");
  EXPECT_NE(static_cast<TcpSocket*>(tcp.s->impl)->sock, kInvalidSocket);
}

TEST(TlsWin, SmallReadsKeepTheRestOfARecordAndCloseNotifyEndsTheStream) {
  REQUIRE_PEER();
  PeerSession peer;
  ErrorInfo err{};
  ASSERT_EQ(peer.open("http/1.1", &err), mv_ok) << err.message;
  ASSERT_TRUE(write_text(peer.tls.s, "GET /lines.txt HTTP/1.0\r\n\r\n", &err)) << err.message;

  std::string got;
  uint8_t byte = 0;
  ASSERT_EQ(stream_read(peer.tls.s, &byte, 1, deadline_after_ms(kWaitMs), &err), 1) << err.message;
  got += static_cast<char>(byte);
  // The rest of the decrypted record is delivered without another transport read.
  uint64_t held = peer.session()->plain_in.length;
  ASSERT_GT(held, 0u);
  EXPECT_EQ(stream_probe(peer.tls.s, 0), 1);
  int reads = peer.tap->reads;
  for (uint64_t i = 0; i < held; ++i) {
    ASSERT_EQ(stream_read(peer.tls.s, &byte, 1, deadline_after_ms(kWaitMs), &err), 1);
    got += static_cast<char>(byte);
  }
  EXPECT_EQ(peer.tap->reads, reads);

  ASSERT_TRUE(read_all(peer.tls.s, &got, &err)) << err.message;
  EXPECT_EQ(got.compare(0, 17, "HTTP/1.0 200 ok\r\n"), 0) << got.substr(0, 40);
  EXPECT_EQ(body_of(got), lines_text());
  // The end came from the peer's close_notify, and it stays the end.
  EXPECT_EQ(peer.session()->peer_closed, 1);
  EXPECT_EQ(stream_read(peer.tls.s, &byte, 1, deadline_after_ms(kWaitMs), &err), 0);
  EXPECT_EQ(stream_probe(peer.tls.s, 0), 1);
}

TEST(TlsWin, LongWriteGoesOutAsRecordsOfTheLargestMessage) {
  REQUIRE_PEER();
  PeerSession peer;
  ErrorInfo err{};
  ASSERT_EQ(peer.open("http/1.1", &err), mv_ok) << err.message;
  ASSERT_EQ(peer.session()->sizes.cbMaximumMessage, 16384u);
  // 40000 bytes the peer reads as lines it ignores, then the request it answers.
  const std::string request = "GET /lines.txt HTTP/1.0\r\n\r\n";
  std::string text;
  while (text.size() + 100 + request.size() <= 40000) text += "X-Pad: " + std::string(91, 'p') + "\r\n";
  text += std::string(40000 - request.size() - text.size() - 2, 'q') + "\r\n";
  text += request;
  ASSERT_EQ(text.size(), 40000u);

  size_t before = peer.tap->written.size();
  EXPECT_EQ(stream_write(peer.tls.s, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                         deadline_after_ms(kWaitMs), &err),
            40000)
      << err.message;
  EXPECT_EQ(record_types(peer.tap->written, before), std::string(3, '\x17'));
  EXPECT_EQ(stream_write(peer.tls.s, nullptr, 0, deadline_after_ms(kWaitMs), &err), 0);

  std::string got;
  ASSERT_TRUE(read_all(peer.tls.s, &got, &err)) << err.message;
  EXPECT_EQ(body_of(got), lines_text());
}

// A transport between the session and TCP that, under deadline_no_wait, takes at most budget
// more bytes and then refuses with mv_wouldblock, as a socket with a full send buffer does; its
// queries go to TCP.
struct Throttle {
  ByteStream* inner = nullptr;
  uint64_t budget = UINT64_MAX;
  std::string written;
};

Throttle* throttle_of(ByteStream* s) { return static_cast<Throttle*>(s->impl); }

int64_t throttle_read(ByteStream* s, uint8_t* buf, uint64_t cap, const Deadline* d, ErrorInfo* err) {
  return stream_read(throttle_of(s)->inner, buf, cap, *d, err);
}
int64_t throttle_write(ByteStream* s, const uint8_t* bytes, uint64_t len, const Deadline* d,
                       ErrorInfo* err) {
  Throttle* t = throttle_of(s);
  if (deadline_is_no_wait(*d)) {
    if (t->budget == 0) {
      error_set(err, mv_wouldblock, Phase::none, "the socket is not writable yet");
      return -1;
    }
    if (len > t->budget) len = t->budget;
    t->budget -= len;
  }
  int64_t n = stream_write(t->inner, bytes, len, *d, err);
  if (n > 0) t->written.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  return n;
}
void throttle_close(ByteStream* s) { stream_close(throttle_of(s)->inner); }
void throttle_destroy(ByteStream* s) {
  stream_destroy(throttle_of(s)->inner);
  delete throttle_of(s);
  delete s;
}
bool throttle_query(const ByteStream* s, StreamFact fact, void* out, uint64_t out_len) {
  return stream_query(static_cast<const Throttle*>(s->impl)->inner, fact, out, out_len);
}
const ByteStreamOps kThrottleOps = {"throttle", throttle_read, throttle_write, throttle_close,
                                    throttle_destroy, nullptr, throttle_query};

bool write_no_wait(ByteStream* s, const std::string& text, int64_t* out, ErrorInfo* err) {
  *out = stream_write(s, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                      deadline_no_wait(), err);
  return *out >= 0;
}

// Reads and writes of an established stream step under deadline_no_wait, as the HTTP/2 session
// drives them from a fiber: a read with nothing there and a write the transport will not take
// are mv_wouldblock with the socket to poll, and a record the transport took in part is finished
// before anything else goes out, so that the server sees whole records.
// A TLS stream to the peer over a throttled TCP connection; *out_throttle is its transport's.
ErrorCode open_throttled(StreamOwner* tls, Throttle** out_throttle, ErrorInfo* err) {
  ByteStream* tcp = nullptr;
  ErrorCode rc = tcp_connect(&tcp, "127.0.0.1", peer_port(), deadline_after_ms(kWaitMs), nullptr, err);
  if (rc != mv_ok) return rc;
  auto* throttle = new Throttle;
  throttle->inner = tcp;
  ByteStream* throttled = new ByteStream{&kThrottleOps, throttle};
  TlsOptions opts = unverified("http/1.1");
  rc = tls_connect(&tls->s, throttled, "localhost", &opts, deadline_after_ms(kWaitMs), err);
  if (rc != mv_ok) {
    stream_close(throttled);
    stream_destroy(throttled);
    return rc;
  }
  *out_throttle = throttle;
  return mv_ok;
}

TEST(TlsWin, ReadsAndWritesStepUnderNoWait) {
  REQUIRE_PEER();
  StreamOwner tls;
  Throttle* throttle = nullptr;
  ErrorInfo err{};
  ASSERT_EQ(open_throttled(&tls, &throttle, &err), mv_ok) << err.message;
  TlsSession* session = static_cast<TlsSession*>(tls.s->impl);

  // Nothing to read yet: the socket is what to wait on, for reading.
  uint8_t buf[4096];
  EXPECT_EQ(stream_read(tls.s, buf, sizeof buf, deadline_no_wait(), &err), -1);
  EXPECT_EQ(err.code, mv_wouldblock);
  StreamWait wait{};
  ASSERT_TRUE(stream_query(tls.s, StreamFact::wait_for, &wait, sizeof wait));
  EXPECT_EQ(wait.for_write, 0);

  // The request line goes into one record, of which the transport takes 10 bytes: the line
  // counts as written and the rest of the record waits.
  const std::string line = "GET /lines.txt HTTP/1.0\r\n";
  size_t before = throttle->written.size();
  throttle->budget = 10;
  int64_t n = 0;
  error_clear(&err);
  ASSERT_TRUE(write_no_wait(tls.s, line, &n, &err)) << err.message;
  EXPECT_EQ(n, static_cast<int64_t>(line.size()));
  EXPECT_EQ(throttle->written.size() - before, 10u);
  EXPECT_GT(session->cipher_out.length, 0u);
  // While it waits, nothing more is taken.
  EXPECT_FALSE(write_no_wait(tls.s, "\r\n", &n, &err));
  EXPECT_EQ(err.code, mv_wouldblock);
  EXPECT_EQ(throttle->written.size() - before, 10u);

  // Once the transport takes bytes again, the tail goes first, then the end of the head.
  throttle->budget = UINT64_MAX;
  error_clear(&err);
  ASSERT_TRUE(write_no_wait(tls.s, "\r\n", &n, &err)) << err.message;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(session->cipher_out.length, 0u);
  EXPECT_EQ(record_types(throttle->written, before), std::string(2, '\x17'));

  // The answer, read in steps: whole records reached the server.
  std::string got;
  uint64_t give_up = monotonic_ms() + kWaitMs;
  while (monotonic_ms() < give_up) {
    error_clear(&err);
    int64_t r = stream_read(tls.s, buf, sizeof buf, deadline_no_wait(), &err);
    if (r == 0) break;
    if (r > 0) {
      got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(r));
      continue;
    }
    ASSERT_EQ(err.code, mv_wouldblock) << err.message;
    Sleep(2);
  }
  EXPECT_EQ(body_of(got), lines_text());
}

TEST(TlsWin, AWriteTheTransportTakesInPartSurvivesEveryAllocationFailure) {
  REQUIRE_PEER();
  const std::string expected = lines_text();
  test::for_each_allocation_failure([&] {
    StreamOwner tls;
    Throttle* throttle = nullptr;
    ErrorInfo err{};
    ErrorCode rc = open_throttled(&tls, &throttle, &err);
    if (rc != mv_ok) {
      EXPECT_EQ(rc, mv_memory_error) << err.message;
      return;
    }
    throttle->budget = 10;
    int64_t n = 0;
    if (!write_no_wait(tls.s, "GET /lines.txt HTTP/1.0\r\n", &n, &err)) {
      EXPECT_EQ(err.code, mv_memory_error) << err.message;
      return;
    }
    throttle->budget = UINT64_MAX;
    if (!write_text(tls.s, "\r\n", &err)) {
      EXPECT_EQ(err.code, mv_memory_error) << err.message;
      return;
    }
    std::string got;
    if (read_all(tls.s, &got, &err)) {
      EXPECT_EQ(body_of(got), expected);
    } else {
      EXPECT_EQ(err.code, mv_memory_error) << err.message;
    }
  });
}

// The scripted TLS peer (tools/peers/tls_script.py), whose behaviour the server name picks.
uint16_t script_port() { return env_port("MORVEL_TLS_SCRIPT_PORT"); }

ErrorCode open_scripted(const char* scenario, StreamOwner* tls, ErrorInfo* err) {
  ByteStream* tcp = connect_tcp(script_port());
  if (tcp == nullptr) return mv_connect_error;
  TlsOptions opts = unverified("http/1.1");
  ErrorCode rc = tls_connect(&tls->s, tcp, scenario, &opts, deadline_after_ms(kWaitMs), err);
  if (rc != mv_ok) {
    stream_close(tcp);
    stream_destroy(tcp);
  }
  return rc;
}

#define REQUIRE_SCRIPT()                                                          \
  do {                                                                            \
    if (script_port() == 0) GTEST_SKIP() << "MORVEL_TLS_SCRIPT_PORT is not set"; \
  } while (0)

TEST(TlsWin, RecordsThatEndTheHandshakeAreKeptForTheReader) {
  REQUIRE_SCRIPT();
  StreamOwner tls;
  ErrorInfo err{};
  ASSERT_EQ(open_scripted("early.test", &tls, &err), mv_ok) << err.message;
  // They came with the server's last flight and wait, still encrypted, for the first read.
  auto* session = static_cast<TlsSession*>(tls.s->impl);
  EXPECT_GT(session->cipher_in.length, 0u);
  EXPECT_EQ(stream_probe(tls.s, 0), 1);
  std::string got;
  ASSERT_TRUE(read_all(tls.s, &got, &err)) << err.message;
  EXPECT_EQ(got, "early\nearly\nearly\n");
  EXPECT_EQ(session->peer_closed, 1);
  EXPECT_FALSE(stream_query(tls.s, StreamFact::end_unconfirmed, nullptr, 0));
}

TEST(TlsWin, TransportEndWithoutCloseNotifyIsTheEndOfTheStream) {
  REQUIRE_SCRIPT();
  StreamOwner tls;
  ErrorInfo err{};
  ASSERT_EQ(open_scripted("truncate.test", &tls, &err), mv_ok) << err.message;
  ASSERT_TRUE(write_text(tls.s, "hello\n", &err)) << err.message;
  std::string got;
  ASSERT_TRUE(read_all(tls.s, &got, &err)) << err.message;
  EXPECT_EQ(got, "truncated\n");
  EXPECT_EQ(static_cast<TlsSession*>(tls.s->impl)->peer_closed, 0);
  EXPECT_EQ(err.code, 0);
  // A reader whose framing cannot tell a cut from an end asks, and learns it was not confirmed.
  EXPECT_TRUE(stream_query(tls.s, StreamFact::end_unconfirmed, nullptr, 0));
}

TEST(TlsWin, DecryptFailureWaitsUntilTheBufferedPlaintextIsRead) {
  REQUIRE_SCRIPT();
  StreamOwner tls;
  ErrorInfo err{};
  ASSERT_EQ(open_scripted("corrupt.test", &tls, &err), mv_ok) << err.message;
  ASSERT_TRUE(write_text(tls.s, "hello\n", &err)) << err.message;
  auto* session = static_cast<TlsSession*>(tls.s->impl);
  // The good record and the garbage arrive in one piece: the first read decrypts the one, fails
  // on the other and holds the failure back.
  std::string got;
  uint8_t byte = 0;
  ASSERT_EQ(stream_read(tls.s, &byte, 1, deadline_after_ms(kWaitMs), &err), 1) << err.message;
  got += static_cast<char>(byte);
  EXPECT_EQ(session->pending_error, mv_tls_error);
  EXPECT_EQ(stream_probe(tls.s, 0), 1);
  char buf[64];
  int64_t n = stream_read(tls.s, reinterpret_cast<uint8_t*>(buf), sizeof buf,
                          deadline_after_ms(kWaitMs), &err);
  ASSERT_GT(n, 0) << err.message;
  got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "good record\n");
  // Then the failure, on this read and every later one.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ErrorInfo failure{};
    EXPECT_EQ(stream_read(tls.s, reinterpret_cast<uint8_t*>(buf), sizeof buf,
                          deadline_after_ms(kWaitMs), &failure),
              -1);
    EXPECT_EQ(failure.code, mv_tls_error);
    EXPECT_EQ(failure.phase, Phase::read);
    EXPECT_EQ(std::strncmp(failure.message, "TLS decrypt failed: ", 20), 0) << failure.message;
    EXPECT_STREQ(failure.native_source, "schannel");
    EXPECT_NE(failure.native_code, 0);
  }
}

// A peer that reads the ClientHello and answers it with text, or not at all.
void answering_peer(SOCKET c, const std::string& answer) {
  char buf[4096];
  if (recv(c, buf, sizeof buf, 0) <= 0) return;
  if (!answer.empty()) send(c, answer.data(), static_cast<int>(answer.size()), 0);
  shutdown(c, SD_SEND);
  while (recv(c, buf, sizeof buf, 0) > 0) {
  }
}

TEST(TlsWin, HandshakeFailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::string answer;
    const char* message_start;
  };
  // An HTTP server's error page: read as a TLS record header, "HTTP/" claims 20527 bytes, so
  // the page is made long enough to be judged rather than waited for.
  std::string page = "HTTP/1.1 400 Bad Request\r\nContent-Length: 24000\r\n\r\n" +
                     std::string(24000, 'x');
  // A fatal handshake_failure alert (RFC 5246 section 7.2): a TLS server that refuses.
  const std::string alert("\x15\x03\x03\x00\x02\x02\x28", 7);
  const Case cases[] = {
      {"closes", "", "peer closed during the TLS handshake"},
      {"not TLS", page, "TLS handshake failed: "},
      {"refuses", alert, "TLS handshake failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = c.answer;
    LoopbackServer server([answer](SOCKET s) { answering_peer(s, answer); });
    StreamOwner tcp;
    tcp.s = connect_tcp(server.port());
    ASSERT_NE(tcp.s, nullptr);
    test::LiveBlocks live;
    TlsOptions opts = unverified("h2,http/1.1");
    ByteStream* out = nullptr;
    ErrorInfo err{};
    EXPECT_EQ(tls_connect(&out, tcp.s, "localhost", &opts, deadline_after_ms(kWaitMs), &err),
              mv_tls_handshake_error);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(err.phase, Phase::tls);
    EXPECT_EQ(std::strncmp(err.message, c.message_start, std::strlen(c.message_start)), 0)
        << err.message;
    if (c.message_start[0] == 'T') {
      EXPECT_STREQ(err.native_source, "schannel");
      EXPECT_NE(err.native_code, 0);
    }
    EXPECT_TRUE(live.leak_free());
    EXPECT_STREQ(tcp.s->ops->name, "tcp");
  }
}

TEST(TlsWin, SilentPeerRunsIntoTheDeadline) {
  std::atomic<bool> done{false};
  LoopbackServer server([&done](SOCKET) { test::hold_until(done, 5000); });
  StreamOwner tcp;
  tcp.s = connect_tcp(server.port());
  ASSERT_NE(tcp.s, nullptr);
  TlsOptions opts = unverified("h2,http/1.1");
  ByteStream* out = nullptr;
  ErrorInfo err{};
  EXPECT_EQ(tls_connect(&out, tcp.s, "localhost", &opts, deadline_after_ms(300), &err),
            mv_timeout_error);
  EXPECT_EQ(out, nullptr);
  done = true;
}

TEST(TlsWin, AllocationFailuresDuringConnectAndTransferLeakNothing) {
  REQUIRE_PEER();
  const std::string expected = lines_text();
  test::for_each_allocation_failure([&] {
    ByteStream* tcp = nullptr;
    ErrorInfo tcp_err{};
    if (tcp_connect(&tcp, "127.0.0.1", peer_port(), deadline_after_ms(kWaitMs), nullptr,
                    &tcp_err) != mv_ok) {
      EXPECT_EQ(tcp_err.code, 0) << tcp_err.message;  // only memory failures, without a message
      return;
    }
    TlsOptions opts = unverified("http/1.1");
    StreamOwner tls;
    ErrorInfo err{};
    ErrorCode rc = tls_connect(&tls.s, tcp, "localhost", &opts, deadline_after_ms(kWaitMs), &err);
    if (rc != mv_ok) {
      EXPECT_EQ(rc, mv_memory_error) << err.message;
      stream_close(tcp);
      stream_destroy(tcp);
      return;
    }
    if (!write_text(tls.s, "GET /lines.txt HTTP/1.0\r\n\r\n", &err)) {
      EXPECT_EQ(err.code, mv_memory_error) << err.message;
      return;
    }
    std::string got;
    if (read_all(tls.s, &got, &err)) {
      EXPECT_EQ(body_of(got), expected);
    } else {
      EXPECT_EQ(err.code, mv_memory_error) << err.message;
    }
  });
}

// The length of the session id the ClientHello at the start of bytes offers (RFC 5246 section
// 7.4.1.2: after the record and handshake headers, the version and the random), or -1 when
// bytes do not start with one.
int client_hello_session_id_bytes(const std::string& bytes) {
  constexpr size_t kSessionIdAt = 5 + 4 + 2 + 32;
  if (bytes.size() <= kSessionIdAt || bytes[0] != 22 || bytes[5] != 1) return -1;
  return static_cast<uint8_t>(bytes[kSessionIdAt]);
}

// One connect to the peer through the cache under key, with one request over it.
struct ResumeOutcome {
  ErrorCode rc = mv_ok;
  bool resumed = false;
  int offered_session_id_bytes = -1;
  std::string body;
};

ResumeOutcome connect_resuming(TlsSessionCache* cache, const std::string& key, int32_t resume) {
  ResumeOutcome o;
  ByteStream* tcp = connect_tcp(peer_port());
  if (tcp == nullptr) {
    o.rc = mv_connect_error;
    return o;
  }
  ByteStream* tapped = tap_around(tcp);
  Tap* tap = tap_of(tapped);
  TlsOptions opts = unverified("http/1.1");
  opts.resume = resume;
  TlsResume where{cache, reinterpret_cast<const uint8_t*>(key.data()), key.size()};
  StreamOwner tls;
  ErrorInfo err{};
  o.rc = tls_connect_resuming(&tls.s, tapped, "localhost", &opts, &where,
                              deadline_after_ms(kWaitMs), &err);
  EXPECT_EQ(o.rc, mv_ok) << err.message;
  o.offered_session_id_bytes = client_hello_session_id_bytes(tap->written);
  if (o.rc != mv_ok) {
    stream_close(tapped);
    stream_destroy(tapped);
    return o;
  }
  TlsInfo info;
  EXPECT_TRUE(tls_get_info(tls.s, &info));
  o.resumed = info.resumed == 1;
  std::string got;
  EXPECT_TRUE(write_text(tls.s, "GET /lines.txt HTTP/1.0\r\n\r\n", &err)) << err.message;
  EXPECT_TRUE(read_all(tls.s, &got, &err)) << err.message;
  o.body = body_of(got);
  return o;
}

// Schannel resumes through its own cache, which belongs to the credentials handle: the session
// cache shares one handle per key, and resume = FALSE gets a handle of its own.
TEST(TlsWin, ConnectsOfOneKeyShareCredentialsAndResumeOffIsHonoured) {
  REQUIRE_PEER();
  const std::string expected = lines_text();
  TlsSessionCache* cache = tls_session_cache_create();
  ASSERT_NE(cache, nullptr);
  const struct {
    const char* name;
    const char* key;
    int32_t resume;
    bool may_resume;   // a session of the key's handle is there to resume
    uint64_t handles;  // credentials handles the cache holds afterwards
  } steps[] = {
      {"the first connect of a key makes its handle", "a", 1, false, 1},
      {"the next one shares it", "a", 1, true, 1},
      {"resume = FALSE has a handle of its own", "a", 0, false, 1},
      {"another key has another handle", "b", 1, false, 2},
      {"and its next connect shares that", "b", 1, true, 2},
  };
  int resumed = 0;
  int expected_resumes = 0;
  bool offered = false;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ResumeOutcome o = connect_resuming(cache, step.key, step.resume);
    ASSERT_EQ(o.rc, mv_ok);
    EXPECT_EQ(o.body, expected);
    EXPECT_EQ(tls_session_cache_count(cache), step.handles);
    if (!step.may_resume) {
      EXPECT_FALSE(o.resumed);
      // Nothing offered: no session id in the ClientHello.
      EXPECT_EQ(o.offered_session_id_bytes, 0);
    }
    if (step.may_resume) {
      expected_resumes += 1;
      offered = offered || o.offered_session_id_bytes > 0;
    }
    resumed += o.resumed ? 1 : 0;
  }
  tls_session_cache_release(cache);
  if (resumed == 0 && !offered) {
    GTEST_SKIP() << "wine: Schannel (GnuTLS underneath) offers no earlier session on a shared "
                    "credentials handle, so nothing resumes; resume = FALSE and the handle "
                    "sharing were checked";
  }
  EXPECT_EQ(resumed, expected_resumes);
}

TEST(TlsWin, ResumingConnectsSurviveEveryAllocationFailure) {
  REQUIRE_PEER();
  test::for_each_allocation_failure([&] {
    TlsSessionCache* cache = tls_session_cache_create();
    if (cache == nullptr) return;
    for (int i = 0; i < 2; ++i) {
      ByteStream* tcp = nullptr;
      ErrorInfo err{};
      if (tcp_connect(&tcp, "127.0.0.1", peer_port(), deadline_after_ms(kWaitMs), nullptr, &err) !=
          mv_ok) {
        break;
      }
      TlsOptions opts = unverified("http/1.1");
      TlsResume where{cache, reinterpret_cast<const uint8_t*>("k"), 1};
      StreamOwner tls;
      ErrorCode rc = tls_connect_resuming(&tls.s, tcp, "localhost", &opts, &where,
                                          deadline_after_ms(kWaitMs), &err);
      if (rc != mv_ok) {
        EXPECT_EQ(rc, mv_memory_error) << err.message;
        stream_close(tcp);
        stream_destroy(tcp);
      }
    }
    tls_session_cache_release(cache);
  });
}

// The port of the nginx TLS server of that name ("good", "h2", a certificate kind), or 0.
uint16_t nginx_port(std::string name) {
  for (char& ch : name) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return env_port("MORVEL_NGINX_TLS_" + name);
}

class TlsWinVerified : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::cert_dir().empty() || nginx_port("good") == 0) {
      GTEST_SKIP() << "MORVEL_TLS_CERT_DIR or the nginx ports are not set";
    }
    roots_ = std::make_unique<test::TestRoots>();
    ASSERT_TRUE(roots_->ready());
  }
  // A verified TLS stream to 127.0.0.1:port for host; the TCP stream is closed on failure.
  ErrorCode open(uint16_t port, const char* host, const TlsOptions& opts, StreamOwner* tls,
                 ErrorInfo* err) {
    ByteStream* tcp = connect_tcp(port);
    if (tcp == nullptr) return mv_connect_error;
    ErrorCode rc = tls_connect(&tls->s, tcp, host, &opts, deadline_after_ms(kWaitMs), err);
    if (rc != mv_ok) {
      EXPECT_EQ(tls->s, nullptr);
      stream_close(tcp);
      stream_destroy(tcp);
    }
    return rc;
  }
  std::unique_ptr<test::TestRoots> roots_;
};

TEST_F(TlsWinVerified, EachCertificateGetsItsOutcomeInTheHandshake) {
  for (const test::CertificateOutcome& c : test::certificate_outcomes()) {
    uint16_t port = nginx_port(c.kind);
    if (port == 0) continue;  // a certificate no server presents
    SCOPED_TRACE(std::string(c.kind) + " for " + c.host + (c.verify_host ? "" : " (host unchecked)"));
    TlsOptions opts;
    tls_options_init(&opts);
    opts.verify_host = c.verify_host;
    opts.alpn = "http/1.1";
    StreamOwner tls;
    ErrorInfo err{};
    EXPECT_EQ(open(port, c.host, opts, &tls, &err), c.code) << err.message;
    test::expect_outcome(c, err);
  }
}

TEST_F(TlsWinVerified, VerifiedConnectionsCarryRequests) {
  struct Case {
    const char* server;
    const char* alpn;
    const char* negotiated;
  };
  const Case cases[] = {
      {"good", "http/1.1", "http/1.1"},
      {"tls12", "http/1.1", "http/1.1"},
      {"h2", "h2,http/1.1", "h2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    TlsOptions opts;
    tls_options_init(&opts);
    opts.alpn = c.alpn;
    StreamOwner tls;
    ErrorInfo err{};
    ASSERT_EQ(open(nginx_port(c.server), "localhost", opts, &tls, &err), mv_ok) << err.message;
    TlsInfo info;
    ASSERT_TRUE(tls_get_info(tls.s, &info));
    EXPECT_STREQ(info.version, "TLSv1.2");
    EXPECT_STREQ(info.alpn, c.negotiated);
    if (std::strcmp(c.negotiated, "h2") == 0) continue;  // this build has no HTTP/2 layer
    ASSERT_TRUE(write_text(tls.s, "GET /close/hello.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", &err))
        << err.message;
    std::string got;
    ASSERT_TRUE(read_all(tls.s, &got, &err)) << err.message;
    EXPECT_EQ(got.compare(0, 15, "HTTP/1.1 200 OK"), 0) << got.substr(0, 40);
    EXPECT_EQ(body_of(got), "hello from nginx\n");
  }
}

}  // namespace
}  // namespace mv
