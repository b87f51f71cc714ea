#include "http1/response_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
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
using test::reads::fail;
using test::reads::Fields;
using test::reads::fields_of;
using test::reads::in_pieces;
using test::reads::kScriptOps;
using test::reads::Op;
using test::reads::Script;

// Owns a ResponseHead for one test.
struct HeadOwner {
  ResponseHead head;
  HeadOwner() { response_head_init(&head); }
  ~HeadOwner() { response_head_free(&head); }
};

// ---- parse_response_head --------------------------------------------------------------------

struct Parsed {
  // The defaults are part of the expectation: parse() fills status, minor, reason and fields only
  // on success, so a refused result compares equal to refused() with those members untouched.
  ErrorCode code = mv_ok;
  std::string message;
  uint64_t len = 0;
  int32_t status = 0;
  int32_t minor = 0;
  std::string reason;
  Fields fields;
  bool operator==(const Parsed& o) const {
    return code == o.code && message == o.message && len == o.len && status == o.status &&
           minor == o.minor && reason == o.reason && fields == o.fields;
  }
};

// Lets a failed EXPECT_EQ print both sides readably. It has to sit in the same namespace as Parsed
// to be found by argument-dependent lookup. Fields show only as a count, so two results differing
// just in a field's text print alike.
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  os << "{code " << p.code << " '" << p.message << "', len " << p.len << ", " << p.status << " 1."
     << p.minor << " '" << p.reason << "', " << p.fields.size() << " fields}";
  return os;
}

// Parses the first len bytes of input with a fresh head. prev is the length already tried without
// finding the end, or 0 for a first attempt. Strings and fields are copied out before HeadOwner
// frees the head on return.
Parsed parse(const std::string& input, uint64_t len, uint64_t prev) {
  HeadOwner o;
  ErrorInfo err{};
  Parsed p;
  // len is written straight into the result whatever the outcome, so comparing with refused() also
  // requires it to be 0 after a refusal.
  p.code = parse_response_head(&o.head, bytes_of(input), len, prev, &p.len, &err);
  if (p.code == mv_ok) {
    p.status = o.head.status;
    p.minor = o.head.minor_version;
    p.reason = o.head.reason;
    // An incomplete head (mv_wouldblock) falls through both branches: it is no error, so neither
    // its message nor its phase is looked at.
    p.fields = fields_of(o.head.headers);
  } else if (p.code != mv_wouldblock) {
    p.message = err.message;
    EXPECT_EQ(err.phase, Phase::read);
  }
  return p;
}

// Expected success; code keeps its mv_ok default. len counts the head through its blank line and
// excludes body bytes: 17 + 19 + 8 + 2 = 46 for the first case, although "hello" follows.
Parsed good(uint64_t len, int32_t status, int32_t minor, std::string reason, Fields fields = {}) {
  Parsed p;
  p.len = len;
  p.status = status;
  p.minor = minor;
  p.reason = std::move(reason);
  p.fields = std::move(fields);
  return p;
}

// Expected refusal. The exact message matters, because all refusals share one code and the text
// alone tells which check fired.
Parsed refused(std::string message) {
  Parsed p;
  p.code = mv_http_parse_error;
  p.message = std::move(message);
  return p;
}

// Gives the lines "F0: v" up to F(n-1) without the closing blank line, which the caller appends.
std::string many_fields(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "F" + std::to_string(i) + ": v\r\n";
  return s;
}

