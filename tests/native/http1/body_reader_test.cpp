#include "http1/body_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/alloc.h"
#include "core/buffer.h"
#include "support/alloc_check.h"
#include "support/read_script.h"

namespace mv {
namespace {

using test::reads::bytes_of;
using test::reads::data;
using test::reads::end;
using test::reads::end_unconfirmed;
using test::reads::fail;
using test::reads::Fields;
using test::reads::fields_of;
using test::reads::in_pieces;
using test::reads::kScriptOps;
using test::reads::Op;
using test::reads::Script;

// Text that compresses only moderately, so the ratio limit stays out of the way.
std::string sample_text(size_t n, uint32_t state = 7) {
  // A linear congruential generator with a fixed start, so the text is the same in every run. The
  // letter comes from the bits above 16 because the low bits of such a generator repeat quickly.
  // From state 7, x wraps to 3429651764, x >> 16 is 52332, and 52332 % 26 = 20 gives 'u'.
  std::string s;
  s.reserve(n);
  uint32_t x = state;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  return s;
}

// data compressed by zlib: windowBits 31 makes a gzip member (RFC 1952), 15 a zlib stream
// (RFC 1950).
std::string gzip_of(const std::string& data, int window_bits = 31) {
  // The zeroed stream makes zlib use its default allocator.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // The bound must be asked for after deflateInit2, since it depends on the chosen settings. With
  // that much room a single deflate call with Z_FINISH can complete the stream, which is why
  // Z_STREAM_END is expected and no loop is needed. The string is cut to the real size afterwards.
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

// The chunked coding of data in chunks of at most size bytes, with the last chunk and an empty
// trailer section.
std::string chunked_of(const std::string& data, size_t size) {
  // Sizes are written in hex, so a 7000-byte chunk starts with "1b58". Ten bytes with size 4
  // become chunks of 4, 4 and 2; empty data gives just the last chunk. The size must not be 0, or
  // the loop would never advance.
  std::string out;
  char line[32];
  for (size_t i = 0; i < data.size(); i += size) {
    size_t n = std::min(size, data.size() - i);
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + data.substr(i, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}


// ---- a sink that fails or asks to stop ------------------------------------------------------

// Accepts writes into a memory buffer until write number fail_at (1-based); that write fails
// with code and, when stop is set, raises the sink's stopped flag as the host callback sink does.
struct TestSinkState {
  // Not owned: run() points it at its own body buffer, so the same buffer is inspected whichever
  // sink was used.
  ByteBuffer* buf;
  // Counts the failing call too, which makes fail_at 1-based.
  int writes = 0;
  int fail_at = 0;  // 0: never
  ErrorCode code = mv_io_error;
  bool stop = false;
};

// A failing write appends nothing, so the buffer holds exactly what earlier writes accepted. The
// count is raised before the comparison and is at least 1 there, which is why fail_at 0 never
// matches. The function leaves sink->delivered alone, yet check() compares that with the body
// size: the caller of the sink has to keep the count, and must not count a failed write.
ErrorCode test_sink_write(BodySink* sink, const uint8_t* bytes, uint64_t n, ErrorInfo* err) {
  TestSinkState* st = static_cast<TestSinkState*>(sink->ctx);
  if (++st->writes == st->fail_at) {
    if (st->stop) {
      sink->stopped = 1;
      error_set(err, st->code, Phase::read, "the body callback stopped the transfer");
    } else {
      error_set(err, st->code, Phase::write, "the disk is full");
    }
    return st->code;
  }
  // The other way to fail is a buffer that cannot grow, which the runs with failing allocations
  // can provoke. It must report mv_memory_error, the code check_everywhere() accepts for such
  // runs.
  if (!buffer_append(st->buf, bytes, n)) {
    error_set(err, mv_memory_error, Phase::read, "out of memory in the test sink");
    return mv_memory_error;
  }
  return mv_ok;
}

// ---- running a body -------------------------------------------------------------------------

BodyFraming by_length(uint64_t n) { return BodyFraming{BodyMode::length, n, 1}; }
BodyFraming chunked_framing() { return BodyFraming{BodyMode::chunked, 0, 1}; }
// The last value says whether the connection can be reused. It is 0 here because the close that
// ends the body also ends the connection.
BodyFraming until_close() { return BodyFraming{BodyMode::until_close, 0, 0}; }
BodyFraming no_body() { return BodyFraming{BodyMode::none, 0, 1}; }

// One input for the reader: how the body is framed, which bytes came with the head, what the
// stream then yields, and the settings of the pipe. It is kept const and copied from, so the same
// scenario can be run many times.
struct Scenario {
  const char* name;
  BodyFraming framing;
  std::string initial;  // bytes that came with the head
  std::vector<Op> ops;
  Fields headers = {};
  uint64_t limit = 0;
  bool no_decode = false;
  TestSinkState sink = {nullptr};  // fail_at 0: a plain memory sink
};

// Stands for a wire count that is not checked, used where framing bytes would make the number
// tedious to state.
constexpr uint64_t kAny = UINT64_MAX;

// Everything worth checking is copied in here before run() frees the pipe, the buffer and the
// headers, so an Outcome stays valid on its own.
struct Outcome {
  bool setup_failed = false;  // the test's own header list could not be built
  ErrorCode code = mv_ok;
  std::string message;
  Phase phase = Phase::none;
  std::string body;
  uint64_t delivered = 0;
  // Body bytes taken from the connection, before decoding and with chunk framing included:
  // "3\r\nabc\r\n0\r\n\r\n" counts as 13 although it delivers 3.
  uint64_t wire = 0;
  // Bytes received beyond the end of the message, whether they came with the head or in a later
  // read.
  uint64_t surplus = 0;
  int reads = 0;
  // The largest capacity the script stream recorded; check() holds it to kBodyReadBytes, however
  // much data the script offers.
  uint64_t largest_capacity = 0;
  int32_t stopped = 0;
  Fields trailers;
  Fields headers;  // the response headers after body_pipe_init
};

// read_all makes one body_read_all call; read_some calls body_read_some until the reader is done.
// Both must give the same result for a scenario.
enum class Driver { read_all, read_some };

// Builds the stream, sink and pipe, drives the body to its end or first error, then copies the
// results out and frees everything. Reading starts only if body_pipe_init succeeded, so a rejected
// encoding leaves the read count at 0.
Outcome run(const Scenario& s, Driver driver) {
  Outcome o;
  HeaderList headers;
  header_list_init_bounded(&headers);
  for (const auto& f : s.headers) {
    // Building the list allocates as well, so an injected failure can strike here. It is flagged
    // separately because it says nothing about the reader.
    if (header_list_add_cstr(&headers, f.first.c_str(), f.second.c_str()) != mv_ok) {
      header_list_free(&headers);
      o.setup_failed = true;
      return o;
    }
  }
  Script sc{s.ops};
  ByteStream stream{&kScriptOps, &sc};
  ByteBuffer body{};
  buffer_init(&body, 0, 0);
  BodySink sink;
  memory_sink_init(&sink, &body);
  // A copy, so the write count starts from the scenario's value in each run and fail_at means the
  // same write every time.
  TestSinkState st = s.sink;
  if (st.fail_at != 0) {
    st.buf = &body;
    // Only the write function and its context are replaced; the rest of the sink stays as
    // memory_sink_init left it.
    sink.write = test_sink_write;
    sink.ctx = &st;
  }
  const uint8_t* initial = s.initial.empty() ? nullptr : bytes_of(s.initial);
  ErrorInfo err{};
  BodyPipe pipe;
  ErrorCode rc = body_pipe_init(&pipe, &sink, &headers, s.no_decode, s.limit, &err);
  // Taken right after the init, before any reading, and also when the init failed. This is how the
  // tests see that decoding removes fields at once and that a rejected encoding leaves them in
  // place.
  o.headers = fields_of(headers);
  if (rc == mv_ok && driver == Driver::read_all) {
    rc = body_read_all(&stream, &s.framing, &pipe, initial, s.initial.size(), deadline_infinite(),
                       &err);
  } else if (rc == mv_ok) {
    BodyReader r;
    rc = body_reader_init(&r, &s.framing, initial, s.initial.size(), &err);
    if (rc == mv_ok) {
      // The guard bounds a reader that reports success without getting anywhere. If it runs out,
      // rc is still mv_ok with done unset, and the expectation after the loop fails instead of the
      // test hanging.
      for (int guard = 0; rc == mv_ok && !r.done && guard < 100000; ++guard) {
        rc = body_read_some(&r, &stream, &pipe, deadline_infinite(), &err);
      }
      EXPECT_TRUE(rc != mv_ok || r.done);
      body_reader_free(&r);
    }
  }
  o.code = rc;
  if (rc != mv_ok) {
    o.message = err.message;
    o.phase = err.phase;
  }
  o.body.assign(reinterpret_cast<const char*>(body.data), body.length);
  o.delivered = sink.delivered;
  o.wire = pipe.wire_bytes;
  o.surplus = pipe.surplus;
  o.reads = sc.reads;
  o.largest_capacity = sc.largest_capacity;
  o.stopped = sink.stopped;
  o.trailers = fields_of(pipe.trailers);
  // Reached after a failed body_pipe_init too, so a failed init must leave a pipe that can still
  // be freed.
  body_pipe_free(&pipe);
  buffer_free(&body);
  header_list_free(&headers);
  return o;
}

struct Expected {
  ErrorCode code = mv_ok;
  std::string message;
  Phase phase = Phase::none;
  std::optional<std::string> body;  // nullopt: not checked
  uint64_t wire = kAny;
  uint64_t surplus = 0;
  int reads = -1;  // -1: not checked
  Fields trailers = {};
  std::optional<Fields> headers = std::nullopt;  // nullopt: as given
};

// The wire count is a required argument, so a success must either state it or pass kAny; the
// number of reads is left unchecked unless given.
Expected ok(std::string body, uint64_t wire, uint64_t surplus = 0, int reads = -1) {
  Expected e;
  e.body = std::move(body);
  e.wire = wire;
  e.surplus = surplus;
  e.reads = reads;
  return e;
}

// The empty default body is a real expectation: nothing may have been delivered before the error.
// The wire count stays unchecked, and surplus is expected to be 0.
Expected failed(ErrorCode code, std::string message, Phase phase, std::string body = "") {
  Expected e;
  e.code = code;
  e.message = std::move(message);
  e.phase = phase;
  e.body = std::move(body);
  return e;
}

// Changes one field of a copy, so calls can be nested to change several. T is deduced from the
// field and from the value and the two must agree, which is why callers spell out types such as
// uint64_t{0} or std::optional<Fields>(...).
template <typename T>
Expected with(Expected e, T Expected::*field, T value) {
  e.*field = std::move(value);
  return e;
}

void check(const Scenario& s, const Outcome& o, const Expected& e) {
  EXPECT_EQ(o.code, e.code);
  EXPECT_EQ(o.message, e.message);
  EXPECT_EQ(o.phase, e.phase);
  if (e.body) {
    EXPECT_EQ(o.body.size(), e.body->size());
    EXPECT_TRUE(o.body == *e.body) << "the delivered body differs";
  }
  EXPECT_EQ(o.delivered, o.body.size());
  if (e.wire != kAny) {
    EXPECT_EQ(o.wire, e.wire);
  }
  EXPECT_EQ(o.surplus, e.surplus);
  if (e.reads >= 0) {
    EXPECT_EQ(o.reads, e.reads);
  }
  EXPECT_LE(o.largest_capacity, kBodyReadMostBytes);
  EXPECT_EQ(o.trailers, e.trailers);
  EXPECT_EQ(o.headers, e.headers ? *e.headers : s.headers);
}

// Runs the scenario whole and then again with each allocation failing in turn: such a run
// either ends as it should or reports mv_memory_error, and leaves nothing allocated.
void check_everywhere(const Scenario& s, const Expected& e) {
  for (Driver driver : {Driver::read_all, Driver::read_some}) {
    SCOPED_TRACE(driver == Driver::read_all ? "body_read_all" : "body_read_some");
    test::LiveBlocks live;
    Outcome o = run(s, driver);
    ASSERT_FALSE(o.setup_failed);
    check(s, o, e);
    EXPECT_TRUE(live.leak_free());
    int failing = 0;
    test::for_each_allocation_failure([&] {
      SCOPED_TRACE("with allocation " + std::to_string(failing++) + " failing");
      Outcome f = run(s, driver);
      if (f.setup_failed) return;
      if (f.code == mv_memory_error) {
        EXPECT_FALSE(f.message.empty());
        return;
      }
      check(s, f, e);
    });
  }
}

void run_table(const std::vector<std::pair<Scenario, Expected>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.name);
    check_everywhere(c.first, c.second);
  }
}

// ---- framing --------------------------------------------------------------------------------

TEST(BodyReader, LengthAndNoBody) {
  // Where fail() is the only operation and 0 reads are expected, touching the stream at all would
  // surface as an error. The reader does not shrink its read to the bytes still due: with "01234"
  // from the head and "56789ab" from one read, five bytes complete the length of 10 and the last
  // two become surplus. For until_close the end of the stream costs a read of its own, hence 3
  // reads for two pieces of data.
  const std::string ten = "0123456789";
  run_table({
      {{"a body that came entirely with the head needs no read", by_length(5), "hello",
        {fail(mv_io_error)}},
       ok("hello", 5, 0, 0)},
      {{"head bytes are used before the stream is read", by_length(10), "0123",
        {data("456789")}},
       ok(ten, 10, 0, 1)},
      {{"length 0 counts the bytes after the head as surplus", by_length(0), "HTTP/1.1 200",
        {fail(mv_io_error)}},
       ok("", 0, 12, 0)},
      {{"no body counts the bytes after the head as surplus", no_body(), "xyz",
        {fail(mv_io_error)}},
       ok("", 0, 3, 0)},
      {{"15 bytes arriving for length 10", by_length(10), "", {data(ten + "extra")}},
       ok(ten, 10, 5, 1)},
      {{"15 bytes with the head for length 10", by_length(10), ten + "extra", {fail(mv_io_error)}},
       ok(ten, 10, 5, 0)},
      {{"the surplus spans head bytes and a read", by_length(10), "01234",
        {data("56789ab")}},
       ok(ten, 10, 2, 1)},
      {{"a close after 3 of 10 bytes", by_length(10), "", {data("abc"), end()}},
       failed(mv_http_parse_error, "connection closed with 3 of 10 body bytes read", Phase::read,
              "abc")},
      {{"a close before any body byte", by_length(10), "", {end()}},
       failed(mv_http_parse_error, "connection closed with 0 of 10 body bytes read", Phase::read)},
      {{"a read failure keeps its code and message", by_length(10), "ab",
        {data("cd"), fail(mv_timeout_error)}},
       failed(mv_timeout_error, "scripted failure", Phase::read, "abcd")},
      {{"until_close ends at the end of the stream", until_close(), "ab",
        {data("cd"), data("ef"), end()}},
       ok("abcdef", 6, 0, 3)},
      {{"until_close with nothing at all", until_close(), "", {end()}}, ok("", 0, 0, 1)},
      {{"until_close read failure", until_close(), "", {data("ab"), fail(mv_io_error)}},
       failed(mv_io_error, "scripted failure", Phase::read, "ab")},
  });
}

// Only the end of the stream delimits an until_close body, so an end that TLS did not confirm
// with a close_notify may be a cut; a body with a length or chunked framing knows its own end,
// and a connection that then closes without close_notify costs it nothing.
TEST(BodyReader, AnUnconfirmedEndFailsOnlyABodyDelimitedByIt) {
  const char* truncated =
      "the TLS connection ended without close_notify after 6 body bytes: the body may be "
      "truncated";
  run_table({
      {{"until_close ended without close_notify", until_close(), "ab",
        {data("cd"), data("ef"), end_unconfirmed()}},
       failed(mv_io_error, truncated, Phase::read, "abcdef")},
      {{"until_close with nothing, then no close_notify", until_close(), "", {end_unconfirmed()}},
       failed(mv_io_error,
              "the TLS connection ended without close_notify after 0 body bytes: the body may be "
              "truncated",
              Phase::read)},
      {{"until_close ended by a close_notify", until_close(), "ab", {data("cd"), end()}},
       ok("abcd", 4, 0, 2)},
      {{"a complete length body needs no close_notify", by_length(6), "ab",
        {data("cdef"), end_unconfirmed()}},
       ok("abcdef", 6, 0, 1)},
      {{"a complete chunked body needs no close_notify", chunked_framing(), "",
        {data(chunked_of("abcdef", 4)), end_unconfirmed()}},
       ok("abcdef", kAny, 0, 1)},
      {{"a short length body keeps its own message", by_length(10), "",
        {data("abc"), end_unconfirmed()}},
       failed(mv_http_parse_error, "connection closed with 3 of 10 body bytes read", Phase::read,
              "abc")},
      {{"a cut chunked body keeps its own message", chunked_framing(), "",
        {data("5\r\nhel"), end_unconfirmed()}},
       failed(mv_http_parse_error, "connection closed inside a chunked body", Phase::read, "hel")},
  });
}

TEST(BodyReader, Chunked) {
  // The first 8 bytes, "5\r\nhello", come with the head in the first case. The line end after the
  // chunk data, the next size line and the trailers then arrive in pieces of 5, so the decoder has
  // to keep its state across reads.
  const std::string msg = "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\nX-Other: two\r\n\r\n";
  const Fields trailers = {{"X-Sum", "1"}, {"X-Other", "two"}};
  // The read that ends the trailer section also brings the first bytes of a next message.
  std::vector<Op> rest = in_pieces(msg.substr(8), 5);
  rest.back().bytes += "NEXT";
  // One chunk spanning pieces, then bytes of a next message that reach past the first piece
  // taken from the head bytes, so surplus comes both from the decoder and from pending.
  const std::string big(20000, 'a');
  // The size line "4e20\r\n", the data, its line end and the last chunk make 20013 bytes, followed
  // by 20000 of surplus. If the head bytes are taken 16384 at a time, the second piece ends at
  // 32768: the decoder hands back 12755 bytes and 7245 were never given to it, 20000 together.
  const std::string big_msg = chunked_of(big, 20000) + std::string(20000, 's');
  run_table({
      {{"trailers move to the pipe; bytes after them are surplus", chunked_framing(),
        msg.substr(0, 8), rest},
       with(ok("hello world", kAny, 4), &Expected::trailers, trailers)},
      {{"a whole chunked body with the head", chunked_framing(), msg + "HTTP/1.1 200",
        {fail(mv_io_error)}},
       with(ok("hello world", kAny, 12, 0), &Expected::trailers, trailers)},
      {{"no surplus, no trailers", chunked_framing(), "", {data("3\r\nabc\r\n0\r\n\r\n")}},
       ok("abc", 13, 0, 1)},
      {{"surplus from the decoder and from head bytes not yet used", chunked_framing(), big_msg,
        {fail(mv_io_error)}},
       ok(big, kAny, 20000, 0)},
      {{"a close inside the chunk data", chunked_framing(), "5\r\nhel", {end()}},
       failed(mv_http_parse_error, "connection closed inside a chunked body", Phase::read, "hel")},
      {{"a close inside the trailer section", chunked_framing(), "",
        {data("1\r\na\r\n0\r\nX-A: 1\r\n"), end()}},
       failed(mv_http_parse_error, "connection closed inside a chunked body", Phase::read, "a")},
      {{"bad chunk syntax keeps the decoder's code", chunked_framing(), "", {data("zz\r\n")}},
       failed(mv_http_parse_error, "malformed chunked encoding", Phase::read)},
  });
}

TEST(BodyReader, LargeBodiesInManyReads) {
  const std::string big = sample_text(50000);
  std::vector<Op> one_op = {data(big)};
  run_table({
      // The stream offers all 50000 bytes at once; each read that fills the buffer doubles it:
      // 16384, then 32768, then the last 848.
      {{"length in growing pieces", by_length(50000), "", one_op}, ok(big, 50000, 0, 3)},
      {{"head bytes beyond one piece", by_length(50000), big, {fail(mv_io_error)}},
       ok(big, 50000, 0, 0)},
      {{"until_close in small reads", until_close(), "", in_pieces(big, 3001)},
       ok(big, 50000, 0, 18)},
      {{"chunked across reads", chunked_framing(), "", in_pieces(chunked_of(big, 7000), 4096)},
       ok(big, chunked_of(big, 7000).size(), 0)},
  });
}

// Reads grow only while the data keeps filling them: a large body offered at once reaches the
// largest read, one that arrives in small pieces (or a small answer) stays at the first size.
TEST(BodyReader, ReadsGrowOnlyWhileTheyFill) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    uint64_t total;
    uint64_t largest;
  };
  const std::string four_mib = sample_text(4u << 20);
  const std::string small = sample_text(300000);
  const std::vector<Case> cases = {
      {"4 MiB offered at once", {data(four_mib)}, four_mib.size(), kBodyReadMostBytes},
      {"300 kB in 3001-byte pieces", in_pieces(small, 3001), small.size(), kBodyReadBytes},
      {"a small answer", {data("tiny")}, 4, kBodyReadBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Driver d : {Driver::read_all, Driver::read_some}) {
      Outcome o = run({c.name, by_length(c.total), "", c.ops}, d);
      EXPECT_EQ(o.code, mv_ok) << o.message;
      EXPECT_EQ(o.body.size(), c.total);
      EXPECT_EQ(o.largest_capacity, c.largest);
    }
  }
}

// ---- the pipe: limit, encodings, decoding ---------------------------------------------------

TEST(BodyReader, UndecodedLimit) {
  const std::string hundred(100, 'x');
  const std::string rejected =
      "response body exceeds the configured limit of 100 bytes (set another with "
      "mv_max_response_bytes())";
  auto limited = [](Scenario s) {
    s.limit = 100;
    return s;
  };
  run_table({
      {limited({"100 bytes pass a limit of 100", by_length(100), "", {data(hundred)}}),
       ok(hundred, 100)},
      {limited({"101 bytes fail, none delivered", by_length(101), "", {data(hundred + "y")}}),
       with(failed(mv_body_limit_error, rejected, Phase::read), &Expected::surplus, uint64_t{0})},
      {limited({"the piece that crosses the limit is not delivered", until_close(), "",
                {data(std::string(60, 'a')), data(std::string(41, 'b')), end()}}),
       failed(mv_body_limit_error, rejected, Phase::read, std::string(60, 'a'))},
      {limited({"chunk framing does not count", chunked_framing(), "",
                {data(chunked_of(hundred, 30))}}),
       ok(hundred, kAny)},
      {limited({"decoded chunk data counts", chunked_framing(), "",
                {data(chunked_of(hundred + "y", 30))}}),
       failed(mv_body_limit_error, rejected, Phase::read)},
  });
}

TEST(BodyReader, ContentEncodings) {
  const std::string text = sample_text(30000);
  const std::string gz = gzip_of(text);
  const std::string len = std::to_string(gz.size());
  const Fields gz_headers = {
      {"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}, {"Content-Length", len}};
  const Fields decoded_headers = {{"Content-Type", "text/plain"}};
  auto scenario = [](const char* name, BodyFraming f, std::vector<Op> ops, Fields h,
                     uint64_t limit = 0, bool no_decode = false) {
    Scenario s{name, f, "", std::move(ops), std::move(h)};
    s.limit = limit;
    s.no_decode = no_decode;
    return s;
  };
  const std::string stacked = "repeated Content-Encoding fields (a stacked encoding) are not supported";
  run_table({
      {scenario("identity passes through", by_length(3), {data("abc")},
                {{"Content-Encoding", "identity"}, {"Content-Length", "3"}}),
       ok("abc", 3)},
      {scenario("no Content-Encoding passes through", by_length(3), {data("abc")},
                {{"Content-Length", "3"}}),
       ok("abc", 3)},
      {scenario("gzip is decoded and its fields removed", by_length(gz.size()),
                in_pieces(gz, 1000), gz_headers),
       with(ok(text, gz.size()), &Expected::headers, std::optional<Fields>(decoded_headers))},
      {scenario("gzip in a chunked body", chunked_framing(), in_pieces(chunked_of(gz, 5000), 3000),
                {{"Content-Encoding", "x-gzip"}, {"Transfer-Encoding", "chunked"}}),
       with(ok(text, kAny), &Expected::headers,
            std::optional<Fields>(Fields{{"Transfer-Encoding", "chunked"}}))},
      {scenario("deflate is decoded", until_close(), in_pieces(gzip_of(text, 15), 4000),
                {{"Content-Encoding", "deflate"}}),
       with(ok(text, gzip_of(text, 15).size()), &Expected::headers, std::optional<Fields>(Fields{}))},
      {scenario("no_decode keeps the body and its fields", by_length(gz.size()),
                in_pieces(gz, 1000), gz_headers, 0, true),
       ok(gz, gz.size())},
      {scenario("no_decode takes a stacked encoding as it is", by_length(3), {data("abc")},
                {{"Content-Encoding", "gzip"}, {"Content-Encoding", "br"}}, 0, true),
       ok("abc", 3)},
      {scenario("two gzip fields are a stacked encoding", by_length(3), {data("abc")},
                {{"Content-Encoding", "gzip"}, {"Content-Encoding", "gzip"}}),
       with(failed(mv_body_decode_error, stacked, Phase::decode), &Expected::reads, 0)},
      {scenario("gzip then identity is stacked too", by_length(3), {data("abc")},
                {{"Content-Encoding", "gzip"}, {"Content-Encoding", "identity"}}),
       failed(mv_body_decode_error, stacked, Phase::decode)},
      {scenario("compress is not supported", by_length(3), {data("abc")},
                {{"Content-Encoding", "compress"}}),
       with(failed(mv_body_decode_error, "unsupported Content-Encoding: compress", Phase::decode),
            &Expected::reads, 0)},
      {scenario("a list of codings is not supported", by_length(3), {data("abc")},
                {{"Content-Encoding", "gzip, br"}}),
       failed(mv_body_decode_error, "unsupported Content-Encoding: gzip, br", Phase::decode)},
      {scenario("the limit applies to the decoded size", by_length(gz.size()),
                in_pieces(gz, 1000), gz_headers, 10000),
       with(with(failed(mv_body_limit_error,
                        "decompressed body exceeds the configured limit of 10000 bytes (set "
                        "another with mv_max_response_bytes())",
                        Phase::decode),
                 &Expected::body, std::optional<std::string>()),
            &Expected::headers, std::optional<Fields>(decoded_headers))},
      {scenario("the decoded size may reach the limit", by_length(gz.size()), in_pieces(gz, 1000),
                gz_headers, text.size()),
       with(ok(text, gz.size()), &Expected::headers, std::optional<Fields>(decoded_headers))},
  });
}

TEST(BodyReader, DecodedLimitDeliversNoMoreThanTheLimit) {
  const std::string text = sample_text(30000);
  const std::string gz = gzip_of(text);
  // Run directly because an Expected can only name an exact body. Here the bound and the content
  // matter: at most 10000 bytes, and those an unaltered start of the text.
  Scenario s{"limit", by_length(gz.size()), "", in_pieces(gz, 1000),
             {{"Content-Encoding", "gzip"}}};
  s.limit = 10000;
  Outcome o = run(s, Driver::read_all);
  EXPECT_EQ(o.code, mv_body_limit_error);
  EXPECT_LE(o.body.size(), 10000u);
  EXPECT_EQ(o.body, text.substr(0, o.body.size()));
}

TEST(BodyReader, TruncatedGzipFailsAtTheEnd) {
  const std::string text = sample_text(30000);
  const std::string gz = gzip_of(text);
  // A gzip member ends with 8 bytes of checksum and size, so dropping 20 bytes also removes 12
  // bytes of what precedes them. The framing uses the shortened length, so the reader sees a
  // complete body and only the decoder can tell that something is missing.
  const std::string cut = gz.substr(0, gz.size() - 20);
  for (Driver driver : {Driver::read_all, Driver::read_some}) {
    Scenario s{"cut", by_length(cut.size()), "", in_pieces(cut, 1000),
               {{"Content-Encoding", "gzip"}}};
    Outcome o = run(s, driver);
    EXPECT_EQ(o.code, mv_body_decode_error);
    EXPECT_EQ(o.phase, Phase::decode);
    EXPECT_EQ(o.wire, cut.size());
    EXPECT_EQ(o.body, text.substr(0, o.body.size()));
  }
}

// ---- sinks ----------------------------------------------------------------------------------

TEST(BodyReader, SinkFailurePassesThrough) {
  // The sink's code, message and phase must come through unchanged, even an unusual code such as
  // mv_body_not_replayable. In the first case "abc" from the head is write 1 and the read of
  // "defghij" leads to write 2, which fails: the body stays "abc" after 1 read. The decoded case
  // leaves the body unchecked because the sizes of the decoder's writes are not fixed here.
  const std::string text = sample_text(30000);
  const std::string gz = gzip_of(text);
  auto failing = [](Scenario s, int at, ErrorCode code, bool stop) {
    s.sink.fail_at = at;
    s.sink.code = code;
    s.sink.stop = stop;
    return s;
  };
  run_table({
      {failing({"the second write fails", by_length(10), "abc", {data("defghij")}}, 2,
               mv_io_error, false),
       with(failed(mv_io_error, "the disk is full", Phase::write, "abc"), &Expected::reads, 1)},
      {failing({"the first write fails", until_close(), "", {data("abc"), data("def")}}, 1,
               mv_body_not_replayable, false),
       with(failed(mv_body_not_replayable, "the disk is full", Phase::write), &Expected::reads, 1)},
      {failing({"a chunked body", chunked_framing(), "", {data("3\r\nabc\r\n"), data("3\r\ndef")}},
               2, mv_io_error, false),
       failed(mv_io_error, "the disk is full", Phase::write, "abc")},
      {failing({"a decoded body", by_length(gz.size()), "", in_pieces(gz, 1000),
                {{"Content-Encoding", "gzip"}}},
               3, mv_io_error, false),
       with(with(failed(mv_io_error, "the disk is full", Phase::write), &Expected::body,
                 std::optional<std::string>()),
            &Expected::headers, std::optional<Fields>(Fields{}))},
  });
  // Run outside the table because check() does not look at the stopped flag. The final fail()
  // would replace the sink's error if the reader went back to the stream after being told to stop.
  Scenario stop{"stop", by_length(10), "", {data("abc"), data("defghij"), fail(mv_io_error)}};
  stop.sink.fail_at = 2;
  stop.sink.code = mv_cancelled_error;
  stop.sink.stop = true;
  for (Driver driver : {Driver::read_all, Driver::read_some}) {
    Outcome o = run(stop, driver);
    EXPECT_EQ(o.code, mv_cancelled_error);
    EXPECT_EQ(o.message, "the body callback stopped the transfer");
    EXPECT_EQ(o.stopped, 1);
    EXPECT_EQ(o.body, "abc");
    EXPECT_EQ(o.reads, 2) << "no read after the sink asked to stop";
  }
}

// ---- stepping a streamed body ---------------------------------------------------------------

TEST(BodyReadSome, StepsPieceByPieceToDone) {
  // The totals after a call, not what that call added: body is everything delivered so far and
  // reads the sum of reads.
  struct Step {
    std::string body;
    int reads;
    int32_t done;
  };
  struct Case {
    const char* name;
    BodyFraming framing;
    std::string initial;
    std::vector<Op> ops;
    std::vector<Step> steps;  // the state after each call; the last is repeated once more
  };
  // A call handles one piece. Head bytes come first and cost no read, so "ab" is delivered with
  // the count still at 0, and the reads begin with the second call. A length body is done with its
  // last byte, whereas until_close needs a further call to see the end. Length 0 is done after one
  // call without touching the stream.
  const std::vector<Case> cases = {
      {"length", by_length(10), "ab", {data("cde"), data("fghij"), fail(mv_io_error)},
       {{"ab", 0, 0}, {"abcde", 1, 0}, {"abcdefghij", 2, 1}}},
      {"length 0", by_length(0), "zz", {fail(mv_io_error)}, {{"", 0, 1}}},
      {"until_close", until_close(), "", {data("ab"), end(), fail(mv_io_error)},
       {{"ab", 1, 0}, {"ab", 2, 1}}},
      {"chunked", chunked_framing(), "2\r\nab\r\n", {data("0\r\n\r\n"), fail(mv_io_error)},
       {{"ab", 0, 0}, {"ab", 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LiveBlocks live;
    Script sc{c.ops};
    ByteStream stream{&kScriptOps, &sc};
    ByteBuffer body{};
    BodySink sink;
    memory_sink_init(&sink, &body);
    ErrorInfo err{};
    BodyPipe pipe;
    // With no header list there is nothing to decode by, so the bytes reach the sink as they are.
    ASSERT_EQ(body_pipe_init(&pipe, &sink, nullptr, false, 0, &err), mv_ok);
    BodyReader r;
    ASSERT_EQ(body_reader_init(&r, &c.framing, bytes_of(c.initial), c.initial.size(), &err), mv_ok);
    std::vector<Step> steps = c.steps;
    steps.push_back(steps.back());  // once done, a further call does nothing
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      EXPECT_EQ(body_read_some(&r, &stream, &pipe, deadline_infinite(), &err), mv_ok) << err.message;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data), body.length), steps[i].body);
      EXPECT_EQ(sc.reads, steps[i].reads);
      EXPECT_EQ(r.done, steps[i].done);
    }
    body_reader_free(&r);
    body_pipe_free(&pipe);
    buffer_free(&body);
    EXPECT_TRUE(live.leak_free());
  }
}

TEST(BodyReadSome, FinishesTheDecoderWhenDone) {
  const std::string text = sample_text(5000);
  const std::string gz = gzip_of(text);
  test::LiveBlocks live;
  // The first compressed byte is passed as a head byte and the rest arrives in one read, which
  // gives the two calls expected below. This relies on the compressed text fitting into one read;
  // a much longer text would change the count.
  Script sc{{data(gz.substr(1)), fail(mv_io_error)}};
  ByteStream stream{&kScriptOps, &sc};
  ByteBuffer body{};
  BodySink sink;
  memory_sink_init(&sink, &body);
  HeaderList headers;
  header_list_init_bounded(&headers);
  ASSERT_EQ(header_list_add_cstr(&headers, "Content-Encoding", "gzip"), mv_ok);
  ErrorInfo err{};
  BodyPipe pipe;
  ASSERT_EQ(body_pipe_init(&pipe, &sink, &headers, false, 0, &err), mv_ok);
  EXPECT_EQ(pipe.decoding, 1);
  BodyFraming f = by_length(gz.size());
  BodyReader r;
  ASSERT_EQ(body_reader_init(&r, &f, bytes_of(gz), 1, &err), mv_ok);
  int calls = 0;
  while (!r.done && calls < 10) {
    ASSERT_EQ(body_read_some(&r, &stream, &pipe, deadline_infinite(), &err), mv_ok) << err.message;
    ++calls;
  }
  EXPECT_EQ(calls, 2);
  // The whole text must be there as soon as done is set, with no further call to draw output from
  // the decoder.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data), body.length), text);
  EXPECT_EQ(pipe.wire_bytes, gz.size());
  body_reader_free(&r);
  body_pipe_free(&pipe);
  header_list_free(&headers);
  buffer_free(&body);
  EXPECT_TRUE(live.leak_free());
}

// ---- body_pipe_deliver directly (the HTTP/2 path) -------------------------------------------

TEST(BodyPipe, DeliverWithoutReader) {
  test::for_each_allocation_failure([] {
    ByteBuffer body{};
    BodySink sink;
    memory_sink_init(&sink, &body);
    ErrorInfo err{};
    BodyPipe pipe;
    // Asserted under each injected failure, so setting up a pipe that does not decode must not
    // depend on an allocation. The limit of 5 serves the deliveries below.
    ASSERT_EQ(body_pipe_init(&pipe, &sink, nullptr, false, 5, &err), mv_ok);
    EXPECT_EQ(body_pipe_deliver(&pipe, nullptr, 0, &err), mv_ok);
    // The only delivery allowed to run out of memory. The later "de" must succeed whenever this
    // one did, so it has to fit into the space already obtained.
    ErrorCode rc = body_pipe_deliver(&pipe, bytes_of("abc"), 3, &err);
    if (rc == mv_ok) {
      // 3 + 3 would exceed 5, so the piece is refused whole. It must not count towards the total
      // either: the next delivery of 2 bytes brings it to exactly 5 and is accepted.
      EXPECT_EQ(body_pipe_deliver(&pipe, bytes_of("def"), 3, &err), mv_body_limit_error);
      EXPECT_EQ(body_pipe_deliver(&pipe, bytes_of("de"), 2, &err), mv_ok);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.data), body.length), "abcde");
      EXPECT_EQ(body_pipe_finish(&pipe, &err), mv_ok);
    } else {
      EXPECT_EQ(rc, mv_memory_error);
    }
    body_pipe_free(&pipe);
    buffer_free(&body);
  });
}

