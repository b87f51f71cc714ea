#include "http1/wire_parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mv {
namespace {

// A continuation line is written with the name "<fold>".
using Fields = std::vector<std::pair<std::string, std::string>>;

// The defaults matter for comparison: minor and status stay -1 for a block without a status line
// and for a failed parse, so such a result equals an expected value in which just result and
// fields were set.
struct Head {
  int64_t result = 0;
  int32_t minor = -1;
  int32_t status = -1;
  std::string reason;
  Fields fields;
  bool operator==(const Head& o) const {
    return result == o.result && minor == o.minor && status == o.status && reason == o.reason &&
           fields == o.fields;
  }
};

std::ostream& operator<<(std::ostream& os, const Head& h) {
  os << "{result " << h.result << ", HTTP/1." << h.minor << " " << h.status << " '" << h.reason
     << "'";
  for (const auto& f : h.fields) os << ", " << f.first << "=" << f.second;
  return os << "}";
}

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Copies names and values into strings, so the returned list does not depend on the slot array,
// which is local to the caller. A null name marks a continuation line, and its name_len is not
// read then.
Fields fields_of(const WireField* fields, uint64_t count) {
  Fields out;
  for (uint64_t i = 0; i < count; ++i) {
    std::string name = fields[i].name == nullptr ? "<fold>"
                                                 : std::string(fields[i].name, fields[i].name_len);
    out.emplace_back(name, std::string(fields[i].value, fields[i].value_len));
  }
  return out;
}

// Parses the first len bytes; the whole result, including the failure ones.
Head parse_response(const std::string& input, uint64_t len, uint64_t prev, uint64_t capacity = 100) {
  // One slot more than the parser is told about. With capacity 0 an empty vector could give a null
  // pointer, so the spare slot keeps fields.data() pointing at real storage while count still says
  // 0.
  std::vector<WireField> fields(capacity + 1);
  uint64_t count = capacity;
  Head h;
  const char* reason = nullptr;
  uint64_t reason_len = 0;
  h.result = wire_parse_response(bytes_of(input), len, prev, &h.minor, &h.status, &reason,
                                 &reason_len, fields.data(), &count);
  if (h.result >= 0) {
    h.reason.assign(reason, reason_len);
    h.fields = fields_of(fields.data(), count);
  } else {
    // A failure must report zero lines, whatever was parsed before it. The parser may have stored
    // a minor or status by then, so both are reset below and do not disturb the comparison.
    EXPECT_EQ(count, 0u);
    h.minor = -1;
    h.status = -1;
  }
  return h;
}

Head parse_block(const std::string& input, uint64_t len, uint64_t prev, uint64_t capacity = 100) {
  std::vector<WireField> fields(capacity + 1);
  uint64_t count = capacity;
  Head h;
  h.result = wire_parse_headers(bytes_of(input), len, prev, fields.data(), &count);
  if (h.result >= 0) h.fields = fields_of(fields.data(), count);
  return h;
}

using ParseFn = Head (*)(const std::string&, uint64_t, uint64_t, uint64_t);

// The house check for a parser: the whole input gives the expected head; arriving one byte at a
// time with the previous length as hint gives it too, with only "incomplete" before; and cut at
// every offset, the first part is incomplete (or already malformed) and the whole with that
// offset as hint gives the same answer.
void check_all_ways(ParseFn parse, const std::string& input, const Head& expected,
                    uint64_t capacity = 100) {
  EXPECT_EQ(parse(input, input.size(), 0, capacity), expected) << "whole";
  const bool malformed = expected.result == kWireMalformed || expected.result == kWireFieldLimit;
  // Where a well-formed head becomes complete; a malformed one may be seen at any point.
  const uint64_t end = malformed ? input.size() : static_cast<uint64_t>(expected.result);

  uint64_t prev = 0;
  bool answered = false;
  for (uint64_t n = 1; n <= input.size() && !answered; ++n) {
    Head h = parse(input, n, prev, capacity);
    if (h.result == kWireIncomplete) {
      prev = n;
      continue;
    }
    answered = true;
    EXPECT_EQ(h, expected) << "byte by byte, answered at " << n;
    if (!malformed) {
      EXPECT_EQ(n, end) << "byte by byte: the end was not seen at once";
    }
  }
  EXPECT_TRUE(answered) << "byte by byte: never more than incomplete";

  for (uint64_t k = 0; k < end; ++k) {
    Head first = parse(input, k, 0, capacity);
    if (malformed && first.result == expected.result) continue;
    ASSERT_EQ(first.result, kWireIncomplete) << "first part of split at " << k;
    EXPECT_EQ(parse(input, input.size(), k, capacity), expected) << "split at " << k;
  }
}

Head ok(int64_t len, int32_t minor, int32_t status, std::string reason, Fields fields = {}) {
  Head h;
  h.result = len;
  h.minor = minor;
  h.status = status;
  h.reason = std::move(reason);
  h.fields = std::move(fields);
  return h;
}

Head bad() {
  Head h;
  h.result = kWireMalformed;
  return h;
}

Head over_limit() {
  Head h;
  h.result = kWireFieldLimit;
  return h;
}

Head parse_response4(const std::string& s, uint64_t n, uint64_t prev, uint64_t cap) {
  return parse_response(s, n, prev, cap);
}
Head parse_block4(const std::string& s, uint64_t n, uint64_t prev, uint64_t cap) {
  return parse_block(s, n, prev, cap);
}

struct ResponseCase {
  const char* name;
  std::string input;
  Head expected;
};

// The rows fix the grammar: the name is case-sensitive, the minor is one digit, and the status is
// exactly three digits after one or more spaces. Either line end is accepted, and the expected
// length includes the empty line: "HTTP/1.0 404 Not Found\n\n" is 22 + 2 = 24 bytes.
TEST(WireParseResponse, StatusLines) {
  const std::vector<ResponseCase> cases = {
      {"http/1.1 with reason", "HTTP/1.1 200 OK\r\n\r\n", ok(19, 1, 200, "OK")},
      {"http/1.0 with LF ends", "HTTP/1.0 404 Not Found\n\n", ok(24, 0, 404, "Not Found")},
      {"reason absent", "HTTP/1.1 204\r\n\r\n", ok(16, 1, 204, "")},
      {"reason empty after space", "HTTP/1.1 204 \r\n\r\n", ok(17, 1, 204, "")},
      {"reason keeps inner blanks and obs-text", "HTTP/1.1 200 Very  Fine \xe2\x9c\x93\r\n\r\n",
       ok(31, 1, 200, "Very  Fine \xe2\x9c\x93")},
      {"reason with a tab", "HTTP/1.1 500 a\tb\r\n\r\n", ok(20, 1, 500, "a\tb")},
      {"several spaces before the status", "HTTP/1.1   302 Found\r\n\r\n", ok(24, 1, 302, "Found")},
      // Values the caller judges: the parser reads any digit and any three digits.
      {"minor 2 is read", "HTTP/1.2 200 OK\r\n\r\n", ok(19, 2, 200, "OK")},
      {"status 099 reads as 99", "HTTP/1.1 099 Low\r\n\r\n", ok(20, 1, 99, "Low")},
      {"status 999 is read", "HTTP/1.1 999 x\r\n\r\n", ok(18, 1, 999, "x")},
      {"body bytes after the head", "HTTP/1.1 200 OK\r\n\r\nhello", ok(19, 1, 200, "OK")},
      {"version 2.0", "HTTP/2.0 200 OK\r\n\r\n", bad()},
      {"lower-case name", "http/1.1 200 OK\r\n\r\n", bad()},
      {"two-digit minor", "HTTP/1.10 200 OK\r\n\r\n", bad()},
      {"no minor", "HTTP/1. 200 OK\r\n\r\n", bad()},
      {"tab before the status", "HTTP/1.1\t200 OK\r\n\r\n", bad()},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", bad()},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", bad()},
      {"status glued to reason", "HTTP/1.1 200OK\r\n\r\n", bad()},
      {"signed status", "HTTP/1.1 +20 OK\r\n\r\n", bad()},
      {"control byte in reason", "HTTP/1.1 200 O\x01K\r\n\r\n", bad()},
      {"DEL in reason", "HTTP/1.1 200 O\x7fK\r\n\r\n", bad()},
      {"bare CR in the status line", "HTTP/1.1 200 OK\rX\r\n\r\n", bad()},
      {"empty line first", "\r\nHTTP/1.1 200 OK\r\n\r\n", bad()},
      {"not HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n\r\n", bad()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_all_ways(parse_response4, c.input, c.expected);
  }
}

TEST(WireParseResponse, HeaderBlocks) {
  // 17 bytes, the base for the lengths below. The row with CRLF fields is 17 + 26 + 8 + 2 = 53,
  // and the row with mixed line ends is 17 + 7 + 8 + 1 = 33.
  const std::string s = "HTTP/1.1 200 OK\r\n";
  // Blanks are trimmed at both ends of a value and kept inside it. The NUL row gives its length,
  // 12, because a plain literal would stop at the NUL. In the control-byte row the literal is
  // split after \x1b because the following b is a hex digit and would otherwise join the escape.
  const std::vector<ResponseCase> cases = {
      {"CRLF fields", s + "Content-Type: text/plain\r\nX-A: 1\r\n\r\n",
       ok(53, 1, 200, "OK", {{"Content-Type", "text/plain"}, {"X-A", "1"}})},
      {"LF fields", "HTTP/1.1 200 OK\nX-A: 1\nX-B: 2\n\n",
       ok(31, 1, 200, "OK", {{"X-A", "1"}, {"X-B", "2"}})},
      {"mixed line ends", s + "X-A: 1\nX-B: 2\r\n\n", ok(33, 1, 200, "OK", {{"X-A", "1"}, {"X-B", "2"}})},
      {"blanks around values are removed", s + "X-A: \t 1 2 \t\r\n\r\n",
       ok(33, 1, 200, "OK", {{"X-A", "1 2"}})},
      {"no blank after the colon", s + "X-A:1\r\n\r\n", ok(26, 1, 200, "OK", {{"X-A", "1"}})},
      {"empty values", s + "X-A:\r\nX-B:   \r\n\r\n",
       ok(34, 1, 200, "OK", {{"X-A", ""}, {"X-B", ""}})},
      {"repeated names kept in order", s + "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n",
       ok(53, 1, 200, "OK", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}})},
      {"obs-text in a value", s + "X-A: caf\xc3\xa9\r\n\r\n",
       ok(31, 1, 200, "OK", {{"X-A", "caf\xc3\xa9"}})},
      {"a continuation line has no name", s + "X-A: 1\r\n  folded \r\n\r\n",
       ok(38, 1, 200, "OK", {{"X-A", "1"}, {"<fold>", "folded"}})},
      {"tab-led continuation", s + "X-A: 1\r\n\tmore\r\n\r\n",
       ok(34, 1, 200, "OK", {{"X-A", "1"}, {"<fold>", "more"}})},
      {"whitespace before the first field", s + " X-A: 1\r\n\r\n", bad()},
      {"blank between name and colon", s + "X-A : 1\r\n\r\n", bad()},
      {"no colon", s + "X-A 1\r\n\r\n", bad()},
      {"empty name", s + ": 1\r\n\r\n", bad()},
      {"separator in the name", s + "X(A): 1\r\n\r\n", bad()},
      {"NUL in a value", s + std::string("X-A: a\0b\r\n\r\n", 12), bad()},
      {"control byte in a value", s + "X-A: a\x1b" "b\r\n\r\n", bad()},
      {"DEL in a value", s + "X-A: a\x7f\r\n\r\n", bad()},
      {"bare CR in a value", s + "X-A: a\rb\r\n\r\n", bad()},
      {"CR CR LF", s + "X-A: a\r\r\n\r\n", bad()},
      {"bare CR as the empty line", s + "X-A: a\r\n\rX\r\n\r\n", bad()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_all_ways(parse_response4, c.input, c.expected);
  }
}

