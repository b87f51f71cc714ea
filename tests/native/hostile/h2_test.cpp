// Hostile HTTP/2 servers through the whole request path (cleartext HTTP/2 by prior knowledge,
// with a pool): floods of control frames that never bring a response, a PUSH_PROMISE although
// the client turned push off (RFC 9113 section 8.4), and header blocks that never end
// (RFC 9113 section 6.10). Every row ends in its failure, in time, leaking nothing.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "hostile/hostile_names.h"
#include "hostile/hostile_peers.h"
#include "support/alloc_check.h"
#include "support/coding_bytes.h"

namespace mv {
namespace {

using test::be32;
using test::h2_frame;
using test::hpack_literal;
using test::hpack_status_200;

std::string repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The client's first request is stream 1.
constexpr uint32_t kStream = 1;

struct Row {
  std::string name;
  std::string prologue;  // once, after the request's HEADERS arrived
  std::string block;     // then again and again, every pause_ms
  int pause_ms;
  std::vector<Ending> endings;
};

void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    {
      RawH2Server server(row.prologue, row.block, row.pause_ms);
      ASSERT_NE(server.port(), 0);
      HostileOutcome o =
          perform_hostile(server.url(), test::hostile_deadline_ms(), [](RequestOptions* opts) {
            opts->http_version = HttpVersion::required;
          });
      expect_ending(row.name, o, row.endings);
    }
    EXPECT_TRUE(live.leak_free());
  }
}

// Protocol errors found by nghttp2, with its own text, or the session it ended.
// What nghttp2 says when a peer makes it queue more acknowledgements than it allows.
const Ending kFlood = exactly(mv_http_parse_error, Phase::read,
                              "HTTP/2 protocol error from the server: Flooding was detected in "
                              "this HTTP/2 session, and it must be closed");
// The bound on the CONTINUATION frames of one header block.
const Ending kContinuations = exactly(mv_http_parse_error, Phase::read,
                                      "HTTP/2 protocol error from the server: Too many "
                                      "CONTINUATION frames following a HEADER frame");
const Ending kBroke = exactly(mv_http_parse_error, Phase::read,
                              "the server broke the HTTP/2 protocol, so the session was ended");
const Ending kHeadLimit =
    exactly(mv_http_parse_error, Phase::read,
            "the HTTP/2 response head exceeds the 294144-byte header list limit");

// Control frames while the client waits for its response head: each is handled, none brings
// the response closer, so the request deadline ends the wait; a peer that makes nghttp2 queue
// too many acknowledgements is refused as a flood at once.
TEST(HostileH2, ControlFrameFloods) {
  const std::string ping = h2_frame(test::kFramePing, 0, 0, std::string(8, '\x07'));
  const std::string settings = h2_frame(test::kFrameSettings, 0, 0, "");
  // SETTINGS_MAX_CONCURRENT_STREAMS (0x3) = 100: each frame changes nothing but is acked.
  const std::string settings_entry =
      h2_frame(test::kFrameSettings, 0, 0, std::string("\x00\x03", 2) + be32(100));
  const std::string window_0 = h2_frame(test::kFrameWindowUpdate, 0, 0, be32(1));
  const std::string window_1 = h2_frame(test::kFrameWindowUpdate, 0, kStream, be32(1));
  // ":status: 100" with the name from the static table (RFC 7541 section 6.2.2, index 8).
  const std::string interim = h2_frame(test::kFrameHeaders, test::kFlagEndHeaders, kStream,
                                    std::string("\x08\x03", 2) + "100");
  const std::vector<Row> rows = {
      {"SETTINGS flood", "", repeat(settings, 2000), 5, {kFlood}},
      // A batch of 1000 frames is right at nghttp2's limit of queued acknowledgements: whether
      // one batch overflows it depends on how much of it a single read takes in, so the flood
      // refusal and the deadline are both the behaviour these rows show.
      {"SETTINGS flood with an entry each", "", repeat(settings_entry, 1000), 5,
       {kFlood, timed_out_waiting()}},
      {"SETTINGS flood, a few at a time", "", repeat(settings, 10), 2, {timed_out_waiting()}},
      {"PING flood", "", repeat(ping, 1000), 5, {timed_out_waiting(), kFlood}},
      {"PING flood, a few at a time", "", repeat(ping, 10), 2, {timed_out_waiting()}},
      {"WINDOW_UPDATE flood on the connection", "", repeat(window_0, 2000), 5, {timed_out_waiting()}},
      {"WINDOW_UPDATE flood on the stream", "", repeat(window_1, 2000), 5, {timed_out_waiting()}},
      {"endless interim heads", "", interim, 5, {timed_out_waiting()}},
  };
  run_rows(rows);
}

