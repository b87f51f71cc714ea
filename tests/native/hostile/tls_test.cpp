// Hostile TLS peers through the whole request path: resets during the handshake, the head and the
// body; records dripped past the deadline; and forged records longer than TLS allows (RFC 8446
// section 5.2: at most 2^14 + 256 bytes of ciphertext, RFC 5246 section 6.2.3: 2^14 + 2048).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostile/hostile_names.h"
#include "hostile/hostile_peers.h"
#include "support/alloc_check.h"
#include "support/script_server.h"
#include "support/test_certs.h"

namespace mv {
namespace {

// A TLS record header (RFC 8446 section 5.1) claiming length bytes of the given content type.
std::string record_header(uint8_t type, uint32_t length) {
  // The header is five bytes: the content type, the version bytes 3 and 3, then the length with
  // its high byte first. A claim of 18433 (0x4801) ends in 0x48 0x01. Only the low 16 bits are
  // written, so 65535 is the largest length that can be claimed.
  std::string h;
  h.push_back(static_cast<char>(type));
  h.push_back('\x03');
  h.push_back('\x03');
  h.push_back(static_cast<char>((length >> 8) & 0xff));
  h.push_back(static_cast<char>(length & 0xff));
  return h;
}

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kApplicationRecord = 23;

class HostileTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::test_certs().ok) {
      GTEST_SKIP() << "cannot generate test certificates: " << test::test_certs().failure;
    }
    // The trust store for the test CA is built once and kept for the process; build it before
    // any case counts live blocks.
    static bool warmed = false;
    // The flag is set only after the request has succeeded, so a failed warm-up stops the current
    // case and is tried again by the next one.
    if (!warmed) {
      TlsPeer peer([](SSL* ssl, int, const std::atomic<bool>&) {
        if (TlsPeer::read_head(ssl)) TlsPeer::write(ssl, "HTTP/1.1 204 No Content\r\n\r\n");
        return true;
      });
      HostileOutcome o = perform_hostile(peer.url(), 5000, test::trusting_test_ca());
      ASSERT_EQ(o.rc, mv_ok) << test::describe(o);
      warmed = true;
    }
  }
};