TEST(ParseResponseHead, Cases) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string long_reason(200, 'r');
  Fields thousand;
  for (int i = 0; i < 1000; ++i) thousand.emplace_back("F" + std::to_string(i), "v");
  std::string nine_large;
  Fields nine_large_fields;
  for (int i = 0; i < 9; ++i) {
    nine_large += "X" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
    nine_large_fields.emplace_back("X" + std::to_string(i), std::string(8000, 'v'));
  }
  const std::string value16k(16384, 'v');
  const std::string value100k(100000, 'v');
  const std::string name4k(4096, 'n');
  struct Case {
    const char* name;
    std::string input;
    Parsed expected;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 with fields", ok + "Content-Length: 5\r\nX-A: b\r\n\r\nhello",
       good(46, 200, 1, "OK", {{"Content-Length", "5"}, {"X-A", "b"}})},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n", good(19, 200, 0, "OK")},
      {"no reason", "HTTP/1.1 404\r\n\r\n", good(16, 404, 1, "")},
      {"a reason is cut at 127 bytes", "HTTP/1.1 200 " + long_reason + "\r\n\r\n",
       good(217, 200, 1, long_reason.substr(0, 127))},
      {"status 100 and 599 are in range", "HTTP/1.1 599 x\r\n\r\n", good(18, 599, 1, "x")},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", refused("unsupported HTTP/1.2 response")},
      {"HTTP/1.9", "HTTP/1.9 200 OK\r\n\r\n", refused("unsupported HTTP/1.9 response")},
      {"status 600", "HTTP/1.1 600 x\r\n\r\n", refused("invalid status code 600")},
      {"status 099", "HTTP/1.1 099 x\r\n\r\n", refused("invalid status code 99")},
      {"status 000", "HTTP/1.1 000 x\r\n\r\n", refused("invalid status code 0")},
      {"garbage", "HTTP/1.1 OK\r\n\r\n", refused("malformed response head")},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", refused("malformed response head")},
      {"1000 fields", ok + many_fields(1000) + "\r\n",
       good((ok + many_fields(1000) + "\r\n").size(), 200, 1, "OK", thousand)},
      {"1001 fields", ok + many_fields(1001) + "\r\n",
       refused("the response head has more than 1000 fields")},
      {"1001 fields, the last malformed", ok + many_fields(1000) + "Bad Name: v\r\n\r\n",
       refused("the response head has more than 1000 fields")},
      {"folding", ok + "X-A: 1\r\n 2\r\n\r\n", refused("obsolete line folding in response headers")},
      // No field has a cap of its own: a head is bounded by its size and its number of fields.
      {"a 16 KiB value", ok + "X: " + value16k + "\r\n\r\n",
       good(17 + 3 + 16384 + 4, 200, 1, "OK", {{"X", value16k}})},
      {"a 100000-byte value", ok + "X: " + value100k + "\r\n\r\n",
       good(17 + 3 + 100000 + 4, 200, 1, "OK", {{"X", value100k}})},
      {"a 4096-byte name", ok + name4k + ": v\r\n\r\n",
       good(17 + 4096 + 5 + 2, 200, 1, "OK", {{name4k, "v"}})},
      {"nine 8000-byte values", ok + nine_large + "\r\n",
       good((ok + nine_large + "\r\n").size(), 200, 1, "OK", nine_large_fields)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.input, c.input.size(), 0), c.expected) << "whole";
    // Arriving one byte at a time, with the hint of what was seen before: only "incomplete" until
    // the head is there.
    uint64_t prev = 0;
    for (uint64_t n = 1; n <= c.input.size(); ++n) {
      Parsed p = parse(c.input, n, prev);
      if (p.code == mv_wouldblock) {
        prev = n;
        continue;
      }
      EXPECT_EQ(p, c.expected) << "byte by byte, at " << n;
      break;
    }
  }
}

// Two parses share one head without a free or init between them. If the second only appended,
// X-Interim would still be listed beside X-Final.
TEST(ParseResponseHead, ReplacesFieldsOfAnEarlierParse) {
  HeadOwner o;
  ErrorInfo err{};
  uint64_t len = 0;
  std::string a = "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n";
  std::string b = "HTTP/1.1 200 OK\r\nX-Final: 2\r\n\r\n";
  ASSERT_EQ(parse_response_head(&o.head, bytes_of(a), a.size(), 0, &len, &err), mv_ok);
  ASSERT_EQ(parse_response_head(&o.head, bytes_of(b), b.size(), 0, &len, &err), mv_ok);
  EXPECT_EQ(fields_of(o.head.headers), (Fields{{"X-Final", "2"}}));
  EXPECT_EQ(len, b.size());
}

// One read of a head over a script: the outcome, the head and what stays in the buffer.
struct ReadResult {
  ErrorCode code = mv_ok;
  std::string message;
  uint64_t head_len = 0;
  int32_t status = 0;
  Fields fields;
  std::string rest;  // buffer bytes after the head
};