// Records the largest single write it takes.
ErrorCode largest_write_sink_write(BodySink* sink, const uint8_t* bytes, uint64_t n, ErrorInfo*) {
  auto* st = static_cast<std::pair<ByteBuffer*, uint64_t>*>(sink->ctx);
  if (n > st->second) st->second = n;
  return buffer_append(st->first, bytes, n) ? mv_ok : mv_memory_error;
}

// A piece that decodes to many times its size goes straight into a memory sink's buffer; any other
// sink gets it in writes that each come from a bounded part of the input, never all at once.
TEST(BodyPipe, ADecodedPieceReachesEachKindOfSink) {
  std::string text;
  for (int i = 0; text.size() < 4u * 1024 * 1024; ++i) {
    text += "line " + std::to_string(i % 1000) + " of a body that compresses well\n";
  }
  const std::string gz = gzip_of(text);
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory sink" : "another sink");
    ByteBuffer body{};
    std::pair<ByteBuffer*, uint64_t> state{&body, 0};
    BodySink sink;
    memory_sink_init(&sink, &body);
    if (!memory) {
      sink.write = largest_write_sink_write;
      sink.ctx = &state;
    }
    HeaderList headers;
    header_list_init_bounded(&headers);
    ASSERT_EQ(header_list_add_cstr(&headers, "Content-Encoding", "gzip"), mv_ok);
    ErrorInfo err{};
    BodyPipe pipe;
    ASSERT_EQ(body_pipe_init(&pipe, &sink, &headers, false, 0, &err), mv_ok);
    ASSERT_EQ(body_pipe_deliver(&pipe, bytes_of(gz), gz.size(), &err), mv_ok) << err.message;
    ASSERT_EQ(body_pipe_finish(&pipe, &err), mv_ok) << err.message;
    EXPECT_EQ(sink.delivered, text.size());
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(body.data), body.length) == text);
    if (memory) {
      EXPECT_EQ(pipe.scratch.capacity, 0u) << "decoded through a buffer of the pipe's own";
    } else {
      EXPECT_GT(state.second, 0u);
      EXPECT_LT(state.second, text.size() / 2);
    }
    body_pipe_free(&pipe);
    header_list_free(&headers);
    buffer_free(&body);
  }
}

