// digest_challenge_pick and digest_answer_build: any WWW-Authenticate value is read within its
// bounds, a challenge it keeps has terminated values that fit their arrays, and the answer built
// from it is one header value (no control byte) that names its algorithm, or a clean failure.
//
// Input: a flags byte (bit 0: inject an allocation failure after the countdown byte), the
// countdown byte, then field values, one per line; each is read in turn into the same record.
#include <cstring>

#include "core/buffer.h"
#include "fuzz_support.h"
#include "http/digest_auth.h"

namespace {

bool terminated(const char* s) { return std::memchr(s, '\0', mv::kDigestValueBytes) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  uint8_t flags = in.byte();
  uint8_t countdown = in.byte();
  const uint8_t* rest = in.rest();
  size_t rest_len = in.rest_size();

  mv::DigestChallenge best;
  std::memset(&best, 0, sizeof best);
  int32_t have = 0;
  const char* text = reinterpret_cast<const char*>(rest);
  size_t start = 0;
  for (size_t i = 0; i <= rest_len; ++i) {
    if (i < rest_len && text[i] != '\n') continue;
    // Each line is copied so that reading past it would be caught by the sanitizer.
    size_t n = i - start;
    char* line = new char[n == 0 ? 1 : n];
    std::memcpy(line, text + start, n);
    mv::digest_challenge_pick(line, n, &best, &have);
    delete[] line;
    start = i + 1;
  }
  if (have == 0) return 0;
  MV_FUZZ_CHECK(terminated(best.realm) && terminated(best.nonce) && terminated(best.opaque));

  if (flags & 1) mv::alloc_fail_after(countdown);
  mv::ByteBuffer out;
  std::memset(&out, 0, sizeof out);
  mv::ErrorInfo err;
  mv::error_clear(&err);
  mv::DigestAnswerInput answer = {"ann", "pw", "GET", "/p?q", "0123456789abcdef", 1};
  mv::ErrorCode rc = mv::buffer_init(&out, 16, 0)
                         ? mv::digest_answer_build(&best, &answer, &out, &err)
                         : mv::mv_memory_error;
  mv::alloc_fail_after(-1);
  if (rc == mv::mv_ok) {
    MV_FUZZ_CHECK(out.length > 7 && std::memcmp(out.data, "Digest ", 7) == 0);
    for (uint64_t k = 0; k < out.length; ++k) {
      uint8_t b = out.data[k];
      MV_FUZZ_CHECK(b >= 0x20 || b == '\t');
      MV_FUZZ_CHECK(b != 0x7F);
    }
  } else {
    MV_FUZZ_CHECK(rc == mv::mv_memory_error || rc == mv::mv_tls_unsupported_error);
  }
  mv::buffer_free(&out);
  return 0;
}
