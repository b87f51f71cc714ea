// HTTP Digest access authentication (RFC 7616): reading the server's challenges from
// WWW-Authenticate and computing the Authorization answer. The parser is pure and bounded; the
// answer hashes through tls/hash.h.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "tls/hash.h"

namespace mv {

// Room for a realm, nonce or opaque value, terminator included. A challenge with a longer one is
// not answered.
constexpr uint64_t kDigestValueBytes = 512;

struct DigestChallenge {
  HashAlgorithm algorithm;
  int32_t sess;      // an "-sess" algorithm: HA1 also binds the nonce and the cnonce
  int32_t qop_auth;  // the server offered qop "auth"; 0: it named no qop (the RFC 2069 form)
  int32_t userhash;  // the server asked for the user name hashed (RFC 7616 section 3.4.4)
  int32_t has_opaque;
  char realm[kDigestValueBytes];
  char nonce[kDigestValueBytes];
  char opaque[kDigestValueBytes];
};

// Reads one WWW-Authenticate field value, which may hold several challenges of any schemes
// (RFC 9110 section 11.6.1). A Digest challenge this client can answer has a realm and a nonce,
// the algorithm MD5 (also when absent), SHA-256 or their -sess forms, and no qop or a qop list
// with "auth"; one with an unknown algorithm, only "auth-int", an over-long value or a repeated
// parameter is passed over. The best answerable one (SHA-256 before MD5, the first of equals) is
// written to *best when *have is 0 or it beats what *best holds, and *have is set; so the fields
// of one response can be read in turn into the same record. False when the value is malformed
// (an unterminated or control-bearing quoted string, a parameter before any scheme, stray
// bytes): *best and *have are left as they were.
bool digest_challenge_pick(const char* value, uint64_t len, DigestChallenge* best, int32_t* have);

struct DigestAnswerInput {
  const char* user;      // UTF-8, no control characters
  const char* password;  // UTF-8
  const char* method;
  const char* uri;     // the request target as sent
  const char* cnonce;  // the client nonce, printable ASCII without '"' or '\'
  uint32_t nc;         // the nonce count, 1 for the first answer to a nonce
};

// Appends the Authorization value answering challenge into out ("Digest username=..., response=
// ..."). mv_ok; mv_http_parse_error when the user name holds a control character (as for a header
// value the caller gives); mv_memory_error, or
// mv_tls_unsupported_error when the crypto library cannot compute the digest. err names the fault.
// The intermediate texts that hold the password are wiped.
ErrorCode digest_answer_build(const DigestChallenge* challenge, const DigestAnswerInput* in,
                              ByteBuffer* out, ErrorInfo* err);

}  // namespace mv