TEST(WireParseResponse, LinesBeyondTheCapacityHitTheFieldLimit) {
  std::string three = "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n";
  check_all_ways(parse_response4, three, ok(static_cast<int64_t>(three.size()), 1, 200, "OK",
                                            {{"A", "1"}, {"B", "2"}, {"C", "3"}}),
                 3);
  // A continuation line takes a slot like any other line.
  check_all_ways(parse_response4, "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n c\r\nD: 4\r\n\r\n",
                 over_limit(), 3);
  check_all_ways(parse_response4, "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", over_limit(), 0);
  check_all_ways(parse_block4, "A: 1\r\nB: 2\r\n\r\n", over_limit(), 1);
  // A line that breaks the grammar after the slots ran out still counts as one too many.
  check_all_ways(parse_block4, "A: 1\r\nBad Name: 2\r\n\r\n", over_limit(), 1);
}

TEST(WireFieldSlots, EnoughForTheDensestBlockOfEachLength) {
  struct Case {
    uint64_t len;
    uint64_t max_fields;
    uint64_t expected;
  };
  const Case cases[] = {
      {0, 1000, 1}, {1, 1000, 1}, {2, 1000, 2}, {7, 1000, 4}, {1996, 1000, 999},
      {1998, 1000, 1000}, {262144, 1000, 1000}, {10, 3, 3}, {UINT64_MAX, 1000, 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire_field_slots(c.len, c.max_fields), c.expected)
        << "len " << c.len << ", max " << c.max_fields;
  }
  // The densest lines are two bytes (a fold " \n" after "a:\n"). Given the slots of its own
  // length, every prefix of such a block is only incomplete and the whole block parses: fewer
  // slots than the limit never pass for the limit.
  const uint64_t unbounded = UINT64_MAX;
  for (int folds = 0; folds < 40; ++folds) {
    std::string block = "a:\n";
    for (int i = 0; i < folds; ++i) block += " \n";
    const std::string head = "HTTP/1.1 200\n" + block + "\n";
    block += "\n";
    for (uint64_t n = 0; n <= block.size(); ++n) {
      Head b = parse_block(block, n, 0, wire_field_slots(n, unbounded));
      EXPECT_EQ(b.result, n == block.size() ? static_cast<int64_t>(n) : kWireIncomplete)
          << "block of " << folds << " folds, " << n << " bytes";
    }
    for (uint64_t n = 0; n <= head.size(); ++n) {
      Head h = parse_response(head, n, 0, wire_field_slots(n, unbounded));
      EXPECT_EQ(h.result, n == head.size() ? static_cast<int64_t>(n) : kWireIncomplete)
          << "head of " << folds << " folds, " << n << " bytes";
    }
  }
}