// Runs one reader, read_response_head or read_final_response_head, since both take the same
// arguments. prefill stands for bytes received earlier. The script stays with the caller, who can
// inspect its read count afterwards.
template <typename ReadFn>
ReadResult run_read(ReadFn read, Script* sc, std::string prefill = "",
                    Deadline deadline = deadline_infinite()) {
  ByteStream stream{&kScriptOps, sc};
  ByteBuffer buf{};
  ReadResult r;
  // The perform loop's buffer; under allocation-failure injection its set-up may fail too.
  if (!buffer_init(&buf, kResponseBufferInitialBytes, kResponseBufferLimitBytes) ||
      !buffer_append(&buf, prefill.data(), prefill.size())) {
    buffer_free(&buf);
    // Reported just as the reader reports its own allocation failure, so the injection test can
    // accept either without telling them apart.
    r.code = mv_memory_error;
    r.message = "out of memory";
    return r;
  }
  HeadOwner o;
  ErrorInfo err{};
  r.code = read(&stream, &buf, &o.head, &r.head_len, deadline, &err);
  if (r.code == mv_ok) {
    r.status = o.head.status;
    r.fields = fields_of(o.head.headers);
    // The body starts head_len bytes from the front of the buffer. It must be copied here, before
    // buffer_free releases the storage.
    r.rest.assign(reinterpret_cast<const char*>(buf.data) + r.head_len,
                  static_cast<size_t>(buf.length - r.head_len));
  } else {
    r.message = err.message;
  }
  buffer_free(&buf);
  return r;
}

// 46 bytes with the blank line; tests append "hello" to match the Content-Length of 5.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\n";

TEST(ReadResponseHead, AnyPiecesGiveTheSameHead) {
  // The last two sizes are the awkward ones: 45 cuts just before the final newline, so the end of
  // the head arrives with the body, and 51 holds head and body in one piece.
  for (size_t size : {size_t{1}, size_t{2}, size_t{7}, kHead.size() - 1, kHead.size() + 5}) {
    SCOPED_TRACE("pieces of " + std::to_string(size));
    Script sc;
    sc.ops = in_pieces(kHead + "hello", size);
    ReadResult r = run_read(read_response_head, &sc);
    ASSERT_EQ(r.code, mv_ok) << r.message;
    EXPECT_EQ(r.head_len, kHead.size());
    EXPECT_EQ(r.status, 200);
    // The amount of body depends on the piece size: none with pieces of 1, "hel" with 7, as the
    // seventh piece ends at byte 49. Comparing with a prefix of "hello" allows each of these, yet
    // fails on wrong or surplus bytes.
    EXPECT_EQ(r.fields, (Fields{{"Content-Length", "5"}, {"X-A", "1"}}));
    // Whatever came with the head's last piece stays in the buffer as the start of the body.
    EXPECT_EQ(r.rest, std::string("hello").substr(0, r.rest.size()));
    EXPECT_LE(sc.largest_capacity, kResponseHeadReadBytes);
  }
}

TEST(ReadResponseHead, BytesAlreadyBufferedAreUsedFirst) {
  Script sc;
  // The script has no operations. A complete head in the buffer has to be parsed before the stream
  // is asked for anything.
  ReadResult r = run_read(read_response_head, &sc, kHead + "hel");
  ASSERT_EQ(r.code, mv_ok);
  EXPECT_EQ(sc.reads, 0);
  EXPECT_EQ(r.rest, "hel");
}

