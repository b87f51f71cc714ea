#include "http1/chunked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/alloc.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Trailers and surplus are filled in only when the body completes, so an unfinished or failed run
// compares with both empty.
struct Outcome {
  ErrorCode code = mv_wouldblock;  // of the last call made
  std::string message;             // when code is a failure
  std::string data;                // every data byte delivered
  Fields trailers;
  uint64_t surplus = 0;
  bool operator==(const Outcome& o) const {
    return code == o.code && message == o.message && data == o.data && trailers == o.trailers &&
           surplus == o.surplus;
  }
};

// gtest prints a mismatch through this. Data is cut to 40 characters, with its full size after it,
// so a 1000-byte body stays readable.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{code " << o.code << " '" << o.message << "', data '" << o.data.substr(0, 40) << "' ("
     << o.data.size() << " bytes), surplus " << o.surplus;
  for (const auto& f : o.trailers) os << ", " << f.first << "=" << f.second;
  return os << "}";
}

// Runs one body through a fresh decoder, piece by piece, each piece in its own buffer as the body
// reader hands them over; stops at the first result other than mv_wouldblock.
Outcome decode(const std::vector<std::string>& pieces) {
  ChunkedDecoder d;
  Outcome out;
  out.code = chunked_init(&d);
  if (out.code != mv_ok) return out;
  out.code = mv_wouldblock;
  ErrorInfo err{};
  uint64_t later = 0;  // bytes of the pieces after the one that completed the body
  size_t i = 0;
  for (; i < pieces.size(); ++i) {
    std::vector<uint8_t> buf(pieces[i].begin(), pieces[i].end());
    uint64_t n = buf.size();
    // Decoding happens in place: n goes in as the piece's size and comes back as the number of
    // body bytes now at the front of buf.
    out.code = chunked_decode(&d, buf.data(), &n, &err);
    out.data.append(reinterpret_cast<const char*>(buf.data()), n);
    if (out.code != mv_wouldblock) break;
  }
  // If no piece ended the loop early, i equals pieces.size() and nothing is added.
  for (size_t j = i + 1; j < pieces.size(); ++j) later += pieces[j].size();
  if (out.code == mv_ok) {
    // The trailers are copied into strings here because chunked_free below releases the decoder.
    for (uint64_t t = 0; t < d.trailers.count; ++t) {
      out.trailers.emplace_back(d.trailers.fields[t].name, d.trailers.fields[t].value);
    }
    // The decoder sees surplus only in the piece that completed the body. With "next" after the
    // end, a whole feed gives 4 + 0 and a byte-by-byte feed 0 + 4, so the sum is the same for
    // either.
    out.surplus = d.surplus + later;
  } else if (out.code != mv_wouldblock) {
    out.message = err.message;
    EXPECT_EQ(err.phase, Phase::read);
    // How much data came out before the error depends on the split: "hello" may already be
    // delivered when a later bad size is met. Dropping it lets one expected Outcome serve every
    // split.
    out.data.clear();
  }
  chunked_free(&d);
  return out;
}

std::vector<std::string> one_byte_pieces(const std::string& input) {
  std::vector<std::string> pieces;
  for (char c : input) pieces.emplace_back(1, c);
  return pieces;
}

// Whole, byte by byte and split in two at every offset (the splits only for short inputs).
void check_all_ways(const std::string& input, const Outcome& expected) {
  EXPECT_EQ(decode({input}), expected) << "whole";
  EXPECT_EQ(decode(one_byte_pieces(input)), expected) << "byte by byte";
  // The splits cost size + 1 full decodes, so the work grows with the square of the input.
  if (input.size() > 4096) return;
  // Both ends are included on purpose: k = 0 and k = size produce an empty piece, which must
  // neither end the body nor count as an error.
  for (size_t k = 0; k <= input.size(); ++k) {
    EXPECT_EQ(decode({input.substr(0, k), input.substr(k)}), expected) << "split at " << k;
  }
}

Outcome done(std::string data, Fields trailers = {}, uint64_t surplus = 0) {
  Outcome o;
  o.code = mv_ok;
  o.data = std::move(data);
  o.trailers = std::move(trailers);
  o.surplus = surplus;
  return o;
}

// The code keeps its default, mv_wouldblock: the body so far is good but unfinished.
Outcome more(std::string data) {
  Outcome o;
  o.data = std::move(data);
  return o;
}

// Data stays empty to match decode(), which clears it on failure.
Outcome failed(const char* message, ErrorCode code = mv_http_parse_error) {
  Outcome o;
  o.code = code;
  o.message = message;
  return o;
}

struct Case {
  const char* name;
  std::string input;
  Outcome expected;
};

