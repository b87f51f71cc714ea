#include "engine/digest_answer.h"

#include <cstring>

#include "http/digest_auth.h"
#include "tls/hash.h"

namespace mv {

namespace {

// 128 bits of client nonce, as hex: RFC 7616 section 3.4 asks only that it be unpredictable.
constexpr uint64_t kClientNonceBytes = 16;

}  // namespace

ErrorCode digest_answer_make(const HeaderList* headers, const DigestAnswerRequest* req,
                             ByteBuffer* out, bool* out_ready, ErrorInfo* err) {
  *out_ready = false;
  DigestChallenge challenge;
  int32_t have = 0;
  for (uint64_t n = 0;; ++n) {
    const char* value = header_list_get_nth(headers, "WWW-Authenticate", n);
    if (value == nullptr) break;
    // A malformed field is passed over: another may still hold an answerable challenge.
    digest_challenge_pick(value, std::strlen(value), &challenge, &have);
  }
  if (have == 0) return mv_ok;

  uint8_t raw[kClientNonceBytes];
  if (!hash_random_bytes(raw, sizeof raw)) {
    error_set(err, mv_tls_error, Phase::none,
              "the crypto library gave no random bytes for the Digest client nonce");
    return mv_tls_error;
  }
  static const char kHex[] = "0123456789abcdef";
  char cnonce[2 * kClientNonceBytes + 1];
  for (uint64_t k = 0; k < kClientNonceBytes; ++k) {
    cnonce[2 * k] = kHex[raw[k] >> 4];
    cnonce[2 * k + 1] = kHex[raw[k] & 0x0F];
  }
  cnonce[2 * kClientNonceBytes] = '\0';

  if (!buffer_init(out, 256, 0)) {
    error_set(err, mv_memory_error, Phase::none, "out of memory");
    return mv_memory_error;
  }
  DigestAnswerInput in;
  in.user = req->user;
  in.password = req->password;
  in.method = req->method;
  in.uri = req->target != nullptr && req->target[0] != '\0' ? req->target : "/";
  in.cnonce = cnonce;
  // Each challenge is answered once, so the nonce is always used for the first time.
  in.nc = 1;
  ErrorCode rc = digest_answer_build(&challenge, &in, out, err);
  if (rc != mv_ok) return rc;
  char* text = nullptr;
  if (!buffer_cstr(out, &text)) {
    error_set(err, mv_memory_error, Phase::none, "out of memory");
    return mv_memory_error;
  }
  *out_ready = true;
  return mv_ok;
}

}  // namespace mv