TEST(WireParseResponse, PreviousLengthSkipsTheSearch) {
  // With a hint, bytes that hold no end of block are answered "incomplete" without being
  // parsed, even when they are not HTTP; the full parse runs once the end may be present.
  std::string junk(4000, 'x');
  EXPECT_EQ(parse_response(junk, junk.size(), 3000).result, kWireIncomplete);
  EXPECT_EQ(parse_response(junk, junk.size(), 0).result, kWireMalformed);
  std::string head = "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n";
  // The head is 27 bytes. At prev 26 just the last LF is new, so the end of block straddles the
  // hint and the search has to look back before it; at prev 27 nothing is new and the head must
  // still be found.
  for (uint64_t prev = 0; prev <= head.size(); ++prev) {
    EXPECT_EQ(parse_response(head, head.size(), prev).result, static_cast<int64_t>(head.size()))
        << "prev " << prev;
  }
  // A hint past the length is ignored rather than trusted.
  EXPECT_EQ(parse_response(head, head.size(), head.size() + 10).result,
            static_cast<int64_t>(head.size()));
}

TEST(WireParseResponse, EmptyAndNullInput) {
  EXPECT_EQ(parse_response("", 0, 0).result, kWireIncomplete);
  WireField f[1];
  uint64_t count = 1;
  int32_t minor = 0;
  int32_t status = 0;
  const char* reason = nullptr;
  uint64_t reason_len = 0;
  // Called directly, because a std::string never yields a null pointer. Null with length 0 means
  // nothing has arrived yet and is incomplete; null with a claimed length of 5 is malformed.
  EXPECT_EQ(wire_parse_response(nullptr, 0, 0, &minor, &status, &reason, &reason_len, f, &count),
            kWireIncomplete);
  EXPECT_EQ(wire_parse_headers(nullptr, 5, 0, f, &count), kWireMalformed);
}