TEST(ReadResponseHead, Failures) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    ErrorCode code;
    std::string message;
  };
  std::vector<Op> endless = in_pieces("HTTP/1.1 200 OK\r\nX-Long: " + std::string(270000, 'v'), 16384);
  const std::vector<Case> cases = {
      {"closed at once", {end()}, mv_io_error,
       "the server closed the connection without sending a response"},
      {"closed inside the status line", {data("HTTP/1."), end()}, mv_http_parse_error,
       "connection closed before the response headers ended"},
      {"closed inside the fields", {data("HTTP/1.1 200 OK\r\nX-A: 1\r\n"), end()},
       mv_http_parse_error, "connection closed before the response headers ended"},
      {"no end within 256 KiB", endless, mv_http_parse_error,
       "the response head exceeds the 256 KiB limit"},
      {"the stream fails", {data("HTTP/1.1 2"), fail(mv_timeout_error)}, mv_timeout_error,
       "scripted failure"},
      {"a malformed head", {data("HTTP/1.1 2xx OK\r\n\r\n")}, mv_http_parse_error,
       "malformed response head"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script sc;
    sc.ops = c.ops;
    ReadResult r = run_read(read_response_head, &sc);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(ReadResponseHead, StopsReadingAt256KiB) {
  Script sc;
  sc.ops = {data("HTTP/1.1 200 OK\r\nX: ")};
  sc.ops.push_back(data(std::string(1, 'v')));
  sc.repeat_last = true;  // a server that never ends its head
  ReadResult r = run_read(read_response_head, &sc);
  EXPECT_EQ(r.message, "the response head exceeds the 256 KiB limit");
  EXPECT_EQ(sc.reads, 1 + 262144 - 20);
}

// The limit counts the whole head, status line and empty line included; what arrives after the
// head in the read that completed it is the body's and never counts.
TEST(ReadResponseHead, AHeadOfExactly256KiBIsRead) {
  const std::string start = "HTTP/1.1 200 OK\r\nX: ";
  const std::string exact = start + std::string(262144 - start.size() - 4, 'v') + "\r\n\r\n";
  const std::string over = start + std::string(262144 - start.size() - 3, 'v') + "\r\n\r\n";
  const std::string body(16384, 'b');
  struct Case {
    const char* name;
    std::string wire;
    size_t piece;
    ErrorCode code;
    size_t rest_len;  // body bytes buffered with the head
  };
  const Case cases[] = {
      {"exactly 256 KiB", exact, 16384, mv_ok, 0},
      {"exactly 256 KiB, ending where a read ends", exact + body, 16384, mv_ok, 0},
      {"exactly 256 KiB, ending inside a read", exact + body, 1000, mv_ok, 1000 - 262144 % 1000},
      {"one byte more", over, 16384, mv_http_parse_error, 0},
      {"one byte more, in small pieces", over + body, 1000, mv_http_parse_error, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script sc;
    sc.ops = in_pieces(c.wire, c.piece);
    ReadResult r = run_read(read_response_head, &sc);
    ASSERT_EQ(r.code, c.code) << r.message;
    if (c.code != mv_ok) {
      EXPECT_EQ(r.message, "the response head exceeds the 256 KiB limit");
      continue;
    }
    EXPECT_EQ(r.head_len, 262144u);
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields[0].second.size(), 262144u - start.size() - 4);
    EXPECT_EQ(r.rest.size(), c.rest_len);
    EXPECT_TRUE(r.rest == body.substr(0, r.rest.size()));
  }
}

// Interim heads must be gone from the buffer on return: head_len equals the final head's size
// alone, and run_read looks for the body at that offset from the front. Otherwise rest would start
// inside an earlier head.
TEST(ReadFinalResponseHead, InterimResponsesAreSkipped) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n";
  struct Case {
    const char* name;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {"100 then 200 in the same bytes", interim + kHead + "hello"},
      {"several interim heads", interim + hints + interim + kHead + "hello"},
  };
  for (const auto& c : cases) {
    for (size_t size : {size_t{1}, size_t{5}, size_t{16384}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(size));
      Script sc;
      sc.ops = in_pieces(c.wire, size);
      ReadResult r = run_read(read_final_response_head, &sc);
      ASSERT_EQ(r.code, mv_ok) << r.message;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.fields, (Fields{{"Content-Length", "5"}, {"X-A", "1"}}));
      EXPECT_EQ(r.head_len, kHead.size());
      EXPECT_EQ(r.rest, std::string("hello").substr(0, r.rest.size()));
      // Here the entire wire fits in one piece, so the prefix comparison can be tightened:
      // dropping an interim head must not lose any body bytes behind the final one.
      if (size == 16384) {
        EXPECT_EQ(r.rest, "hello");
      }
    }
  }
}

// 101 lies in the 1xx range but must not be skipped like 100 or 103. The 200 queued behind it
// would make the call succeed if the reader went on.
TEST(ReadFinalResponseHead, SwitchingProtocolsIsRefused) {
  Script sc;
  sc.ops = {data("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"),
            data("HTTP/1.1 200 OK\r\n\r\n")};
  ReadResult r = run_read(read_final_response_head, &sc);
  EXPECT_EQ(r.code, mv_http_parse_error);
  EXPECT_EQ(r.message, "the server switched protocols (101), which is not supported");
  // Nothing after the 101 is read, let alone parsed.
  EXPECT_EQ(sc.reads, 1);
}

