#include "http1/body_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/alloc.h"
#include "core/buffer.h"
#include "http1/request_head.h"
#include "net/url.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

// request_send_body over a scripted connection.

// What a write does once the connection has taken `budget` bytes.
enum class WriteEnd { none, closes, fails, fails_silently };

struct FakeConn {
  std::string written;
  std::vector<std::string> writes;  // one entry per stream_write call that took bytes
  uint64_t per_write = UINT64_MAX;  // most bytes taken by one write
  uint64_t budget = UINT64_MAX;     // bytes taken before `end` applies
  WriteEnd end = WriteEnd::none;
  int would_block_every = 0;  // every n-th write reports mv_wouldblock first
  int calls = 0;
};

int64_t fake_write(ByteStream* s, const uint8_t* bytes, uint64_t len, const Deadline*,
                   ErrorInfo* err) {
  auto* c = static_cast<FakeConn*>(s->impl);
  ++c->calls;
  if (c->would_block_every > 0 && c->calls % c->would_block_every == 0) {
    error_set(err, mv_wouldblock, Phase::write, "would block");
    return -1;
  }
  if (c->budget == 0) {
    switch (c->end) {
      case WriteEnd::closes:
        return 0;
      case WriteEnd::fails:
        error_set(err, mv_io_error, Phase::write, "send failed: connection reset");
        return -1;
      case WriteEnd::fails_silently:
        return -1;
      case WriteEnd::none:
        break;
    }
  }
  uint64_t n = len;
  if (n > c->per_write) n = c->per_write;
  if (n > c->budget) n = c->budget;
  c->budget -= n;
  std::string piece(reinterpret_cast<const char*>(bytes), n);
  c->written += piece;
  c->writes.push_back(piece);
  return static_cast<int64_t>(n);
}

const ByteStreamOps kFakeOps = {"fake", nullptr, fake_write, nullptr, nullptr, nullptr, nullptr};

struct PieceSource {
  std::vector<std::string> pieces;  // yielded in order; then length 0 forever
  size_t next = 0;
  int calls = 0;
  ErrorCode fail_at_call = mv_ok;  // when set, the call numbered fail_call fails with it
  int fail_call = 0;
};

ErrorCode piece_read(void* state, const uint8_t** out_data, uint64_t* out_len, const Deadline* d,
                     ErrorInfo* err) {
  auto* s = static_cast<PieceSource*>(state);
  EXPECT_NE(d, nullptr);
  ++s->calls;
  if (s->fail_at_call != mv_ok && s->calls == s->fail_call) {
    error_set(err, s->fail_at_call, Phase::write, "the body function failed on call %d", s->calls);
    return s->fail_at_call;
  }
  if (s->next < s->pieces.size()) {
    const std::string& p = s->pieces[s->next++];
    *out_data = reinterpret_cast<const uint8_t*>(p.data());
    *out_len = p.size();
  } else {
    *out_data = nullptr;
    *out_len = 0;
  }
  return mv_ok;
}

struct BufferOwner {
  ByteBuffer buf{};
  ~BufferOwner() { buffer_free(&buf); }
};

// A head buffer holding `head_text` with exactly `capacity` bytes reserved.
void fill_head(ByteBuffer* buf, const std::string& head_text, uint64_t capacity) {
  ASSERT_TRUE(buffer_init(buf, capacity, capacity));
  ASSERT_EQ(buf->capacity, capacity);
  ASSERT_TRUE(buffer_append(buf, head_text.data(), head_text.size()));
}

const std::string kHead = "POST / HTTP/1.1\r\nHost: h\r\n\r\n";

// A scripted connection with kHead waiting in its head buffer, ready for one request_send_body.
struct SendRig {
  FakeConn conn;
  ByteStream stream{&kFakeOps, &conn};
  BufferOwner head;
  ErrorInfo err{};

  void ready(uint64_t capacity = 512) { fill_head(&head.buf, kHead, capacity); }
  ErrorCode send_raw(const std::string& body, uint64_t* sent) {
    return request_send_body(&stream, &head.buf, reinterpret_cast<const uint8_t*>(body.data()),
                             body.size(), nullptr, deadline_infinite(), &err, sent);
  }
  ErrorCode send_streamed(BodySource* source, uint64_t* sent = nullptr) {
    return request_send_body(&stream, &head.buf, nullptr, 0, source, deadline_infinite(), &err,
                             sent);
  }
};