// wire_parse_headers reads a block with no status line, so an empty line alone is a complete
// block. At the start of a response the same CRLF is malformed.
TEST(WireParseHeaders, TrailerStyleBlocks) {
  struct Case {
    const char* name;
    std::string input;
    int64_t result;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"only CRLF", "\r\n", 2, {}},
      {"only LF", "\n", 1, {}},
      {"one field", "X-Sum: 1\r\n\r\n", 12, {{"X-Sum", "1"}}},
      {"two fields, LF", "A: 1\nB: 2\n\n", 11, {{"A", "1"}, {"B", "2"}}},
      {"bytes after the block", "A: 1\r\n\r\nmore", 8, {{"A", "1"}}},
      {"continuation", "A: 1\r\n b\r\n\r\n", 12, {{"A", "1"}, {"<fold>", "b"}}},
      {"leading whitespace", " A: 1\r\n\r\n", kWireMalformed, {}},
      {"bad name", "A B: 1\r\n\r\n", kWireMalformed, {}},
      {"CR without LF", "\rA", kWireMalformed, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Head expected;
    expected.result = c.result;
    expected.fields = c.fields;
    check_all_ways(parse_block4, c.input, expected);
  }
}

// ---- chunked coding -------------------------------------------------------------------------

struct Decoded {
  int64_t result = kWireIncomplete;  // of the last call made
  std::string data;                  // every data byte produced
  std::string rest;                  // the bytes after the last chunk, with later pieces
  bool operator==(const Decoded& o) const {
    return result == o.result && data == o.data && rest == o.rest;
  }
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << "{result " << d.result << ", data '" << d.data << "', rest '" << d.rest << "'}";
}

