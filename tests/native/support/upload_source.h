// A request body from a list of pieces for the tests that stream one: Upload::attach makes it the
// body of a Request, which then reads the pieces in turn and releases the state once.
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "engine/records.h"

namespace mv::test {

// A streamed request body: yields the pieces in turn, then the end, or fails at fail_at.
struct Upload {
  std::vector<std::string> pieces;
  size_t next = 0;
  int fail_at = -1;  // index of the call that fails; -1: never
  int calls = 0;
  int releases = 0;

  static ErrorCode read(void* state, const uint8_t** out_data, uint64_t* out_len, const Deadline*,
                        ErrorInfo* err) {
    Upload* u = static_cast<Upload*>(state);
    int call = u->calls++;
    if (call == u->fail_at) {
      error_set(err, mv_interrupted_error, Phase::write, "the upload was stopped by its source");
      return mv_interrupted_error;
    }
    if (u->next == u->pieces.size()) {
      *out_data = nullptr;
      *out_len = 0;
      return mv_ok;
    }
    const std::string& piece = u->pieces[u->next++];
    *out_data = reinterpret_cast<const uint8_t*>(piece.data());
    *out_len = piece.size();
    return mv_ok;
  }
  static void release(void* state) { static_cast<Upload*>(state)->releases += 1; }

  void attach(Request* req) {
    req->body_read = read;
    req->body_release = release;
    req->body_state = this;
  }
};

}  // namespace mv::test