TEST(RequestSendBodyTest, RawBodyJoinsTheHeadWhenItFits) {
  struct Row {
    const char* name;
    uint64_t capacity;
    std::string body;
    std::vector<std::string> writes;
  } rows[] = {
      {"no body: one write", 512, "", {kHead}},
      {"small body: same write", 512, "hello", {kHead + "hello"}},
      {"exactly the room left", kHead.size() + 5, "hello", {kHead + "hello"}},
      {"one byte more than the room: second write", kHead.size() + 4, "hello", {kHead, "hello"}},
      {"large body", 512, std::string(1000, 'b'), {kHead, std::string(1000, 'b')}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SendRig rig;
    rig.ready(row.capacity);
    uint64_t sent = 0;
    EXPECT_EQ(rig.send_raw(row.body, &sent), mv_ok) << rig.err.message;
    EXPECT_EQ(rig.conn.writes, row.writes);
    EXPECT_EQ(sent, kHead.size() + row.body.size());
  }
}

TEST(RequestSendBodyTest, StreamedBodyIsChunkedPieceByPiece) {
  PieceSource src;
  src.pieces = {"ab", "cde", std::string(300, 'x')};
  BodySource source{piece_read, nullptr, &src, nullptr, 0, 0};
  SendRig rig;
  rig.ready();
  uint64_t sent = 0;
  ASSERT_EQ(rig.send_streamed(&source, &sent), mv_ok) << rig.err.message;
  const std::vector<std::string> expected = {
      kHead, "2\r\n", "ab", "\r\n", "3\r\n", "cde", "\r\n", "12c\r\n", std::string(300, 'x'),
      "\r\n", "0\r\n", "\r\n"};
  EXPECT_EQ(rig.conn.writes, expected);
  EXPECT_EQ(sent, kHead.size() + 2 + 3 + 300) << "data bytes only, no chunk framing";
  EXPECT_EQ(src.calls, 4) << "the source is not asked again after its end";
}

// A sized source goes without chunk framing, and never past or short of the length its head
// announced.
TEST(RequestSendBodyTest, SizedStreamGoesAsItIsAndMustMatchItsLength) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    uint64_t size;
    ErrorCode rc;
    std::string written;  // after the head
    const char* message;
  } rows[] = {
      {"exact", {"ab", "cde"}, 5, mv_ok, "abcde", ""},
      {"empty", {}, 0, mv_ok, "", ""},
      {"longer", {"ab", "cdef"}, 5, mv_io_error, "ab",
       "the request body is longer than the 5 bytes its Content-Length announced"},
      {"shorter", {"ab"}, 5, mv_io_error, "ab",
       "the request body ended 3 bytes short of the 5 its Content-Length announced"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PieceSource src;
    src.pieces = row.pieces;
    BodySource source{piece_read, nullptr, &src, nullptr, 1, row.size};
    SendRig rig;
    rig.ready();
    uint64_t sent = 0;
    EXPECT_EQ(rig.send_streamed(&source, &sent), row.rc);
    EXPECT_EQ(rig.conn.written, kHead + row.written);
    EXPECT_EQ(sent, kHead.size() + row.written.size());
    if (row.rc != mv_ok) {
      EXPECT_STREQ(rig.err.message, row.message);
    }
  }
}

TEST(RequestSendBodyTest, OneBytePerWriteStillSendsEverything) {
  PieceSource src;
  src.pieces = {"ab", "cde"};
  BodySource source{piece_read, nullptr, &src, nullptr, 0, 0};
  SendRig rig;
  rig.conn.per_write = 1;
  rig.conn.would_block_every = 3;
  rig.ready();
  uint64_t sent = 0;
  ASSERT_EQ(rig.send_streamed(&source, &sent), mv_ok) << rig.err.message;
  EXPECT_EQ(rig.conn.written, kHead + "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n");
  EXPECT_EQ(sent, kHead.size() + 5);

  // A raw body over the same connection.
  SendRig raw;
  raw.conn.per_write = 1;
  raw.ready();
  const std::string body = "hello";
  // No ErrorInfo this time: a caller may pass none.
  ASSERT_EQ(request_send_body(&raw.stream, &raw.head.buf,
                              reinterpret_cast<const uint8_t*>(body.data()), body.size(), nullptr,
                              deadline_infinite(), nullptr, &sent),
            mv_ok);
  EXPECT_EQ(raw.conn.written, kHead + body);
}

TEST(RequestSendBodyTest, WriteFailuresEndTheSend) {
  struct Row {
    const char* name;
    uint64_t budget;  // bytes the connection takes first
    WriteEnd end;
    bool streamed;
    ErrorCode code;
    const char* message;
    uint64_t sent;
  } rows[] = {
      {"closes during the head", 5, WriteEnd::closes, false, mv_closed,
       "connection closed while writing", 0},
      {"closes during the raw body", kHead.size() + 10, WriteEnd::closes, false, mv_closed,
       "connection closed while writing", kHead.size()},
      {"fails during the raw body", kHead.size(), WriteEnd::fails, false, mv_io_error,
       "send failed: connection reset", kHead.size()},
      {"fails without a record", 0, WriteEnd::fails_silently, false, mv_io_error, "", 0},
      {"closes after the first piece", kHead.size() + 3 + 2 + 2, WriteEnd::closes, true,
       mv_closed, "connection closed while writing", kHead.size() + 2},
      {"closes inside a piece", kHead.size() + 3 + 2 + 2 + 3 + 1, WriteEnd::closes, true,
       mv_closed, "connection closed while writing", kHead.size() + 2},
      {"fails on the last chunk", kHead.size() + 7 + 8 + 3, WriteEnd::fails, true, mv_io_error,
       "send failed: connection reset", kHead.size() + 5},
  };
  const std::string body(2000, 'r');
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PieceSource src;
    src.pieces = {"ab", "cde"};
    BodySource source{piece_read, nullptr, &src, nullptr, 0, 0};
    SendRig rig;
    rig.conn.budget = row.budget;
    rig.conn.end = row.end;
    rig.ready();
    uint64_t sent = 99;
    ErrorCode rc = row.streamed ? rig.send_streamed(&source, &sent) : rig.send_raw(body, &sent);
    EXPECT_EQ(rc, row.code);
    EXPECT_STREQ(rig.err.message, row.message);
    EXPECT_EQ(sent, row.sent);
    EXPECT_EQ(rig.conn.written.size(), row.budget) << "nothing after the failure";
  }
}