// Where the first byte past what a call kept (its data, then the bytes after the last chunk)
// differs from the piece as handed in; npos when none does. Each data byte is moved once, forward
// to its place, so nothing past that end is written: a decoder that shifted the rest of the buffer
// at every chunk would produce the same data and leave its traces there.
size_t first_written_past_the_end(const std::string& piece, const std::vector<uint8_t>& buf,
                                  uint64_t kept) {
  for (size_t p = kept; p < piece.size(); ++p) {
    if (buf[p] != static_cast<uint8_t>(piece[p])) return p;
  }
  return std::string::npos;
}

// Decodes the pieces in order, each in its own buffer as the body reader would hand them over.
Decoded decode_pieces(const std::vector<std::string>& pieces) {
  WireChunkedState st{};
  Decoded d;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::vector<uint8_t> buf(pieces[i].begin(), pieces[i].end());
    uint64_t n = buf.size();
    d.result = wire_decode_chunked(&st, buf.data(), &n);
    if (d.result == kWireMalformed) {
      d.data.clear();
      return d;
    }
    EXPECT_EQ(st.total_read, [&] {
      uint64_t sum = 0;
      for (size_t j = 0; j <= i; ++j) sum += pieces[j].size();
      return sum;
    }());
    const uint64_t kept = n + (d.result >= 0 ? static_cast<uint64_t>(d.result) : 0);
    EXPECT_EQ(first_written_past_the_end(pieces[i], buf, kept), std::string::npos)
        << "piece " << i << " of " << pieces.size() << ", " << kept << " bytes kept";
    d.data.append(reinterpret_cast<const char*>(buf.data()), n);
    if (d.result >= 0) {
      d.rest.assign(reinterpret_cast<const char*>(buf.data()) + n,
                    static_cast<size_t>(d.result));
      for (size_t j = i + 1; j < pieces.size(); ++j) d.rest += pieces[j];
      d.result = static_cast<int64_t>(d.rest.size());
      return d;
    }
  }
  return d;
}