// ---- connection_verdict ---------------------------------------------------------------------

TEST(ConnectionVerdict, Cases) {
  struct Case {
    const char* name;
    ErrorCode code;
    BodyFraming framing;
    Fields headers;
    // The minor HTTP version, which sets the default: 1 keeps the connection unless told to close,
    // 0 closes it unless told to keep it.
    int32_t minor;
    ReuseVerdict expected;
  };
  const BodyFraming len = by_length(5);
  // The result code is judged first: a parse error gives framing even on a body that ends with the
  // close. After a success, until_close rules out reuse whatever the Connection field or the
  // reusable mark says. Connection is read as a list over its repeated fields and without regard
  // to case, and a close token outweighs keep-alive.
  const std::vector<Case> cases = {
      {"HTTP/1.1 length", mv_ok, len, {}, 1, ReuseVerdict::ok},
      {"HTTP/1.1 chunked", mv_ok, chunked_framing(), {}, 1, ReuseVerdict::ok},
      {"no body", mv_ok, no_body(), {}, 1, ReuseVerdict::ok},
      {"HTTP/1.0 without keep-alive", mv_ok, len, {}, 0, ReuseVerdict::connection_close},
      {"HTTP/1.0 with another token", mv_ok, len, {{"Connection", "Upgrade"}}, 0,
       ReuseVerdict::connection_close},
      {"HTTP/1.0 with keep-alive", mv_ok, len, {{"Connection", "Keep-Alive"}}, 0, ReuseVerdict::ok},
      {"HTTP/1.1 Connection: Close", mv_ok, len, {{"Connection", "Close"}}, 1,
       ReuseVerdict::connection_close},
      {"HTTP/1.1 keep-alive, Upgrade", mv_ok, len, {{"Connection", "keep-alive, Upgrade"}}, 1,
       ReuseVerdict::ok},
      {"close in a second Connection field", mv_ok, len,
       {{"Connection", "keep-alive"}, {"Connection", "close"}}, 1, ReuseVerdict::connection_close},
      {"HTTP/1.0 keep-alive and close", mv_ok, len, {{"Connection", "keep-alive, close"}}, 0,
       ReuseVerdict::connection_close},
      {"not reusable", mv_ok, BodyFraming{BodyMode::length, 5, 0}, {}, 1,
       ReuseVerdict::close_framed},
      {"until_close", mv_ok, until_close(), {{"Connection", "keep-alive"}}, 1,
       ReuseVerdict::close_framed},
      {"until_close even if marked reusable", mv_ok, BodyFraming{BodyMode::until_close, 0, 1}, {}, 1,
       ReuseVerdict::close_framed},
      {"timeout", mv_timeout_error, len, {}, 1, ReuseVerdict::cancelled},
      {"cancelled", mv_cancelled_error, len, {}, 1, ReuseVerdict::cancelled},
      {"interrupted", mv_interrupted_error, len, {}, 1, ReuseVerdict::cancelled},
      {"tls error", mv_tls_error, len, {}, 1, ReuseVerdict::tls_error},
      {"tls certificate", mv_tls_certificate_error, len, {}, 1, ReuseVerdict::tls_error},
      {"tls unsupported", mv_tls_unsupported_error, len, {}, 1, ReuseVerdict::tls_error},
      {"io error", mv_io_error, len, {}, 1, ReuseVerdict::body_incomplete},
      {"closed", mv_closed, len, {}, 1, ReuseVerdict::body_incomplete},
      {"body limit", mv_body_limit_error, len, {}, 1, ReuseVerdict::body_incomplete},
      {"body decode", mv_body_decode_error, len, {}, 1, ReuseVerdict::body_incomplete},
      {"http parse", mv_http_parse_error, len, {}, 1, ReuseVerdict::framing},
      {"http parse on a closing connection", mv_http_parse_error, until_close(), {}, 0,
       ReuseVerdict::framing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h;
    header_list_init_bounded(&h);
    for (const auto& f : c.headers) {
      ASSERT_EQ(header_list_add_cstr(&h, f.first.c_str(), f.second.c_str()), mv_ok);
    }
    // Compared as integers so that a mismatch prints plain numbers.
    EXPECT_EQ(static_cast<int32_t>(connection_verdict(c.code, &c.framing, &h, c.minor)),
              static_cast<int32_t>(c.expected));
    header_list_free(&h);
  }
}

// A body that ended cleanly with bytes beyond the message still gets ok here: the callers turn
// ok into framing whenever the pipe counted surplus, so such a connection is never pooled.
TEST(ConnectionVerdict, SurplusIsTheCallersRule) {
  Scenario s{"surplus", by_length(10), "", {data("0123456789extra")}};
  Outcome o = run(s, Driver::read_all);
  ASSERT_EQ(o.code, mv_ok);
  EXPECT_EQ(o.surplus, 5u);
  BodyFraming f = by_length(10);
  // The function has no parameter for surplus, so the 5 extra bytes cannot influence the answer. A
  // null header list is treated like one without a Connection field.
  EXPECT_EQ(connection_verdict(mv_ok, &f, nullptr, 1), ReuseVerdict::ok);
}

}  // namespace
}  // namespace mv
