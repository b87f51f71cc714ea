// Hostile HTTP/1.1 servers through the whole request path: heads and bodies that never end or
// drip past the deadline, abusive chunked framing, decompression bombs, redirect storms and
// connections reset in each phase. Every row ends in its failure, in time, leaking nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hostile/hostile_names.h"
#include "hostile/hostile_peers.h"
#include "support/alloc_check.h"
#include "support/coding_bytes.h"
#include "support/script_server.h"

namespace mv {
namespace {

using Tweak = std::function<void(RequestOptions*)>;

std::string url_of(const ScriptServer& server, const std::string& path = "/") {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const char kChunkedHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string redirect_to(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 5\r\n\r\nmoved";
}

Tweak body_limit(uint64_t bytes) {
  return [bytes](RequestOptions* o) { o->max_body_bytes = bytes; };
}

struct Row {
  Row(std::string n, Script s, std::vector<Ending> e, int32_t timeout = 5000, Tweak t = {})
      : name(std::move(n)), script(std::move(s)), endings(std::move(e)), timeout_ms(timeout),
        tweak(std::move(t)) {}
  std::string name;
  Script script;
  std::vector<Ending> endings;
  int32_t timeout_ms;
  Tweak tweak;
};

void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    {
      ScriptServer server(row.script);
      ASSERT_TRUE(server.ok());
      HostileOutcome o = perform_hostile(url_of(server), row.timeout_ms, row.tweak);
      expect_ending(row.name, o, row.endings);
    }
    EXPECT_TRUE(live.leak_free());
  }
}

// ---------------------------------------------------------------------------------------------
// Peers that stay just busy enough: every wait ends with a byte, so only the one request
// deadline can end the request (it is not a per-read timeout).

TEST(HostileHttp1, DrippedMessagesEndAtTheRequestDeadline) {
  const int32_t deadline = test::hostile_deadline_ms();
  const std::string endless_head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(4000, 'p');
  // 4 KiB chunks every 10 ms: about 400 KB a second, far under the 16 MiB body limit.
  const std::string endless_chunks = repeat("1000\r\n" + std::string(4096, 'c') + "\r\n", 1200);
  const std::vector<Row> rows = {
      {"head dripped one byte per wait slice",
       Script().read_request().send_slowly(endless_head, 1, 100), {timed_out_waiting()}, deadline},
      {"body dripped one byte per wait slice",
       Script()
           .read_request()
           .send("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n")
           .send_slowly(std::string(4000, 'b'), 1, 100),
       {timed_out()}, deadline},
      {"chunked body without end, under the body limit",
       Script().read_request().send(kChunkedHead).send_slowly(endless_chunks, 4102, 10),
       {timed_out()}, deadline},
      {"redirects that each come just inside a wait slice",
       [] {
         Script s;
         for (int i = 1; i <= 60; ++i) {
           s.read_request().pause(80).send(redirect_to("/slow/" + std::to_string(i)));
         }
         return s;
       }(),
       {timed_out_waiting()}, deadline, [](RequestOptions* o) { o->max_redirects = 100; }},
      {"header fields dripped one per wait slice",
       Script().read_request().send("HTTP/1.1 200 OK\r\n").send_slowly(
           repeat("X-F: 1\r\n", 400), 8, 100),
       {timed_out_waiting()}, deadline},
  };
  run_rows(rows);
}

// Peers that send faster than the client takes the body in (a slow sink): no read ever has to
// wait, and the request deadline must still end the request (the body limit is out of the way).
TEST(HostileHttp1, BodiesFasterThanTheClientEndAtTheRequestDeadline) {
  struct BlastRow {
    std::string name;
    std::string head;
    std::string block;
  };
  const std::vector<BlastRow> rows = {
      {"a body until the close, sent flat out", "HTTP/1.1 200 OK\r\n\r\n", std::string(1 << 16, 'b')},
      {"an endless chunked body, sent flat out", kChunkedHead,
       "4000\r\n" + std::string(16384, 'c') + "\r\n"},
      {"a huge Content-Length body, sent flat out",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n", std::string(1 << 16, 'b')},
  };
  for (const BlastRow& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    {
      test::BlastServer server(row.head, row.block);
      ASSERT_NE(server.port(), 0);
      test::SlowSink slow;
      HostileOutcome o = perform_hostile(server.url(), test::hostile_deadline_ms(),
                                         [&](RequestOptions* opts) {
                                           opts->max_body_bytes = UINT64_MAX;
                                           opts->sink = &slow.sink;
                                         });
      expect_ending(row.name, o, {timed_out()});
      EXPECT_GT(slow.calls, 10);
    }
    EXPECT_TRUE(live.leak_free());
  }
}

// A body that never makes the client wait must still stop at a cancel (an R interrupt), not run
// on to the deadline: the cancel check runs before every read, not only between waits.
TEST(HostileHttp1, BodiesFasterThanTheClientStopAtACancel) {
  static uint64_t cancel_at_ms = 0;
  CancelFn cancel_after = [](void*) -> int { return monotonic_ms() >= cancel_at_ms ? 1 : 0; };
  LiveBlocks live;
  {
    test::BlastServer server("HTTP/1.1 200 OK\r\n\r\n", std::string(1 << 16, 'b'));
    ASSERT_NE(server.port(), 0);
    test::SlowSink slow;
    cancel_at_ms = monotonic_ms() + 200;
    HostileOutcome o = perform_hostile(server.url(), 20000, [&](RequestOptions* opts) {
      opts->max_body_bytes = UINT64_MAX;
      opts->sink = &slow.sink;
      opts->cancel = cancel_after;
    });
    EXPECT_EQ(o.rc, mv_cancelled_error) << o.err.message;
    EXPECT_STREQ(o.err.message, "operation cancelled");
    EXPECT_LT(o.elapsed_ms, 1500) << "the cancel waited for the body";
    EXPECT_GT(slow.calls, 2);
    EXPECT_EQ(o.pool_idle, 0u);
  }
  EXPECT_TRUE(live.leak_free());
}

// ---------------------------------------------------------------------------------------------
// Heads and chunked framing that would grow without bound.

TEST(HostileHttp1, EndlessHeadsAndFramingHitTheirLimits) {
  const Ending head_too_big =
      exactly(mv_http_parse_error, Phase::read, "the response head exceeds the 256 KiB limit");
  const Ending malformed_chunks =
      exactly(mv_http_parse_error, Phase::read, "malformed chunked encoding");
  const Ending framing_limit = exactly(mv_http_parse_error, Phase::read,
                                       "the chunked framing exceeds the 100 KiB overhead limit");
  const Ending over_body_limit =
      starting(mv_body_limit_error, Phase::read, "response body exceeds the configured limit of ");
  const std::string chunks_2mib = repeat("4000\r\n" + std::string(16384, 'c') + "\r\n", 128);
  const std::vector<Row> rows = {
      {"an endless header line (no CRLF ever)",
       Script().read_request().send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(300000, 'a')).pause(
           3000),
       {head_too_big}},
      {"endless small header fields",
       Script().read_request().send("HTTP/1.1 200 OK\r\n" + repeat("X-F: 1\r\n", 40000)).pause(
           3000),
       // An incomplete head is not judged line by line, so its size is what stops it; a parser
       // that counts lines as they come would stop it at the 1001st instead.
       {head_too_big,
        exactly(mv_http_parse_error, Phase::read, "the response head has more than 1000 fields")}},
      {"a status line that never ends",
       Script().read_request().send("HTTP/1.1 200 " + std::string(300000, 'r')).pause(3000),
       {head_too_big}},
      {"an endless chunked body past the body limit",
       Script().read_request().send(kChunkedHead + chunks_2mib).pause(3000),
       {over_body_limit}, 5000, body_limit(1 << 20)},
      {"a chunk size past 64 bits",
       Script().read_request().send(std::string(kChunkedHead) + "10000000000000000\r\n").pause(3000),
       {malformed_chunks}},
      {"a chunk size of 2^64 - 1 whose data passes the body limit",
       Script()
           .read_request()
           .send(std::string(kChunkedHead) + "ffffffffffffffff\r\n" + std::string(2 << 20, 'd'))
           .pause(3000),
       {over_body_limit}, 5000, body_limit(1 << 20)},
      {"an endless chunk extension",
       Script().read_request().send(std::string(kChunkedHead) + "5;" + std::string(200000, 'e'))
           .pause(3000),
       {framing_limit}},
      {"many chunk extensions on one size line",
       Script().read_request().send(std::string(kChunkedHead) + "5" + repeat(";e=1", 50000))
           .pause(3000),
       {framing_limit}},
      {"an endless chunk-size line of zeros",
       Script().read_request().send(std::string(kChunkedHead) + std::string(200000, '0')).pause(
           3000),
       {framing_limit}},
      {"an endless trailer line",
       Script()
           .read_request()
           .send(std::string(kChunkedHead) + "0\r\nX-T: " + std::string(300000, 't'))
           .pause(3000),
       {exactly(mv_http_parse_error, Phase::read,
                "the chunked trailer section exceeds the 256 KiB limit")}},
  };
  run_rows(rows);
}

// ---------------------------------------------------------------------------------------------
// Decompression bombs, and their honest neighbours just under the limits.

struct BombRow {
  std::string name;
  std::string encoding;
  std::string body;
  std::vector<Ending> endings;  // empty: the request succeeds with expected as its body
  std::string expected;
};

TEST(HostileHttp1, DecompressionBombs) {
  const Ending ratio = starting(mv_body_limit_error, Phase::decode, "decompression ratio ");
  const Ending size =
      starting(mv_body_limit_error, Phase::decode, "decompressed body exceeds the configured limit of ");
  const std::string zeros_8mib(8 << 20, '\0');
  const std::string two_mib_of_zeros(2 << 20, '\0');
  const std::string quarter_mib_of_zeros(1 << 18, '\0');

  // Each 2 MiB member of zeros compresses a little better than 1000:1 and each 256 KiB member a
  // little worse, so a body of many members is judged on all of them together.
  std::string members_over;
  for (int i = 0; i < 6; ++i) members_over += test::compress_bytes(two_mib_of_zeros, 31);
  std::string members_under;
  for (int i = 0; i < 40; ++i) members_under += test::compress_bytes(quarter_mib_of_zeros, 31);
  std::string members_past_size;
  for (int i = 0; i < 80; ++i) members_past_size += test::compress_bytes(quarter_mib_of_zeros, 31);

  std::string under_plain;
  std::string over_plain;
  std::string under = test::gzip_with_ratio(4 << 20, 990, 995, &under_plain);
  std::string over = test::gzip_with_ratio(4 << 20, 1003, 1010, &over_plain);
  ASSERT_FALSE(under.empty());
  ASSERT_FALSE(over.empty());

  std::vector<BombRow> rows = {
      {"gzip, one member", "gzip", test::compress_bytes(zeros_8mib, 31), {ratio}, ""},
      {"deflate with the zlib wrapper", "deflate", test::compress_bytes(zeros_8mib, 15), {ratio},
       ""},
      {"raw deflate", "deflate", test::compress_bytes(zeros_8mib, -15), {ratio}, ""},
      {"gzip, 6 members over the ratio", "gzip", members_over, {ratio}, ""},
      {"gzip, 40 members under the ratio", "gzip", members_under, {},
       std::string(40 << 18, '\0')},
      {"gzip, 80 members under the ratio, past 16 MiB", "gzip", members_past_size, {size}, ""},
      {"gzip, whole-body ratio just under 1000:1", "gzip", under, {}, under_plain},
      {"gzip, whole-body ratio just over 1000:1", "gzip", over, {ratio}, ""},
  };
  // br and zstd bombs stop at the same limits with the same errors; their damaged bodies fail as
  // gzip's do.
  const std::string zeros_64mib(64 << 20, '\0');
  // Under the ratio (about 256:1) and past the 16 MiB size limit.
  const std::string past_size = test::incompressible(64 << 10) + std::string(16 << 20, '\0');
  const std::string text = test::incompressible(1 << 20) + std::string(300 << 10, 't');
  const Ending truncated = exactly(mv_body_decode_error, Phase::decode,
                                   "compressed body ended before the end of its stream");
  const Ending malformed = exactly(mv_body_decode_error, Phase::decode, "malformed compressed data");
  struct Coding {
    const char* name;
    std::string (*compress)(const std::string&, int);
    int level;
  };
  std::vector<Coding> codings;
#ifdef MV_HAVE_BROTLI
  codings.push_back({"br", test::brotli_bytes, 11});
#endif
#ifdef MV_HAVE_ZSTD
  codings.push_back({"zstd", test::zstd_bytes, 19});
#endif
  for (const Coding& c : codings) {
    const std::string name = c.name;
    const std::string bomb = c.compress(zeros_64mib, c.level);
    std::string damaged = c.compress(text, 5);
    // Near the start: brotli has no checksum, so damage inside stored data would go unseen.
    for (size_t i = 2; i < 20; ++i) damaged[i] ^= 0x55;
    const std::string whole = c.compress(text, 5);
    rows.push_back({name + ", 64 MiB of zeros in " + std::to_string(bomb.size()) + " bytes", name, bomb, {ratio}, ""});
    rows.push_back({name + ", under the ratio, past 16 MiB", name, c.compress(past_size, 5), {size}, ""});
    rows.push_back({name + ", an honest body", name, whole, {}, text});
    rows.push_back({name + ", cut short", name, whole.substr(0, whole.size() / 2), {truncated}, ""});
    rows.push_back({name + ", damaged", name, damaged, {malformed}, ""});
  }
  for (const BombRow& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    {
      ScriptServer server(Script().read_request().send(
          "HTTP/1.1 200 OK\r\nContent-Encoding: " + row.encoding +
          "\r\nContent-Length: " + std::to_string(row.body.size()) + "\r\n\r\n" + row.body)
                              .read_until_close());
      ASSERT_TRUE(server.ok());
      HostileOutcome o = perform_hostile(url_of(server), 10000);
      if (row.endings.empty()) {
        test::hostile_report(row.name, o);
        EXPECT_EQ(o.rc, mv_ok) << test::describe(o);
        EXPECT_EQ(o.status, 200);
        EXPECT_TRUE(o.body == row.expected) << "body of " << o.body.size() << " bytes";
        EXPECT_EQ(o.pool_idle, 1u);
      } else {
        expect_ending(row.name, o, row.endings);
      }
    }
    EXPECT_TRUE(live.leak_free());
  }
}

// ---------------------------------------------------------------------------------------------
// Redirects without end, over one pooled keep-alive connection.

TEST(HostileHttp1, RedirectStormAndLoop) {
  struct RedirectRow {
    std::string name;
    std::vector<std::string> locations;  // answers to the requests in order, on one connection
    int32_t max_redirects;
    Ending ending;
  };
  std::vector<std::string> storm;
  for (int i = 1; i <= 40; ++i) storm.push_back("/hop/" + std::to_string(i));
  const std::vector<RedirectRow> rows = {
      {"a storm of fresh URLs, default limit", storm, kDefaultMaxRedirects,
       exactly(mv_too_many_redirects, Phase::read,
               "stopped after 10 redirects, and the server sent another; raise `redirects` if "
               "the chain is expected")},
      {"a storm of fresh URLs, limit 30", storm, 30,
       exactly(mv_too_many_redirects, Phase::read,
               "stopped after 30 redirects, and the server sent another; raise `redirects` if "
               "the chain is expected")},
      {"a loop through two URLs", {"/b", "/c", "/b"}, kDefaultMaxRedirects,
       exactly(mv_redirect_error, Phase::none,
               "redirect loop: hop 3 returns to a URL this request already visited")},
      {"a loop back to the first URL", {"/b", "/start"}, kDefaultMaxRedirects,
       exactly(mv_redirect_error, Phase::none,
               "redirect loop: hop 2 returns to a URL this request already visited")},
  };
  for (const RedirectRow& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    {
      Script script;
      for (const std::string& loc : row.locations) script.read_request().send(redirect_to(loc));
      script.read_until_close();
      ScriptServer server(script);
      ASSERT_TRUE(server.ok());
      int32_t max_redirects = row.max_redirects;
      HostileOutcome o = perform_hostile(url_of(server, "/start"), 5000, [&](RequestOptions* opt) {
        opt->max_redirects = max_redirects;
      });
      test::hostile_report(row.name, o);
      EXPECT_TRUE(test::ending_matches(row.ending, o)) << test::describe(o);
      // Every hop went out on the one pooled connection, which stayed fit for reuse.
      EXPECT_EQ(server.accepted(), 1);
      EXPECT_EQ(o.pool_idle, 1u);
    }
    EXPECT_TRUE(live.leak_free());
  }
}

// ---------------------------------------------------------------------------------------------
// A server that resets the connection in each phase of the exchange.

TEST(HostileHttp1, ResetsInEachPhase) {
  if (test::running_on_wine()) {
    GTEST_SKIP() << "wine: recv reports a connection the peer reset as an orderly close";
  }
  const Ending read_reset = starting(mv_io_error, Phase::read, "read failed (");
  const Ending write_reset = starting(mv_io_error, Phase::write, "write failed (");
  const std::vector<Row> rows = {
      // The kernel completes the connect; the reset meets the request's write or the first read.
      {"reset right after the accept", Script().reset(), {read_reset, write_reset}},
      {"reset after the request, before any byte", Script().read_request().reset(), {read_reset}},
      {"reset inside the head",
       Script().read_request().send("HTTP/1.1 200 OK\r\nContent-").pause(50).reset(),
       {read_reset}},
      {"reset inside a Content-Length body",
       Script()
           .read_request()
           .send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
           .pause(50)
           .reset(),
       {read_reset}},
      {"reset inside a chunked body",
       Script().read_request().send(std::string(kChunkedHead) + "a\r\n0123456789\r\n").pause(50)
           .reset(),
       {read_reset}},
      {"reset inside a body that runs until the close",
       Script().read_request().send("HTTP/1.1 200 OK\r\n\r\nsome of the body").pause(50).reset(),
       {read_reset}},
  };
  run_rows(rows);
}

}  // namespace
}  // namespace mv
