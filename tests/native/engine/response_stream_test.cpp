#include "engine/response_stream.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/alloc.h"
#include "core/buffer.h"
#include "http1/response_head.h"
#include "net/tcp.h"
#include "pool/pool.h"
#include "support/alloc_check.h"
#include "support/script_server.h"

namespace mv {
namespace {

using test::Script;
using test::ScriptServer;

// The byte at position i depends on i alone, so a shorter pattern is a prefix of a longer one.
// AFailureMidBodyFailsTheStream uses this: it announces pattern(1000), sends pattern(10) and
// expects exactly those ten bytes.
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back("0123456789abcdef"[i % 16]);
  return s;
}

// data as one gzip member (RFC 1952).
std::string gzip_of(const std::string& data) {
  z_stream zs{};
  // The window bits 31 are 15 for a 32 KiB window plus 16, which asks zlib for a gzip wrapper in
  // place of the zlib one.
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest size the output can need, so a single deflate call with
  // Z_FINISH can reach Z_STREAM_END. The string is cut to total_out afterwards.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Each line in extra must bring its own CRLF, because the last CRLF added here is the blank line
// that ends the head. For "hello" and "Connection: close\r\n" the head announces 5 bytes and
// carries one more field.
std::string head_with_length(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n";
}

// A stream over a real loopback connection whose head has been read, as the perform loop leaves
// it. Everything the fixture made is released in its destructor, the stream included.
class Opened {
 public:
  Opened(ScriptServer& server, ConnectionPool* pool, int32_t stream_timeout_ms = 0,
         int32_t timeout_ms = 10000, uint64_t max_body_bytes = 0, int32_t idle_timeout_ms = 0) {
    request_options_init(&opts_);
    opts_.max_body_bytes = max_body_bytes;
    opts_.stream_timeout_ms = stream_timeout_ms;
    opts_.timeout_ms = timeout_ms;
    if (idle_timeout_ms != 0) opts_.idle_timeout_ms = idle_timeout_ms;
    opts_.pool = pool;
    response_init(&resp_);
    response_head_init(&head_);
    std::memset(&rbuf_, 0, sizeof rbuf_);
    std::memset(&key_, 0, sizeof key_);
    error_clear(&err_);
    key_.scheme = const_cast<char*>("http");
    key_.host = const_cast<char*>(server.host());
    key_.port = server.port();
    Deadline d = deadline_after_ms(5000);
    rc_ = tcp_connect(&conn_, server.host(), server.port(), d, nullptr, &err_);
    if (rc_ != mv_ok) return;
    if (!buffer_init(&rbuf_, kResponseBufferInitialBytes, kResponseBufferLimitBytes)) {
      rc_ = mv_memory_error;
      return;
    }
    uint64_t head_len = 0;
    rc_ = read_final_response_head(conn_, &rbuf_, &head_, &head_len, d, &err_);
    if (rc_ == mv_ok) rc_ = decide_framing(&head_, false, &err_);
    if (rc_ != mv_ok) return;
    ResponseStreamSetup setup;
    std::memset(&setup, 0, sizeof setup);
    setup.connection = conn_;
    setup.pool = pool;
    setup.pool_key = &key_;
    setup.headers = &head_.headers;
    setup.framing = &head_.framing;
    setup.minor_version = head_.minor_version;
    setup.initial = rbuf_.data + head_len;
    setup.initial_len = rbuf_.length - head_len;
    setup.opts = &opts_;
    // As the perform loop hands it over: the request's total deadline with its idle limit.
    setup.deadline = deadline_with_idle(deadline_after_ms(request_options_timeout_ms(&opts_)),
                                        request_options_idle_timeout_ms(&opts_));
    rc_ = response_stream_open(&resp_, &setup, &err_);
    if (rc_ == mv_ok) {
      EXPECT_EQ(setup.connection, nullptr);
      conn_ = nullptr;
    }
  }
  ~Opened() {
    response_stream_destroy(resp_.stream);
    resp_.stream = nullptr;
    if (conn_ != nullptr) {
      stream_close(conn_);
      stream_destroy(conn_);
    }
    response_head_free(&head_);
    buffer_free(&rbuf_);
    response_free(&resp_);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;

  ErrorCode rc() const { return rc_; }
  ResponseStream* stream() { return resp_.stream; }
  const ErrorInfo& err() const { return err_; }

  // One read of up to n bytes, consuming them; the code lands in *out_rc.
  std::string read(uint64_t n, ErrorCode* out_rc, int32_t wait_ms = 0) {
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    // Cleared before each read, so err() describes the latest read and not an earlier one.
    error_clear(&err_);
    *out_rc = response_stream_read(stream(), n, &data, &len, wait_ms, &err_);
    // The bytes are copied out before they are consumed, so the result does not depend on the view
    // staying valid afterwards.
    std::string got(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    response_stream_consume(stream(), len);
    return got;
  }
  // Reads to the end in pieces of n; "" with the failing code in *out_rc on failure.
  std::string read_all(uint64_t n, ErrorCode* out_rc) {
    std::string all;
    // The bound turns a body that never ends into a test failure instead of a hang. The longest
    // use, 40000 bytes read 4 at a time, needs about 10000 rounds.
    for (int i = 0; i < 100000; ++i) {
      std::string piece = read(n, out_rc);
      // An empty piece with mv_ok is the end of the body. On a failure the bytes gathered before
      // it are still returned, so a test can check both the partial body and the code.
      if (*out_rc != mv_ok || piece.empty()) return all;
      EXPECT_LE(piece.size(), n);
      all += piece;
    }
    ADD_FAILURE() << "the body never ended";
    return all;
  }

 private:
  // A member and not a local of the constructor, because the stream setup is given its address.
  RequestOptions opts_;
  Response resp_;
  ResponseHead head_;
  ByteBuffer rbuf_;
  PoolKey key_;
  // Owned by the fixture until response_stream_open succeeds, and null from then on.
  ByteStream* conn_ = nullptr;
  ErrorInfo err_;
  ErrorCode rc_ = mv_ok;
};

// Owns a pool for one test and releases it at the end of the scope. stats() takes a fresh snapshot
// at each call, so two calls around a step show what that step changed.
struct PoolOwner {
  ConnectionPool* pool = pool_create(nullptr);
  ~PoolOwner() { pool_destroy(pool); }
  PoolStats stats() const {
    PoolStats s;
    pool_get_stats(pool, &s);
    return s;
  }
};

std::string trailer(const ResponseStream* s, const char* name) {
  const HeaderList* t = response_stream_trailers(s);
  const char* v = t != nullptr ? header_list_get(t, name) : nullptr;
  return v != nullptr ? v : "<none>";
}

TEST(ResponseStream, ReadsEveryFramingPiecewiseToTheEnd) {
  std::string body = pattern(40000);
  std::string chunked;
  for (size_t i = 0; i < body.size(); i += 7000) {
    std::string part = body.substr(i, 7000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  struct Case {
    const char* name;
    std::string response;
    uint64_t n;
  };
  const Case cases[] = {
      {"length, n 4", head_with_length(body) + body, 4},
      {"length, n larger than a piece", head_with_length(body) + body, 1 << 20},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n",
       1000},
      {"close-delimited", "HTTP/1.1 200 OK\r\n\r\n" + body, 3333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server sends 9000 bytes at a time, which does not line up with the 7000-byte chunks, so
    // chunks and their size lines get split between arrivals. No read_until_close follows, since
    // the close-delimited case can end only when the server closes.
    ScriptServer server(Script().send_slowly(c.response, 9000, 5));
    Opened o(server, nullptr);
    ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
    ErrorCode rc;
    EXPECT_EQ(o.read_all(c.n, &rc), body);
    EXPECT_EQ(rc, mv_ok) << o.err().message;
    // After the end, every read gives length 0.
    EXPECT_EQ(o.read(10, &rc), "");
    EXPECT_EQ(rc, mv_ok);
    EXPECT_TRUE(response_stream_trailers_ready(o.stream()));
  }
}

TEST(ResponseStream, SmallReadsOfOneBufferedPieceAndTheEarlyHandBack) {
  PoolOwner pool;
  // With read_until_close the server keeps its side open after the ten bytes, so the connection is
  // still fit for reuse when the stream is done with it.
  ScriptServer server(Script().send(head_with_length("0123456789") + "0123456789").read_until_close());
  Opened o(server, pool.pool);
  ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
  // Opening the stream does not hand the connection back, even if the whole body came in with the
  // head. The read below does.
  EXPECT_EQ(pool.stats().idle, 0u);
  ErrorCode rc;
  const uint8_t* data = nullptr;
  uint64_t len = 0;
  // A read does not consume: the same view comes back until the host consumes.
  ASSERT_EQ(response_stream_read(o.stream(), 4, &data, &len, 0, nullptr), mv_ok);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), len), "0123");
  // The last byte has arrived, so the connection is already back, before anything is consumed.
  EXPECT_EQ(pool.stats().idle, 1u);
  // Arrival frees the connection, but trailers wait for consumption. All ten bytes are still
  // unread here.
  EXPECT_FALSE(response_stream_trailers_ready(o.stream()));
  // Only one of the four bytes in view is consumed, so the next view starts at "1". The reads then
  // give "1234" and "5678" and leave the single byte "9".
  response_stream_consume(o.stream(), 1);
  EXPECT_EQ(o.read(4, &rc), "1234");
  EXPECT_EQ(o.read(4, &rc), "5678");
  // Consuming more than is unread takes only what is there.
  ASSERT_EQ(response_stream_read(o.stream(), 4, &data, &len, 0, nullptr), mv_ok);
  EXPECT_EQ(len, 1u);
  response_stream_consume(o.stream(), 1000);
  EXPECT_TRUE(response_stream_trailers_ready(o.stream()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(o.read(4, &rc), "");
    EXPECT_EQ(rc, mv_ok);
  }
  // Still one: reading on after the end does not hand the connection back again.
  EXPECT_EQ(pool.stats().idle, 1u);
  EXPECT_EQ(pool.stats().discarded_unusable, 0u);
}

TEST(ResponseStream, TrailersOnlyOnceTheLastByteIsConsumed) {
  std::string response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: abc123\r\nX-Done: yes\r\n\r\n";
  ScriptServer server(Script().send(response).read_until_close());
  Opened o(server, nullptr);
  ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
  ErrorCode rc;
  std::string got;
  EXPECT_FALSE(response_stream_trailers_ready(o.stream()));
  // The loop does not assume how the two chunks are cut into reads of up to 3 bytes. It relies
  // only on the total of 11 bytes, so the readiness check holds for any split.
  while (true) {
    std::string piece = o.read(3, &rc);
    ASSERT_EQ(rc, mv_ok) << o.err().message;
    if (piece.empty()) break;
    got += piece;
    // Ready exactly when the last byte has been consumed.
    EXPECT_EQ(response_stream_trailers_ready(o.stream()), got.size() == 11) << got;
  }
  EXPECT_EQ(got, "hello world");
  ASSERT_TRUE(response_stream_trailers_ready(o.stream()));
  EXPECT_EQ(trailer(o.stream(), "X-Checksum"), "abc123");
  EXPECT_EQ(trailer(o.stream(), "X-Done"), "yes");
}

TEST(ResponseStream, ABodilessResponseIsDoneAtOpen) {
  const char* const heads[] = {
      "HTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    PoolOwner pool;
    ScriptServer server(Script().send(head).read_until_close());
    Opened o(server, pool.pool);
    ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
    // Done before any read, and the connection is back in the pool already.
    EXPECT_TRUE(response_stream_trailers_ready(o.stream()));
    EXPECT_EQ(pool.stats().idle, 1u);
    ErrorCode rc;
    EXPECT_EQ(o.read(10, &rc), "");
    EXPECT_EQ(rc, mv_ok) << o.err().message;
  }
}

TEST(ResponseStream, AbortMidBodyDropsTheConnection) {
  PoolOwner pool;
  std::string body = pattern(100000);
  // The head promises 100000 bytes but only 1000 are sent. At the abort the connection is in the
  // middle of a message and cannot serve another request.
  ScriptServer server(Script().send(head_with_length(body) + body.substr(0, 1000)).read_until_close());
  Opened o(server, pool.pool);
  ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
  ErrorCode rc;
  EXPECT_EQ(o.read(10, &rc), body.substr(0, 10));
  response_stream_abort(o.stream());
  EXPECT_EQ(pool.stats().discarded_unusable, 1u);
  EXPECT_EQ(pool.stats().idle, 0u);
  // The second round shows that the aborted state stays: each later read gives the same code,
  // message and phase.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(o.read(10, &rc), "");
    EXPECT_EQ(rc, mv_cancelled_error);
    EXPECT_STREQ(o.err().message, "the response body was aborted");
    EXPECT_EQ(o.err().phase, Phase::read);
  }
  EXPECT_FALSE(response_stream_trailers_ready(o.stream()));
  // A second abort changes nothing.
  response_stream_abort(o.stream());
  EXPECT_EQ(pool.stats().discarded_unusable, 1u);
}

// Once the last byte has arrived, an abort no longer affects the connection, only the reader.
// Unconsumed bytes are given up and later reads report the cancellation, while a body consumed to
// its end stays a success.
TEST(ResponseStream, AbortAfterTheLastByte) {
  struct Case {
    const char* name;
    bool consume_all;
    ErrorCode later_read;
    bool trailers_ready;
  };
  const Case cases[] = {
      {"arrived but not consumed", false, mv_cancelled_error, false},
      {"consumed completely", true, mv_ok, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolOwner pool;
    ScriptServer server(Script().send(head_with_length("abcdef") + "abcdef").read_until_close());
    Opened o(server, pool.pool);
    ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
    ErrorCode rc;
    // Reading 2 bytes leaves "cdef" unread at the abort, and reading 6 leaves nothing.
    EXPECT_EQ(o.read(c.consume_all ? 6 : 2, &rc), c.consume_all ? "abcdef" : "ab");
    response_stream_abort(o.stream());
    // The connection went back with the last byte, reusable.
    EXPECT_EQ(pool.stats().idle, 1u);
    EXPECT_EQ(pool.stats().discarded_unusable, 0u);
    EXPECT_EQ(o.read(10, &rc), "");
    EXPECT_EQ(rc, c.later_read);
    EXPECT_EQ(response_stream_trailers_ready(o.stream()), c.trailers_ready);
  }
}

TEST(ResponseStream, TheVerdictDecidesWhetherThePoolKeepsTheConnection) {
  struct Case {
    const char* name;
    std::string response;
    uint64_t idle;
    uint64_t unusable;
  };
  // In the case with extra bytes the length is 5, so "EXTRA" stays behind on the connection. The
  // next response would seem to start with it, so the connection must not be kept although the
  // body itself is read without error.
  const Case cases[] = {
      {"keep-alive", head_with_length("hello") + "hello", 1, 0},
      {"Connection: close", head_with_length("hello", "Connection: close\r\n") + "hello", 0, 1},
      {"HTTP/1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, 1},
      {"bytes beyond the message", head_with_length("hello") + "helloEXTRA", 0, 1},
      {"no body (204)", "HTTP/1.1 204 No Content\r\n\r\n", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolOwner pool;
    ScriptServer server(Script().send(c.response).read_until_close());
    Opened o(server, pool.pool);
    ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
    ErrorCode rc;
    // The text is not compared, as this only drives the stream to its end. For the 204 the first
    // read is already empty.
    o.read_all(100, &rc);
    EXPECT_EQ(rc, mv_ok) << o.err().message;
    EXPECT_EQ(pool.stats().idle, c.idle);
    EXPECT_EQ(pool.stats().discarded_unusable, c.unusable);
  }
}

TEST(ResponseStream, WithoutAPoolTheConnectionClosesAtTheEnd) {
  ScriptServer server(Script().send(head_with_length("hello") + "hello").read_until_close());
  Opened o(server, nullptr);
  ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
  ErrorCode rc;
  // The fixture is still alive when the server is checked below, so the close comes from reaching
  // the end of the body and not from the destructor.
  EXPECT_EQ(o.read_all(100, &rc), "hello");
  // The server's read_until_close ends only when the client has closed.
  EXPECT_TRUE(server.wait_done(0, 2000));
}

TEST(ResponseStream, EachReadHasItsOwnWait) {
  // One byte every 150 ms: 1 s in all, but no single read waits longer than 400 ms.
  std::string body = pattern(7);
  ScriptServer server(Script().send(head_with_length(body)).send_slowly(body, 1, 150).read_until_close());
  Opened o(server, nullptr);
  ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
  std::string got;
  ErrorCode rc = mv_ok;
  for (int i = 0; i < 20 && rc == mv_ok; ++i) {
    // The seven bytes take about 1050 ms together, so a wait of 400 ms counted over the whole body
    // would run out before the last one.
    std::string piece = o.read(100, &rc, 400);
    if (rc == mv_ok && piece.empty()) break;
    got += piece;
  }
  EXPECT_EQ(rc, mv_ok) << o.err().message;
  EXPECT_EQ(got, body);
}

TEST(ResponseStream, AReadThatTimesOutFailsTheStream) {
  struct Case {
    const char* name;
    int32_t stream_timeout_ms;
    int32_t timeout_ms;
    int32_t idle_timeout_ms;
    int32_t wait_ms;
    int64_t expect_ms;
    const char* message;
  };
  const Case cases[] = {
      {"the read's own wait", 5000, 5000, 0, 150, 150,
       "the read wait of 0.15 s expired: no body bytes arrived"},
      {"stream_timeout_ms", 200, 5000, 0, 0, 200,
       "the read wait of 0.2 s expired: no body bytes arrived"},
      // The total deadline runs from the start of the request, not from the read, which begins
      // a little later.
      {"the total deadline", 0, 250, 0, 0, 200, "the total deadline of 0.25 s expired"},
      {"the idle limit", 0, 0, 200, 0, 200,
       "the idle limit of 0.2 s expired: no byte was sent or received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolOwner pool;
    ScriptServer server(Script().send(head_with_length("abcdef") + "ab").pause(3000));
    Opened o(server, pool.pool, c.stream_timeout_ms, c.timeout_ms, 0, c.idle_timeout_ms);
    ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
    ErrorCode rc;
    EXPECT_EQ(o.read(10, &rc, c.wait_ms), "ab");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(o.read(10, &rc, c.wait_ms), "");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(rc, mv_timeout_error);
    EXPECT_STREQ(o.err().message, c.message);
    EXPECT_GE(took, c.expect_ms - 20);
    EXPECT_LT(took, c.expect_ms + 1000);
    EXPECT_EQ(pool.stats().discarded_unusable, 1u);
    EXPECT_EQ(o.read(10, &rc, c.wait_ms), "");
    EXPECT_EQ(rc, mv_io_error);
    EXPECT_STREQ(o.err().message, "the response body failed earlier");
  }
}

TEST(ResponseStream, ALargeReadTakesEverythingThatHasArrivedButWaitsForNoMore) {
  const std::string first = pattern(150000);
  const std::string second = pattern(50000);
  struct Case {
    const char* name;
    int pause_ms;  // before the server sends the second part
    std::string expect_first_read;
  };
  const Case cases[] = {
      {"all of it arrived: one read from several transport reads", 0, first + second},
      {"the rest comes later: the read does not wait for it", 400, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolOwner pool;
    Script script;
    script.send(head_with_length(first + second));
    // Several sends, so that the client cannot get the body from one transport read.
    for (size_t at = 0; at < first.size(); at += 10000) script.send(first.substr(at, 10000));
    script.pause(c.pause_ms).send(second).read_until_close();
    ScriptServer server(script);
    Opened o(server, pool.pool);
    ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ErrorCode rc;
    EXPECT_EQ(o.read(1 << 20, &rc), c.expect_first_read);
    ASSERT_EQ(rc, mv_ok) << o.err().message;
    EXPECT_EQ(o.read_all(1 << 20, &rc), (first + second).substr(c.expect_first_read.size()));
    EXPECT_EQ(rc, mv_ok) << o.err().message;
  }
}

TEST(ResponseStream, AFailureMidBodyFailsTheStream) {
  PoolOwner pool;
  ScriptServer server(Script().send(head_with_length(pattern(1000)) + pattern(10)).close());
  Opened o(server, pool.pool);
  ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
  ErrorCode rc;
  EXPECT_EQ(o.read_all(100, &rc), pattern(10));
  // The exact code is left open for the read that meets the close. The fixed code and message are
  // required only from the next read on.
  EXPECT_NE(rc, mv_ok);
  EXPECT_NE(o.err().message[0], '\0');
  EXPECT_EQ(pool.stats().discarded_unusable, 1u);
  EXPECT_EQ(pool.stats().idle, 0u);
  EXPECT_EQ(o.read(100, &rc), "");
  EXPECT_EQ(rc, mv_io_error);
  EXPECT_STREQ(o.err().message, "the response body failed earlier");
  EXPECT_FALSE(response_stream_trailers_ready(o.stream()));
}

TEST(ResponseStream, DecodesAndKeepsTheLimit) {
  std::string plain = pattern(30000);
  std::string gz = gzip_of(plain);
  struct Case {
    const char* name;
    uint64_t max_body_bytes;
    ErrorCode expect;
  };
  // The repeating pattern compresses to far less than 20000 bytes, so Content-Length alone stays
  // under the limit. Only counting the 30000 decoded bytes can trip it.
  const Case cases[] = {
      {"decoded piecewise", 0, mv_ok},
      {"over the limit after decoding", 20000, mv_body_limit_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolOwner pool;
    ScriptServer server(
        Script().send(head_with_length(gz, "Content-Encoding: gzip\r\n") + gz).read_until_close());
    Opened o(server, pool.pool, 0, 10000, c.max_body_bytes);
    ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
    ErrorCode rc;
    std::string got = o.read_all(1000, &rc);
    EXPECT_EQ(rc, c.expect) << o.err().message;
    if (c.expect == mv_ok) {
      EXPECT_EQ(got, plain);
      EXPECT_EQ(pool.stats().idle, 1u);
    } else {
      // The limit also bounds what was handed out before the error, not just the final verdict.
      EXPECT_LE(got.size(), c.max_body_bytes);
      EXPECT_EQ(pool.stats().discarded_unusable, 1u);
    }
  }
}

TEST(ResponseStream, NullAndDestroyedPieces) {
  // Both outputs start with other values, so the checks below prove that a read on a null stream
  // resets them.
  const uint8_t* data = reinterpret_cast<const uint8_t*>("x");
  uint64_t len = 7;
  ErrorInfo err;
  error_clear(&err);
  EXPECT_EQ(response_stream_read(nullptr, 4, &data, &len, 0, &err), mv_io_error);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_STREQ(err.message, "the response body failed earlier");
  response_stream_consume(nullptr, 3);
  response_stream_abort(nullptr);
  EXPECT_FALSE(response_stream_trailers_ready(nullptr));
  EXPECT_EQ(response_stream_trailers(nullptr), nullptr);
  EXPECT_FALSE(response_stream_in_body_function(nullptr));
  EXPECT_EQ(response_stream_body_state(nullptr), nullptr);
  response_stream_destroy(nullptr);
}

TEST(ResponseStream, ThePoolOutlivesItsHandleWhileAStreamHoldsIt) {
  // The host may finalise the pool's handle first; the stream still hands its connection back.
  ConnectionPool* pool = pool_create(nullptr);
  ASSERT_NE(pool, nullptr);
  std::string body = pattern(100);
  ScriptServer server(Script().send(head_with_length(body) + body.substr(0, 50)).pause(200).send(body.substr(50)).read_until_close());
  {
    Opened o(server, pool);
    ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
    pool_destroy(pool);
    ErrorCode rc;
    EXPECT_EQ(o.read_all(30, &rc), body);
    EXPECT_EQ(rc, mv_ok);
  }
  EXPECT_TRUE(server.wait_done(0, 2000));
}

#ifndef _WIN32  // Windows has no fork
TEST(ResponseStream, AForkedChildNeitherReadsNorClosesTheParentsConnection) {
  std::string body = pattern(64);
  ScriptServer server(Script().send(head_with_length(body) + body.substr(0, 10)).pause(300).send(body.substr(10)).read_until_close());
  Opened o(server, nullptr);
  ASSERT_EQ(o.rc(), mv_ok) << o.err().message;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    ErrorInfo err;
    error_clear(&err);
    ErrorCode rc = response_stream_read(o.stream(), 4, &data, &len, 0, &err);
    bool ok = rc == mv_fork_error && err.phase == Phase::read &&
              std::strstr(err.message, "cannot be read in a forked child") != nullptr;
    response_stream_destroy(o.stream());
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ErrorCode rc;
  EXPECT_EQ(o.read_all(100, &rc), body);
  EXPECT_EQ(rc, mv_ok) << o.err().message;
}

#endif  // _WIN32

TEST(ResponseStream, LeavesNothingBehindWhenAllocationsFail) {
  std::string response =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Done: yes\r\n\r\n";
  // Created outside the repeated function, so its own setup is not part of the failing rounds.
  // Each round that gets that far opens a new connection to it.
  ScriptServer server(Script().send(response).read_until_close());
  test::for_each_allocation_failure([&] {
    // A null result is not checked, because Opened accepts a null pool and the round goes on
    // without one.
    ConnectionPool* pool = pool_create(nullptr);
    {
      Opened o(server, pool);
      if (o.rc() == mv_ok) {
        ErrorCode rc;
        std::string got = o.read_all(4, &rc);
        // A failed round is a valid outcome. But a round that reports success must deliver the
        // complete body and the trailer, so a failed allocation cannot pass as a short body.
        if (rc == mv_ok) {
          EXPECT_EQ(got, "hello world");
          EXPECT_EQ(trailer(o.stream(), "X-Done"), "yes");
        }
        response_stream_abort(o.stream());
      }
    }
    pool_destroy(pool);
  });
}

}  // namespace
}  // namespace mv