TEST(RequestSendBodyTest, ExpiredDeadlineStopsBeforeWriting) {
  SendRig rig;
  rig.ready();
  Deadline past = deadline_after_ms(0);
  EXPECT_EQ(request_send_body(&rig.stream, &rig.head.buf, nullptr, 0, nullptr, past, &rig.err,
                              nullptr),
            mv_timeout_error);
  EXPECT_EQ(rig.err.phase, Phase::write);
  EXPECT_TRUE(rig.conn.written.empty());
}

TEST(RequestSendBodyTest, BodyFunctionFailureKeepsItsCodeAndMessage) {
  struct Row {
    const char* name;
    int fail_call;
    ErrorCode code;
    std::string written_after_head;
  } rows[] = {
      {"first call", 1, mv_cancelled_error, ""},
      {"after one piece", 2, mv_interrupted_error, "2\r\nab\r\n"},
      {"in place of the end", 3, mv_timeout_error, "2\r\nab\r\n3\r\ncde\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PieceSource src;
    src.pieces = {"ab", "cde"};
    src.fail_at_call = row.code;
    src.fail_call = row.fail_call;
    BodySource source{piece_read, nullptr, &src, nullptr, 0, 0};
    SendRig rig;
    rig.ready();
    EXPECT_EQ(rig.send_streamed(&source), row.code);
    EXPECT_EQ(rig.err.code, row.code);
    EXPECT_EQ(std::string(rig.err.message),
              "the body function failed on call " + std::to_string(row.fail_call));
    EXPECT_EQ(rig.conn.written, kHead + row.written_after_head);
    EXPECT_EQ(src.calls, row.fail_call) << "never called again after a failure";
  }
}

ErrorCode piece_without_data(void*, const uint8_t** out_data, uint64_t* out_len, const Deadline*,
                             ErrorInfo*) {
  *out_data = nullptr;
  *out_len = 4;
  return mv_ok;
}

TEST(RequestSendBodyTest, PieceWithoutDataIsRefused) {
  BodySource source{piece_without_data, nullptr, nullptr, nullptr, 0, 0};
  SendRig rig;
  rig.ready();
  EXPECT_EQ(rig.send_streamed(&source), mv_io_error);
  EXPECT_EQ(rig.conn.written, kHead);
}

// The HTTP/1.1 send path as the perform loop runs it: build, serialize, send.
TEST(RequestSendBodyTest, HeadAndBodySurviveEveryAllocationFailure) {
  const char* url_text = "http://h:8080/upload";
  ParsedUrl url{};
  ASSERT_EQ(url_parse(&url, url_text, url_text + std::strlen(url_text)), mv_ok);
  const std::string body = "0123456789";
  test::for_each_allocation_failure([&] {
    for (int streamed = 0; streamed < 2; ++streamed) {
      PieceSource src;
      src.pieces = {"01234", "56789"};
      BodySource source{streamed ? piece_read : nullptr, nullptr, &src, nullptr, 0, 0};
      RequestHeadHop hop{};
      hop.method = "POST";
      hop.body_length = streamed ? 0 : body.size();
      hop.streamed = streamed;
      RequestHead head;
      ByteBuffer buf{};
      ErrorInfo err{};
      FakeConn conn;
      ByteStream stream{&kFakeOps, &conn};
      ErrorCode rc = request_head_build(&head, &hop, &url, nullptr, nullptr, &err);
      if (rc == mv_ok) rc = request_head_serialize(&head, &buf, &err);
      if (rc == mv_ok) {
        const uint8_t* raw = streamed ? nullptr : reinterpret_cast<const uint8_t*>(body.data());
        rc = request_send_body(&stream, &buf, raw, hop.body_length, &source, deadline_infinite(),
                               &err, nullptr);
        EXPECT_EQ(rc, mv_ok) << "sending allocates nothing";
        const std::string tail =
            streamed ? "Transfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n"
                     : "Content-Length: 10\r\n\r\n0123456789";
        EXPECT_EQ(conn.written.substr(conn.written.size() - tail.size()), tail);
      } else {
        EXPECT_EQ(rc, mv_memory_error);
      }
      buffer_free(&buf);
      request_head_free(&head);
    }
  });
  url_free(&url);
}

}  // namespace
}  // namespace mv