// Peers that misbehave before the handshake completes: plain sockets are enough.
TEST_F(HostileTls, TransportFailuresDuringTheHandshake) {
  struct Row {
    std::string name;
    Script script;
    std::vector<Ending> endings;
    int32_t timeout_ms = 5000;
  };
  // Every failure before the handshake is done is in the handshake's phase, whichever transport
  // step met it.
  const Ending read_reset = starting(mv_io_error, Phase::tls, "read failed (");
  const Ending write_reset = starting(mv_io_error, Phase::tls, "write failed (");
  const Ending too_long = starting(mv_tls_handshake_error, Phase::tls, "TLS handshake failed: ");
  const Ending handshake_timed_out = starting(mv_timeout_error, Phase::tls, "the total deadline of ");
  const std::string filler(64, '\x01');
  const std::vector<Row> rows = {
      // The kernel completes the connect; the reset meets the ClientHello's write or the first read.
      {"reset right after the accept", Script().reset(), {read_reset, write_reset}},
      {"reset after the ClientHello", Script().read_bytes(5).reset(), {read_reset}},
      {"reset after part of a ServerHello",
       Script().read_bytes(5).send(record_header(kHandshakeRecord, 80) + "\x02").pause(50).reset(),
       {read_reset}},
      {"a handshake record of 2^14 + 2048 + 1 bytes",
       Script().read_bytes(5).send(record_header(kHandshakeRecord, 16384 + 2048 + 1) + filler)
           .pause(3000),
       {too_long}},
      {"a handshake record of 65535 bytes",
       Script().read_bytes(5).send(record_header(kHandshakeRecord, 65535) + filler).pause(3000),
       {too_long}},
      {"a whole plaintext handshake record of 2^14 + 1 bytes",
       Script()
           .read_bytes(5)
           .send(record_header(kHandshakeRecord, 16384 + 1) + std::string(16384 + 1, '\x01'))
           .pause(3000),
       {too_long}},
      // A length within the limits is waited for, but only until the request's deadline.
      {"a handshake record that never completes",
       Script().read_bytes(5).send(record_header(kHandshakeRecord, 16384) + filler).pause(5000),
       {handshake_timed_out}, test::hostile_deadline_ms()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    {
      ScriptServer server(row.script);
      ASSERT_TRUE(server.ok());
      HostileOutcome o = perform_hostile("https://127.0.0.1:" + std::to_string(server.port()) + "/",
                                         row.timeout_ms, test::trusting_test_ca());
      expect_ending(row.name, o, row.endings);
    }
    EXPECT_TRUE(live.leak_free());
  }
}

// Peers that complete the handshake and then misbehave inside the encrypted exchange.
TEST_F(HostileTls, FailuresAfterTheHandshake) {
  using Body = TlsPeer::Body;
  struct Row {
    std::string name;
    Body body;
    int version;
    std::vector<Ending> endings;
    int32_t timeout_ms;
    bool slow_sink = false;
  };
  const int32_t deadline = test::hostile_deadline_ms();
  const Ending read_reset = starting(mv_io_error, Phase::read, "read failed (");
  const Ending decrypt = starting(mv_tls_error, Phase::read, "TLS decrypt failed: ");
  auto reset_after = [](std::string sent) -> Body {
    return [sent](SSL* ssl, int fd, const std::atomic<bool>& stop) {
      if (TlsPeer::read_head(ssl) && TlsPeer::write(ssl, sent)) test::pause_unless(stop, 50);
      test::reset_socket(fd);
      return false;
    };
  };
  auto forged_after_head = [](uint32_t length) -> Body {
    return [length](SSL* ssl, int fd, const std::atomic<bool>& stop) {
      if (TlsPeer::read_head(ssl) &&
          TlsPeer::write_raw(fd, record_header(kApplicationRecord, length) + std::string(64, 'x'))) {
        test::pause_unless(stop, 3000);
      }
      return true;
    };
  };
  auto drip = [](std::string head, std::string rest) -> Body {
    return [head, rest](SSL* ssl, int, const std::atomic<bool>& stop) {
      if (!TlsPeer::read_head(ssl) || !TlsPeer::write(ssl, head)) return true;
      for (char c : rest) {
        if (!test::pause_unless(stop, 100) || !TlsPeer::write(ssl, std::string(1, c))) break;
      }
      return true;
    };
  };
  // Records as fast as the client takes them, for up to 3 s.
  auto flat_out = [](SSL* ssl, int, const std::atomic<bool>& stop) {
    if (!TlsPeer::read_head(ssl) || !TlsPeer::write(ssl, "HTTP/1.1 200 OK\r\n\r\n")) return true;
    const std::string block(16384, 'f');
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!stop && std::chrono::steady_clock::now() < until && TlsPeer::write(ssl, block)) {
    }
    return true;
  };
  const std::vector<Row> rows = {
      {"reset before the head", reset_after(""), TLS1_3_VERSION, {read_reset}, 5000},
      {"reset inside the head", reset_after("HTTP/1.1 200 OK\r\nContent-"), TLS1_3_VERSION,
       {read_reset}, 5000},
      {"reset inside the body",
       reset_after("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), TLS1_3_VERSION,
       {read_reset}, 5000},
      {"reset inside the body, TLS 1.2",
       reset_after("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), TLS1_2_VERSION,
       {read_reset}, 5000},
      {"a record of 2^14 + 2048 + 1 bytes", forged_after_head(16384 + 2048 + 1), TLS1_3_VERSION,
       {decrypt}, 5000},
      {"a record of 65535 bytes", forged_after_head(65535), TLS1_3_VERSION, {decrypt}, 5000},
      {"a record of 2^14 + 256 + 1 bytes", forged_after_head(16384 + 256 + 1), TLS1_3_VERSION,
       {decrypt}, 5000},
      {"a record of 2^14 + 2048 + 1 bytes, TLS 1.2", forged_after_head(16384 + 2048 + 1),
       TLS1_2_VERSION, {decrypt}, 5000},
      {"head dripped one record per wait slice",
       drip("", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(100, 'p')), TLS1_3_VERSION,
       {timed_out_waiting()}, deadline},
      {"body dripped one record per wait slice",
       drip("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(100, 'b')),
       TLS1_3_VERSION, {timed_out()}, deadline},
      {"a body sent faster than the client takes it", flat_out, TLS1_3_VERSION, {timed_out()},
       deadline, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    {
      TlsPeer peer(row.body, row.version);
      ASSERT_NE(peer.port(), 0);
      test::SlowSink slow;
      bool use_slow = row.slow_sink;
      HostileOutcome o = perform_hostile(
          peer.url(), row.timeout_ms, test::trusting_test_ca([&](RequestOptions* opts) {
            if (use_slow) {
              opts->sink = &slow.sink;
              opts->max_body_bytes = UINT64_MAX;
            }
          }));
      expect_ending(row.name, o, row.endings);
    }
    EXPECT_TRUE(live.leak_free());
  }
}

}  // namespace
}  // namespace mv