TEST(ChunkedDecoder, BodiesAndTrailers) {
  const std::string hello = "5\r\nhello\r\n0\r\n";
  const std::vector<Case> cases = {
      {"one chunk, empty trailer section", hello + "\r\n", done("hello")},
      {"a trailer field", hello + "X-Sum: 1\r\n\r\n", done("hello", {{"X-Sum", "1"}})},
      {"trailers in order, LF ends", "5\nhello\n0\nA: 1\nA: 2\nB:\n\n",
       done("hello", {{"A", "1"}, {"A", "2"}, {"B", ""}})},
      {"bytes after the final CRLF are surplus", hello + "\r\nnext", done("hello", {}, 4)},
      {"surplus after trailers", hello + "X-Sum: 1\r\n\r\nHTTP/1.1", done("hello", {{"X-Sum", "1"}}, 8)},
      {"extensions and several chunks", "3;a=b\r\nhel\r\n2\r\nlo\r\n0;end\r\n\r\n", done("hello")},
      {"no chunks at all", "0\r\n\r\n", done("")},
      {"cut in the data", "5\r\nhel", more("hel")},
      {"cut in the trailer section", hello + "X-Sum: 1\r\n", more("hello")},
      {"cut before the final CRLF", hello, more("hello")},
      {"bad chunk size", "zz\r\n", failed("malformed chunked encoding")},
      {"bad size after good data", "5\r\nhello\r\nq\r\n", failed("malformed chunked encoding")},
      {"folded trailer", hello + "X-A: 1\r\n folded\r\n\r\n", failed("obsolete line folding in a trailer")},
      {"trailer name with a blank", hello + "Bad Name: 1\r\n\r\n",
       failed("malformed chunked trailer section")},
      {"trailer starting with a blank", hello + " X: 1\r\n\r\n", failed("malformed chunked trailer section")},
      // A trailer field, like a head's, has no cap of its own below the section's.
      {"a 4096-byte trailer name", hello + std::string(4096, 'n') + ": 1\r\n\r\n",
       done("hello", {{std::string(4096, 'n'), "1"}})},
      {"a 16 KiB trailer value", hello + "X: " + std::string(16384, 'v') + "\r\n\r\n",
       done("hello", {{"X", std::string(16384, 'v')}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_all_ways(c.input, c.expected);
  }
}

TEST(ChunkedDecoder, TrailerSectionLimits) {
  const std::string hello = "5\r\nhello\r\n0\r\n";
  std::string lines;
  Fields fields;
  for (int i = 0; i < 1000; ++i) {
    lines += "T" + std::to_string(i) + ": x\r\n";
    fields.emplace_back("T" + std::to_string(i), "x");
  }
  // A section of exactly 256 KiB: one field and the empty line.
  const std::string exact_value(262144 - 3 - 2 - 2, 'v');
  const std::string too_big = "X: " + exact_value + "v\r\n\r\n";
  const std::vector<Case> cases = {
      {"1000 trailer lines", hello + lines + "\r\n", done("hello", fields)},
      {"1001 trailer lines", hello + lines + "T: x\r\n\r\n",
       failed("the chunked trailer section has more than 1000 fields")},
      {"a section of exactly 256 KiB", hello + "X: " + exact_value + "\r\n\r\n",
       done("hello", {{"X", exact_value}})},
      {"a section one byte past 256 KiB", hello + too_big,
       failed("the chunked trailer section exceeds the 256 KiB limit")},
      {"an endless trailer line", hello + std::string(262144, 'v'),
       failed("the chunked trailer section exceeds the 256 KiB limit")},
      // Bytes past the section's room still count as surplus when the section ended in time.
      {"a large surplus", hello + "\r\n" + std::string(270000, 's'), done("hello", {}, 270000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check_all_ways(c.input, c.expected);
  }
  // Just under the room, the section is still waiting for its end.
  EXPECT_EQ(decode({hello + std::string(262143, 'v')}), more("hello"));
}

TEST(ChunkedDecoder, ManyOneByteChunksFail) {
  std::string body;
  for (int i = 0; i < 30000; ++i) body += "1\r\nx\r\n";
  body += "0\r\n\r\n";
  // In body-reader-sized pieces the guard trips once the framing reaches 100 KiB, long before
  // the last chunk, and says so rather than calling the framing malformed.
  std::vector<std::string> pieces;
  for (size_t i = 0; i < body.size(); i += 16384) pieces.push_back(body.substr(i, 16384));
  EXPECT_EQ(decode(pieces), failed("the chunked framing exceeds the 100 KiB overhead limit"));
  // Fewer chunks than the guard allows decode normally.
  std::string small;
  for (int i = 0; i < 1000; ++i) small += "1\r\nx\r\n";
  EXPECT_EQ(decode({small + "0\r\n\r\n"}), done(std::string(1000, 'x')));
}

TEST(ChunkedDecoder, FreeAcceptsNullAndZeroedRecords) {
  chunked_free(nullptr);
  // This record never went through chunked_init; freeing it must still work.
  ChunkedDecoder d{};
  chunked_free(&d);
  EXPECT_EQ(chunked_init(nullptr), mv_memory_error);
}

TEST(ChunkedDecoder, AllocationFailuresLeakNothing) {
  const std::string body = "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n";
  const std::vector<std::vector<std::string>> ways = {{body}, one_byte_pieces(body)};
  for (const auto& pieces : ways) {
    test::for_each_allocation_failure([&] {
      Outcome o = decode(pieces);
      // The message is empty when chunked_init itself failed, since decode() returns before any
      // error record is filled in.
      if (o.code == mv_memory_error && !o.message.empty()) {
        EXPECT_EQ(o.message, "out of memory");
      } else if (o.code != mv_memory_error) {
        // A run that does not report a memory error must be complete, with no trailer silently
        // lost.
        EXPECT_EQ(o, done("hello", {{"X-Sum", "1"}, {"X-Other", "2"}}));
      }
    });
  }
}

}  // namespace
}  // namespace mv
