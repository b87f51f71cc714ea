// Answering a server's Digest challenge for the perform loop: the best challenge of a 401's
// WWW-Authenticate fields, a fresh client nonce, and the Authorization value.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "http/header_list.h"

namespace mv {

struct DigestAnswerRequest {
  const char* user;
  const char* password;
  const char* method;
  const char* target;  // the request target sent (path and query)
};

// When headers (a 401's) hold a Digest challenge this client can answer, writes the Authorization
// value into out (set up here; the caller frees it wiped in every case) and sets *out_ready.
// Without one, mv_ok with *out_ready false: the 401 is the response. Fails with err filled when
// the answer cannot be built (out of memory, no random bytes, a digest the backend refuses).
ErrorCode digest_answer_make(const HeaderList* headers, const DigestAnswerRequest* req,
                             ByteBuffer* out, bool* out_ready, ErrorInfo* err);

}  // namespace mv