void check_chunked_all_ways(const std::string& input, const Decoded& expected) {
  EXPECT_EQ(decode_pieces({input}), expected) << "whole";
  std::vector<std::string> bytes;
  for (char c : input) bytes.emplace_back(1, c);
  EXPECT_EQ(decode_pieces(bytes), expected) << "byte by byte";
  // Both ends are included, so one piece is empty at k = 0 and at k = input.size(). A call with
  // zero bytes must therefore leave the state as it was.
  for (size_t k = 0; k <= input.size(); ++k) {
    EXPECT_EQ(decode_pieces({input.substr(0, k), input.substr(k)}), expected) << "split at " << k;
  }
}

Decoded complete(std::string data, std::string rest) {
  Decoded d;
  // Taken before rest is moved from below.
  d.result = static_cast<int64_t>(rest.size());
  d.data = std::move(data);
  d.rest = std::move(rest);
  return d;
}

Decoded incomplete(std::string data) {
  Decoded d;
  d.data = std::move(data);
  return d;
}

// data stays empty to match what decode_pieces returns on an error.
Decoded malformed() {
  Decoded d;
  d.result = kWireMalformed;
  return d;
}

// Decoding ends with the line of the zero-size chunk. The trailer block, or the bare empty line
// that stands for it, stays in rest in the form wire_parse_headers reads.
TEST(WireDecodeChunked, Cases) {
  struct Case {
    const char* name;
    std::string input;
    Decoded expected;
  };
  // Chunk data is counted, not searched, so a chunk may contain CRLF. Sizes must fit 64 bits:
  // sixteen f digits are accepted and wait for more data, while a 1 followed by sixteen zeros is
  // one bit too wide. An empty size line is an error, not a size of 0.
  const std::vector<Case> cases = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", complete("hello", "\r\n")},
      {"several chunks", "5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n",
       complete("hello world", "\r\n")},
      {"hex sizes in both cases", "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n",
       complete("0123456789abcdefghijk", "\r\n")},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", complete("hello", "\r\n")},
      {"extensions", "5;name=val;x\r\nhello\r\n0;last=\"y\"\r\n\r\n", complete("hello", "\r\n")},
      {"blanks before an extension", "5 \t;e\r\nhello\r\n0 \r\n\r\n", complete("hello", "\r\n")},
      {"LF line ends", "5\nhello\n0\n\n", complete("hello", "\n")},
      {"trailers and more are left", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\nnext",
       complete("hello", "X-Sum: 1\r\n\r\nnext")},
      {"the last chunk alone", "0\r\n\r\n", complete("", "\r\n")},
      {"data holding CRLF", "4\r\n\r\n\r\n\r\n0\r\n\r\n", complete("\r\n\r\n", "\r\n")},
      {"cut inside the data", "5\r\nhel", incomplete("hel")},
      {"cut after the data", "5\r\nhello", incomplete("hello")},
      {"cut inside the size line", "5\r\nhello\r\n1", incomplete("hello")},
      {"the largest size", "ffffffffffffffff\r\nab", incomplete("ab")},
      {"size past 64 bits", "10000000000000000\r\n", malformed()},
      {"not hex", "zz\r\n", malformed()},
      {"empty size", "\r\nhello\r\n", malformed()},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", malformed()},
      {"signed size", "-5\r\nhello\r\n", malformed()},
      {"junk after the size", "5x\r\nhello\r\n", malformed()},
      {"blank inside the size", "5 5\r\n", malformed()},
      {"control byte in an extension", "5;a\x01\r\nhello\r\n", malformed()},
      {"CR without LF in the size line", "5\rhello\r\n", malformed()},
      {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", malformed()},
      {"CR without LF after the data", "5\r\nhello\rX", malformed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_chunked_all_ways(c.input, c.expected);
  }
}

TEST(WireDecodeChunked, TinyChunksFailOnceTheirFramingPasses100KiB) {
  // "1\r\nx\r\n": one data byte in six, so the data stays under a quarter of what was read; five
  // framing bytes per chunk reach 102400 with chunk 20480.
  WireChunkedState st{};
  const std::string chunk = "1\r\nx\r\n";
  for (int i = 1; i <= 20480; ++i) {
    std::vector<uint8_t> buf(chunk.begin(), chunk.end());
    uint64_t n = buf.size();
    int64_t r = wire_decode_chunked(&st, buf.data(), &n);
    if (i < 20480) {
      ASSERT_EQ(r, kWireIncomplete) << "chunk " << i;
      ASSERT_EQ(n, 1u);
    } else {
      EXPECT_EQ(r, kWireFramingLimit) << "chunk " << i;
    }
  }
  EXPECT_EQ(st.total_overhead, kChunkedOverheadLimitBytes);
}

TEST(WireDecodeChunked, SmallChunksWithEnoughDataPass) {
  // Two data bytes in seven is over a quarter: a megabyte of them is fine.
  WireChunkedState st{};
  std::string piece;
  // One piece is 2340 * 7 = 16380 bytes with 11700 bytes of framing, so the total framing passes
  // 102400 in the ninth of the 64 rounds.
  for (int i = 0; i < 2340; ++i) piece += "2\r\nxy\r\n";
  uint64_t data = 0;
  for (int round = 0; round < 64; ++round) {
    std::vector<uint8_t> buf(piece.begin(), piece.end());
    uint64_t n = buf.size();
    ASSERT_EQ(wire_decode_chunked(&st, buf.data(), &n), kWireIncomplete) << "round " << round;
    data += n;
  }
  EXPECT_EQ(data, 64u * 2340u * 2u);
  // Shows that the limit was really passed, so it is the share of data that keeps the stream
  // acceptable.
  EXPECT_GT(st.total_overhead, kChunkedOverheadLimitBytes);
}

// Large chunks, several to a piece and split across pieces: decode_pieces also checks that
// nothing past the kept bytes was written, which only a decoder that moves each byte once passes.
TEST(WireDecodeChunked, LargeChunksMoveDataOnce) {
  std::string payload(50000, 'p');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  const std::string input = "c350\r\n" + payload + "\r\n0\r\n\r\n";
  check_chunked_all_ways(input.substr(0, 6 + 300), incomplete(payload.substr(0, 300)));
  EXPECT_EQ(decode_pieces({input}), complete(payload, "\r\n"));
  EXPECT_EQ(decode_pieces({input.substr(0, 20000), input.substr(20000, 20000), input.substr(40000)}),
            complete(payload, "\r\n"));
  // Three chunks with their framing in one piece; the data of the later ones moves further.
  const std::string three = "c350\r\n" + payload + "\r\n1388;x=y\r\n" + payload.substr(0, 5000) +
                            "\r\n3\r\nend\r\n0\r\nX-T: 1\r\n\r\n";
  const std::string all = payload + payload.substr(0, 5000) + "end";
  EXPECT_EQ(decode_pieces({three}), complete(all, "X-T: 1\r\n\r\n"));
  EXPECT_EQ(decode_pieces({three.substr(0, 50003), three.substr(50003)}),
            complete(all, "X-T: 1\r\n\r\n"));
}

}  // namespace
}  // namespace mv