TEST(ReadFinalResponseHead, EndlessInterimHeadsMeetTheDeadline) {
  Script sc;
  sc.ops = {data("HTTP/1.1 102 Processing\r\n\r\n")};
  sc.repeat_last = true;
  ReadResult r = run_read(read_final_response_head, &sc, "", deadline_after_ms(30));
  EXPECT_EQ(r.code, mv_timeout_error);
  EXPECT_EQ(r.message, "the total deadline of 0.03 s expired");
  EXPECT_GT(sc.reads, 1);
}

// Pieces of 3 spread the work over many reads, while 16384 delivers everything at once. A run must
// end either in a clean out-of-memory error or in the full final response, never in another error
// caused by a failed allocation.
TEST(ReadFinalResponseHead, AllocationFailuresLeakNothing) {
  const std::string wire = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + kHead + "hello";
  for (size_t size : {size_t{3}, size_t{16384}}) {
    test::for_each_allocation_failure([&] {
      Script sc;
      sc.ops = in_pieces(wire, size);
      ReadResult r = run_read(read_final_response_head, &sc);
      if (r.code == mv_memory_error) {
        EXPECT_EQ(r.message, "out of memory");
      } else {
        EXPECT_EQ(r.code, mv_ok) << r.message;
        EXPECT_EQ(r.status, 200);
      }
    });
  }
}

// ---- decide_framing -------------------------------------------------------------------------

struct FramingCase {
  const char* name;
  int32_t status;
  int32_t minor;
  // Whether the request was HEAD. The response does not reveal this, so decide_framing takes it as
  // a separate argument.
  bool is_head;
  Fields fields;
  std::string message;  // empty: success with the framing below
  // Mode, length and reusable are compared after refusals too; the table expects none, 0 and 1
  // there.
  BodyMode mode;
  uint64_t length;
  // 0 when the body runs until the connection closes, and for chunked over HTTP/1.0. HTTP/1.0 with
  // a Content-Length still expects 1.
  int32_t reusable;
};

