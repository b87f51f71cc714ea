// A ByteStream whose reads follow a script, for the HTTP/1.1 readers that pull from a connection.
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
// Its own namespace keeps these names apart from the socket-side test::Script of script_server.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "http/header_list.h"
#include "net/byte_stream.h"

namespace mv::test::reads {

// Fields as name/value pairs, for comparing a parsed header list with what a test expects.
using Fields = std::vector<std::pair<std::string, std::string>>;

inline const uint8_t* bytes_of(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

inline Fields fields_of(const HeaderList& list) {
  Fields out;
  for (uint64_t i = 0; i < list.count; ++i) out.emplace_back(list.fields[i].name, list.fields[i].value);
  return out;
}

// What the fake stream does on each read: hand out bytes (at most the capacity asked for; the
// rest waits for the next read), end the stream, end it as a TLS stream does when the transport
// closes without a close_notify (the stream then answers StreamFact::end_unconfirmed), or fail.
// Past the last op the stream has ended.
struct Op {
  enum Kind { kData, kEnd, kEndUnconfirmed, kFail } kind;
  std::string bytes;
  ErrorCode code = mv_ok;
};

inline Op data(std::string s) { return Op{Op::kData, std::move(s)}; }
inline Op end() { return Op{Op::kEnd, ""}; }
inline Op end_unconfirmed() { return Op{Op::kEndUnconfirmed, ""}; }
inline Op fail(ErrorCode code) { return Op{Op::kFail, "", code}; }

inline std::vector<Op> in_pieces(const std::string& s, size_t size) {
  std::vector<Op> ops;
  for (size_t i = 0; i < s.size(); i += size) ops.push_back(data(s.substr(i, size)));
  return ops;
}

struct Script {
  std::vector<Op> ops;
  size_t next = 0;
  bool repeat_last = false;  // serve the last op forever instead of ending
  int reads = 0;
  uint64_t largest_capacity = 0;
  bool ended_unconfirmed = false;
};

inline int64_t script_read(ByteStream* s, uint8_t* buf, uint64_t capacity, const Deadline*,
                           ErrorInfo* err) {
  Script* sc = static_cast<Script*>(s->impl);
  ++sc->reads;
  sc->largest_capacity = std::max(sc->largest_capacity, capacity);
  if (sc->next >= sc->ops.size()) {
    if (!sc->repeat_last || sc->ops.empty()) return 0;
    sc->ops.push_back(sc->ops.back());
  }
  Op& op = sc->ops[sc->next];
  if (op.kind == Op::kEnd) return 0;
  if (op.kind == Op::kEndUnconfirmed) {
    sc->ended_unconfirmed = true;
    return 0;
  }
  if (op.kind == Op::kFail) {
    error_set(err, op.code, Phase::read, "scripted failure");
    return -1;
  }
  uint64_t n = std::min<uint64_t>(capacity, op.bytes.size());
  std::memcpy(buf, op.bytes.data(), n);
  if (n == op.bytes.size()) {
    ++sc->next;
  } else {
    op.bytes.erase(0, n);
  }
  return static_cast<int64_t>(n);
}

inline bool script_query(const ByteStream* s, StreamFact fact, void*, uint64_t) {
  return fact == StreamFact::end_unconfirmed &&
         static_cast<const Script*>(s->impl)->ended_unconfirmed;
}

inline const ByteStreamOps kScriptOps = {"script", script_read, nullptr, nullptr, nullptr,
                                         nullptr, script_query};

}  // namespace mv::test::reads