// Frames the client never asked for, and header blocks that would grow without end.
TEST(HostileH2, PushesAndEndlessHeaderBlocks) {
  const std::string open_head = h2_frame(test::kFrameHeaders, 0, kStream, hpack_status_200());
  const std::string field_frame =
      h2_frame(test::kFrameContinuation, 0, kStream, hpack_literal("x-f", std::string(100, 'v')));
  const std::string push =
      h2_frame(test::kFramePushPromise, test::kFlagEndHeaders, kStream,
            be32(2) + "\x82\x86\x84" + hpack_literal(":authority", "127.0.0.1"));
  // Twenty-two CONTINUATION frames of two 7000-byte fields each: about 308 KB, past the header
  // list limit.
  std::string big_block = open_head;
  for (int i = 0; i < 22; ++i) {
    std::string fields = hpack_literal("x-a" + std::to_string(i), std::string(7000, 'a')) +
                         hpack_literal("x-b" + std::to_string(i), std::string(7000, 'b'));
    big_block += h2_frame(test::kFrameContinuation, i == 21 ? test::kFlagEndHeaders : 0, kStream,
                       fields);
  }
  const std::vector<Row> rows = {
      {"PUSH_PROMISE with push turned off", push, "", 0, {kBroke}},
      {"a header block past the limit in CONTINUATION frames", big_block, "", 0, {kHeadLimit}},
      // Both are stopped by the bound on CONTINUATION frames long before the header limit, which
      // nghttp2 keeps from 1.61 (and where distributions backport it) and the session keeps
      // itself with an older nghttp2, such as the Windows test build's.
      {"a header block of endless CONTINUATION fields", open_head, field_frame, 0, {kContinuations}},
      {"a header block of endless empty CONTINUATION frames", open_head,
       h2_frame(test::kFrameContinuation, 0, kStream, ""), 1, {kContinuations}},
      // A literal field announcing a value of about 2 MB (RFC 7541 section 5.1 integer): the
      // HPACK decoder refuses the announced length before any of it arrives.
      {"one header field spread over endless CONTINUATION frames",
       h2_frame(test::kFrameHeaders, 0, kStream,
             hpack_status_200() + std::string(1, '\0') + std::string(1, '\x03') + "x-f" +
                 std::string("\x7f\xff\xff\x7f", 4)),
       h2_frame(test::kFrameContinuation, 0, kStream, std::string(1000, 'v')), 1, {kBroke}},
  };
  run_rows(rows);
}

// Bodies over HTTP/2 go through the same pipe and decoder as over HTTP/1.1: the same limits.
TEST(HostileH2, BombsAndBodyLimits) {
  const Ending ratio = starting(mv_body_limit_error, Phase::decode, "decompression ratio ");
  const Ending over_limit =
      starting(mv_body_limit_error, Phase::read, "response body exceeds the configured limit of ");
  auto head = [](const std::string& encoding) {
    std::string block = hpack_status_200();
    if (!encoding.empty()) block += hpack_literal("content-encoding", encoding);
    return h2_frame(test::kFrameHeaders, test::kFlagEndHeaders, kStream, block);
  };
  // DATA frames of at most 16384 bytes (the default SETTINGS_MAX_FRAME_SIZE), the last ending
  // the stream; all within the 4 MiB windows the client opens.
  auto data = [](const std::string& body) {
    std::string frames;
    for (size_t at = 0; at < body.size(); at += 16384) {
      bool last = at + 16384 >= body.size();
      frames += h2_frame(test::kFrameData, last ? test::kFlagEndStream : 0, kStream,
                      body.substr(at, 16384));
    }
    return frames;
  };
  const std::string zeros(8 << 20, '\0');
  struct BombRow {
    std::string name;
    std::string bytes;
    uint64_t limit;
    Ending ending;
  };
  std::vector<BombRow> rows = {
      {"gzip bomb", head("gzip") + data(test::compress_bytes(zeros, 31)), 0, ratio},
      {"deflate bomb", head("deflate") + data(test::compress_bytes(zeros, 15)), 0, ratio},
      {"DATA past the body limit", head("") + data(std::string(2 << 20, 'd')), 1 << 20,
       over_limit},
  };
#ifdef MV_HAVE_BROTLI
  rows.push_back({"br bomb", head("br") + data(test::brotli_bytes(zeros, 11)), 0, ratio});
#endif
#ifdef MV_HAVE_ZSTD
  rows.push_back({"zstd bomb", head("zstd") + data(test::zstd_bytes(zeros, 19)), 0, ratio});
#endif
  for (const BombRow& row : rows) {
    SCOPED_TRACE(row.name);
    LiveBlocks live;
    {
      RawH2Server server(row.bytes, "", 0);
      ASSERT_NE(server.port(), 0);
      uint64_t limit = row.limit;
      HostileOutcome o = perform_hostile(server.url(), 5000, [limit](RequestOptions* opts) {
        opts->http_version = HttpVersion::required;
        opts->max_body_bytes = limit;
      });
      expect_ending(row.name, o, {row.ending});
    }
    EXPECT_TRUE(live.leak_free());
  }
}

// DATA that keeps the socket full while the sink is slow: the deadline still ends the body.
TEST(HostileH2, DataFasterThanASlowSinkEndsAtTheDeadline) {
  std::string bytes =
      h2_frame(test::kFrameHeaders, test::kFlagEndHeaders, kStream, hpack_status_200());
  // Just under the 4 MiB windows the client opens, so the server may send it all at once.
  for (int i = 0; i < 255; ++i) {
    bytes += h2_frame(test::kFrameData, 0, kStream, std::string(16384, 'd'));
  }
  LiveBlocks live;
  {
    RawH2Server server(bytes, "", 0);
    ASSERT_NE(server.port(), 0);
    test::SlowSink slow;
    HostileOutcome o =
        perform_hostile(server.url(), test::hostile_deadline_ms(), [&](RequestOptions* opts) {
          opts->http_version = HttpVersion::required;
          opts->sink = &slow.sink;
        });
    expect_ending("HTTP/2 DATA faster than a slow sink", o, {timed_out()});
  }
  EXPECT_TRUE(live.leak_free());
}

}  // namespace
}  // namespace mv