TEST(DecideFraming, Cases) {
  const BodyMode none = BodyMode::none;
  const BodyMode length = BodyMode::length;
  const BodyMode chunked = BodyMode::chunked;
  const BodyMode close = BodyMode::until_close;
  const Fields cl42 = {{"Content-Length", "42"}};
  const Fields te = {{"Transfer-Encoding", "chunked"}};
  // Content-Length takes digits only, with blanks trimmed at the ends: " \t42\t " is 42, "4 2" is
  // refused. The largest 64-bit value passes and one more is refused instead of wrapping to 0.
  // Repeated fields are refused even when equal, and names match in any case, so "content-length"
  // counts as the third. HEAD, 1xx, 204 and 304 give no body whatever valid length they announce,
  // but malformed or repeated fields are still refused.
  const std::vector<FramingCase> cases = {
      {"Content-Length", 200, 1, false, cl42, "", length, 42, 1},
      {"Content-Length with blanks", 200, 1, false, {{"Content-Length", " \t42\t "}}, "", length, 42, 1},
      {"Content-Length 0", 200, 1, false, {{"Content-Length", "0"}}, "", length, 0, 1},
      {"largest Content-Length", 200, 1, false, {{"Content-Length", "18446744073709551615"}}, "",
       length, UINT64_MAX, 1},
      {"Content-Length past 64 bits", 200, 1, false, {{"Content-Length", "18446744073709551616"}},
       "malformed Content-Length", none, 0, 1},
      {"Content-Length list", 200, 1, false, {{"Content-Length", "42,42"}}, "malformed Content-Length",
       none, 0, 1},
      {"Content-Length with an inner blank", 200, 1, false, {{"Content-Length", "4 2"}},
       "malformed Content-Length", none, 0, 1},
      {"signed Content-Length", 200, 1, false, {{"Content-Length", "+42"}}, "malformed Content-Length",
       none, 0, 1},
      {"negative Content-Length", 200, 1, false, {{"Content-Length", "-1"}}, "malformed Content-Length",
       none, 0, 1},
      {"empty Content-Length", 200, 1, false, {{"Content-Length", ""}}, "malformed Content-Length",
       none, 0, 1},
      {"hex Content-Length", 200, 1, false, {{"Content-Length", "0x10"}}, "malformed Content-Length",
       none, 0, 1},
      {"two equal Content-Length fields", 200, 1, false, {cl42[0], cl42[0]},
       "response has 2 Content-Length headers", none, 0, 1},
      {"three Content-Length fields", 200, 1, false, {cl42[0], cl42[0], {"content-length", "1"}},
       "response has 3 Content-Length headers", none, 0, 1},
      {"both fields", 200, 1, false, {cl42[0], te[0]},
       "response has both Content-Length and Transfer-Encoding", none, 0, 1},
      {"chunked", 200, 1, false, te, "", chunked, 0, 1},
      {"Chunked with blanks", 200, 1, false, {{"Transfer-Encoding", " Chunked "}}, "", chunked, 0, 1},
      {"two Transfer-Encoding fields", 200, 1, false, {te[0], te[0]},
       "response has 2 Transfer-Encoding headers", none, 0, 1},
      {"chunked then gzip", 200, 1, false, {{"Transfer-Encoding", "chunked, gzip"}},
       "unsupported Transfer-Encoding", none, 0, 1},
      {"gzip then chunked", 200, 1, false, {{"Transfer-Encoding", "gzip, chunked"}},
       "unsupported Transfer-Encoding", none, 0, 1},
      {"identity", 200, 1, false, {{"Transfer-Encoding", "identity"}}, "unsupported Transfer-Encoding",
       none, 0, 1},
      {"neither field", 200, 1, false, {}, "", close, 0, 0},
      {"HTTP/1.0 without fields", 200, 0, false, {}, "", close, 0, 0},
      {"HTTP/1.0 chunked is read but not reused", 200, 0, false, te, "", chunked, 0, 0},
      {"HTTP/1.0 Content-Length", 200, 0, false, cl42, "", length, 42, 1},
      {"HEAD with Content-Length", 200, 1, true, cl42, "", none, 0, 1},
      {"HEAD with chunked", 200, 1, true, te, "", none, 0, 1},
      {"HEAD without fields", 200, 1, true, {}, "", none, 0, 1},
      {"204 with Content-Length", 204, 1, false, cl42, "", none, 0, 1},
      {"304 with Content-Length", 304, 1, false, cl42, "", none, 0, 1},
      {"304 without fields", 304, 1, false, {}, "", none, 0, 1},
      {"1xx", 103, 1, false, {}, "", none, 0, 1},
      {"the checks hold for bodiless responses", 304, 1, false, {cl42[0], cl42[0]},
       "response has 2 Content-Length headers", none, 0, 1},
      {"HEAD with a malformed length", 200, 1, true, {{"Content-Length", "x"}},
       "malformed Content-Length", none, 0, 1},
      {"status 99", 99, 1, false, {}, "invalid response status 99", none, 0, 1},
      {"status 600", 600, 1, false, {}, "invalid response status 600", none, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadOwner o;
    // Set directly, since parse_response_head would already refuse 99 and 600 and decide_framing's
    // own range check would not be reached.
    o.head.status = c.status;
    o.head.minor_version = c.minor;
    for (const auto& f : c.fields) {
      ASSERT_EQ(header_list_add(&o.head.headers, f.first.data(), f.first.size(), f.second.data(),
                                f.second.size()),
                mv_ok);
    }
    // Left over from an earlier head: decide_framing must set every field.
    o.head.framing = BodyFraming{BodyMode::chunked, 7, 0};
    ErrorInfo err{};
    ErrorCode rc = decide_framing(&o.head, c.is_head, &err);
    if (c.message.empty()) {
      // The message is streamed only to explain an unexpected refusal; success does not require it
      // to be empty.
      EXPECT_EQ(rc, mv_ok) << err.message;
    } else {
      EXPECT_EQ(rc, mv_http_parse_error);
      EXPECT_EQ(err.message, c.message);
      EXPECT_EQ(err.phase, Phase::read);
    }
    EXPECT_EQ(o.head.framing.mode, c.mode);
    EXPECT_EQ(o.head.framing.content_length, c.length);
    EXPECT_EQ(o.head.framing.reusable, c.reusable);
  }
}

}  // namespace
}  // namespace mv
