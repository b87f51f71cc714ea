#include "http/digest_auth.h"

#include <cstdio>
#include <cstring>

#include "core/ascii.h"

namespace mv {

namespace {

// RFC 9110 section 5.6.2.
bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// A parameter value as read: unescaped into text when it fits (too_long otherwise).
struct ParamValue {
  char text[kDigestValueBytes];
  uint64_t len;
  bool too_long;
};

void value_push(ParamValue* v, char c) {
  if (v->len + 1 >= kDigestValueBytes) {
    v->too_long = true;
    return;
  }
  v->text[v->len++] = c;
  v->text[v->len] = '\0';
}

// A token or quoted-string value at *pos into v (RFC 9110 sections 5.6.2 and 5.6.4). False when
// the quoted string is unterminated or holds a control byte other than HTAB.
bool read_value(const char* s, uint64_t len, uint64_t* pos, ParamValue* v) {
  v->len = 0;
  v->text[0] = '\0';
  v->too_long = false;
  uint64_t i = *pos;
  if (i < len && s[i] == '"') {
    ++i;
    for (;;) {
      if (i >= len) return false;
      char c = s[i];
      if (c == '"') break;
      if (c == '\\') {
        if (++i >= len) return false;
        c = s[i];
      }
      unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
      value_push(v, c);
      ++i;
    }
    *pos = i + 1;
    return true;
  }
  while (i < len && is_tchar(s[i])) value_push(v, s[i++]);
  *pos = i;
  return true;
}

// Whether the comma-separated list holds the token "auth" itself (not "auth-int").
bool qop_list_has_auth(const char* list) {
  const char* p = list;
  while (*p != '\0') {
    while (*p == ',' || is_ows(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && *p != ',' && !is_ows(*p)) ++p;
    if (ascii_casecmp_n(start, static_cast<uint64_t>(p - start), "auth", 4) == 0) return true;
  }
  return false;
}

// The parameters of a Digest challenge, each allowed once.
enum DigestParam : uint32_t {
  kParamRealm = 1u << 0,
  kParamNonce = 1u << 1,
  kParamOpaque = 1u << 2,
  kParamAlgorithm = 1u << 3,
  kParamQop = 1u << 4,
  kParamUserhash = 1u << 5,
};

// One challenge as it is read.
struct Reading {
  bool open;      // a challenge has begun
  bool digest;    // its scheme is Digest
  bool unusable;  // something in it rules out answering
  uint32_t seen;  // DigestParam bits
  DigestChallenge c;
};

void reading_begin(Reading* r, const char* scheme, uint64_t scheme_len) {
  std::memset(r, 0, sizeof *r);
  r->open = true;
  r->digest = ascii_casecmp_n(scheme, scheme_len, "Digest", 6) == 0;
  r->c.algorithm = HashAlgorithm::md5;  // RFC 7616 section 3.3: absent means MD5
}

bool set_algorithm(DigestChallenge* c, const char* name) {
  struct Known {
    const char* name;
    HashAlgorithm alg;
    int32_t sess;
  };
  static const Known kKnown[] = {
      {"MD5", HashAlgorithm::md5, 0},
      {"MD5-sess", HashAlgorithm::md5, 1},
      {"SHA-256", HashAlgorithm::sha256, 0},
      {"SHA-256-sess", HashAlgorithm::sha256, 1},
  };
  for (const Known& k : kKnown) {
    if (ascii_casecmp(name, k.name) == 0) {
      c->algorithm = k.alg;
      c->sess = k.sess;
      return true;
    }
  }
  return false;
}

void reading_param(Reading* r, const char* name, uint64_t name_len, const ParamValue& v) {
  if (!r->digest) return;
  struct Named {
    const char* name;
    uint32_t bit;
  };
  static const Named kNamed[] = {
      {"realm", kParamRealm},         {"nonce", kParamNonce}, {"opaque", kParamOpaque},
      {"algorithm", kParamAlgorithm}, {"qop", kParamQop},     {"userhash", kParamUserhash},
  };
  uint32_t bit = 0;
  for (const Named& n : kNamed) {
    if (ascii_casecmp_n(name, name_len, n.name, std::strlen(n.name)) == 0) bit = n.bit;
  }
  if (bit == 0) return;  // stale, domain, charset and extensions change nothing here
  // RFC 9110 section 11.2: a parameter name occurs once per challenge.
  if ((r->seen & bit) != 0 || v.too_long) {
    r->unusable = true;
    return;
  }
  r->seen |= bit;
  DigestChallenge* c = &r->c;
  switch (bit) {
    case kParamRealm:
      std::memcpy(c->realm, v.text, v.len + 1);
      break;
    case kParamNonce:
      std::memcpy(c->nonce, v.text, v.len + 1);
      break;
    case kParamOpaque:
      std::memcpy(c->opaque, v.text, v.len + 1);
      c->has_opaque = 1;
      break;
    case kParamAlgorithm:
      if (!set_algorithm(c, v.text)) r->unusable = true;
      break;
    case kParamQop:
      c->qop_auth = qop_list_has_auth(v.text) ? 1 : 0;
      if (!c->qop_auth) r->unusable = true;  // only auth-int (or nothing known) is offered
      break;
    case kParamUserhash:
      c->userhash = ascii_casecmp(v.text, "true") == 0 ? 1 : 0;
      break;
    default:
      break;
  }
}

int rank_of(const DigestChallenge& c) { return c.algorithm == HashAlgorithm::sha256 ? 2 : 1; }

// Ends the challenge being read: an answerable one becomes the candidate when it beats it.
void reading_end(Reading* r, DigestChallenge* cand, bool* have_cand) {
  bool answerable = r->open && r->digest && !r->unusable && (r->seen & kParamRealm) != 0 &&
                    (r->seen & kParamNonce) != 0;
  if (answerable && (!*have_cand || rank_of(r->c) > rank_of(*cand))) {
    *cand = r->c;
    *have_cand = true;
  }
  r->open = false;
}

// Where a token68 (RFC 9110 section 11.2) starting at i ends, or i when none stands there: its
// characters, "=" padding, then only spaces before a comma or the end. "realm=x" is no token68.
uint64_t token68_end(const char* s, uint64_t len, uint64_t i) {
  uint64_t k = i;
  while (k < len && (is_tchar(s[k]) || s[k] == '/') && s[k] != '=') ++k;
  if (k == i) return i;
  while (k < len && s[k] == '=') ++k;
  uint64_t m = k;
  while (m < len && is_ows(s[m])) ++m;
  return m >= len || s[m] == ',' ? k : i;
}

}  // namespace

bool digest_challenge_pick(const char* value, uint64_t len, DigestChallenge* best, int32_t* have) {
  Reading r;
  std::memset(&r, 0, sizeof r);
  DigestChallenge cand;
  bool have_cand = false;
  ParamValue v;
  bool after_scheme = false;  // nothing but spaces since the scheme: a token68 may stand here
  uint64_t i = 0;
  for (;;) {
    bool comma = false;
    while (i < len && (is_ows(value[i]) || value[i] == ',')) comma = value[i++] == ',' || comma;
    if (comma) after_scheme = false;
    if (i >= len) break;
    if (after_scheme) {
      after_scheme = false;
      uint64_t end68 = token68_end(value, len, i);
      if (end68 != i) {
        r.unusable = r.unusable || r.digest;  // Digest takes parameters, never a token68
        i = end68;
        continue;
      }
    }
    uint64_t start = i;
    while (i < len && is_tchar(value[i])) ++i;
    if (i == start) return false;
    uint64_t name_len = i - start;
    uint64_t after = i;
    while (after < len && is_ows(value[after])) ++after;
    if (after < len && value[after] == '=') {
      if (!r.open) return false;
      uint64_t at = after + 1;
      while (at < len && is_ows(value[at])) ++at;
      uint64_t value_start = at;
      if (!read_value(value, len, &at, &v) || at == value_start) return false;
      reading_param(&r, value + start, name_len, v);
      i = at;
      // What follows a value is a comma, spaces or the end; anything else is stray.
      if (i < len && !is_ows(value[i]) && value[i] != ',') return false;
      continue;
    }
    // A token not followed by "=" begins the next challenge: it is the scheme.
    reading_end(&r, &cand, &have_cand);
    reading_begin(&r, value + start, name_len);
    i = after;
    after_scheme = true;
  }
  reading_end(&r, &cand, &have_cand);
  if (have_cand && (*have == 0 || rank_of(cand) > rank_of(*best))) {
    *best = cand;
    *have = 1;
  }
  return true;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends the lowercase hex digest of text[0, len). False when out of memory, or with *refused set
// when the backend cannot compute the digest.
bool append_hash_hex(HashAlgorithm alg, const uint8_t* text, uint64_t len, ByteBuffer* out,
                     bool* refused) {
  uint8_t digest[kHashMaxBytes];
  if (!hash_bytes(alg, text, len, digest)) {
    *refused = true;
    return false;
  }
  char hex[2 * kHashMaxBytes];
  uint64_t n = hash_length(alg);
  for (uint64_t k = 0; k < n; ++k) {
    hex[2 * k] = kHexDigits[digest[k] >> 4];
    hex[2 * k + 1] = kHexDigits[digest[k] & 0x0F];
  }
  bool ok = buffer_append(out, hex, 2 * n);
  memory_wipe(digest, sizeof digest);
  memory_wipe(hex, sizeof hex);
  return ok;
}

// Appends the hash of the parts joined by ":" (RFC 7616 section 3.4.1's H(a ":" b ...)); the
// joined text is built in scratch, which is left wiped and empty.
bool append_joined_hash(HashAlgorithm alg, const char* const* parts, uint64_t count,
                        ByteBuffer* scratch, ByteBuffer* out, bool* refused) {
  bool ok = true;
  for (uint64_t k = 0; ok && k < count; ++k) {
    if (k > 0) ok = buffer_append_byte(scratch, ':');
    if (ok) ok = buffer_append_str(scratch, parts[k]);
  }
  if (ok) ok = append_hash_hex(alg, scratch->data, scratch->length, out, refused);
  memory_wipe(scratch->data, scratch->capacity);
  buffer_clear(scratch);
  return ok;
}

// Appends name="value" with '"' and '\' escaped (RFC 9110 section 5.6.4).
bool append_quoted(ByteBuffer* out, const char* name, const char* value) {
  bool ok = buffer_append_str(out, name) && buffer_append_str(out, "=\"");
  for (const char* p = value; ok && *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') ok = buffer_append_byte(out, '\\');
    if (ok) ok = buffer_append_byte(out, static_cast<uint8_t>(*p));
  }
  return ok && buffer_append_byte(out, '"');
}

const char* algorithm_name(const DigestChallenge* c) {
  if (c->algorithm == HashAlgorithm::sha256) return c->sess ? "SHA-256-sess" : "SHA-256";
  return c->sess ? "MD5-sess" : "MD5";
}

bool has_control(const char* s) {
  for (const char* p = s; *p != '\0'; ++p) {
    unsigned char u = static_cast<unsigned char>(*p);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

}  // namespace

ErrorCode digest_answer_build(const DigestChallenge* c, const DigestAnswerInput* in,
                              ByteBuffer* out, ErrorInfo* err) {
  if (has_control(in->user)) {
    error_set(err, mv_http_parse_error, Phase::none,
              "the Digest user name contains a control character");
    return mv_http_parse_error;
  }
  HashAlgorithm alg = c->algorithm;
  char nc_text[9];
  std::snprintf(nc_text, sizeof nc_text, "%08x", static_cast<unsigned>(in->nc));
  ByteBuffer scratch;
  ByteBuffer ha1;
  ByteBuffer ha2;
  ByteBuffer response;
  ByteBuffer user_hash;
  std::memset(&scratch, 0, sizeof scratch);
  std::memset(&ha1, 0, sizeof ha1);
  std::memset(&ha2, 0, sizeof ha2);
  std::memset(&response, 0, sizeof response);
  std::memset(&user_hash, 0, sizeof user_hash);
  bool refused = false;
  bool hashed = true;
  bool ok = buffer_init(&scratch, 256, 0) && buffer_init(&ha1, 2 * kHashMaxBytes + 1, 0) &&
            buffer_init(&ha2, 2 * kHashMaxBytes + 1, 0) &&
            buffer_init(&response, 2 * kHashMaxBytes + 1, 0) &&
            buffer_init(&user_hash, 2 * kHashMaxBytes + 1, 0);
  char* text = nullptr;
  if (ok) {
    // RFC 7616 section 3.4.2: HA1 = H(user:realm:password), for -sess H(that:nonce:cnonce).
    const char* a1[] = {in->user, c->realm, in->password};
    hashed = append_joined_hash(alg, a1, 3, &scratch, &ha1, &refused) && buffer_cstr(&ha1, &text);
    if (hashed && c->sess) {
      const char* sess[] = {text, c->nonce, in->cnonce};
      ByteBuffer plain = ha1;
      std::memset(&ha1, 0, sizeof ha1);
      hashed = buffer_init(&ha1, 2 * kHashMaxBytes + 1, 0) &&
               append_joined_hash(alg, sess, 3, &scratch, &ha1, &refused) &&
               buffer_cstr(&ha1, &text);
      buffer_free_wiped(&plain);
    }
    // Section 3.4.3: HA2 = H(method:uri) for qop=auth.
    char* ha2_text = nullptr;
    const char* a2[] = {in->method, in->uri};
    hashed = hashed && append_joined_hash(alg, a2, 2, &scratch, &ha2, &refused) &&
             buffer_cstr(&ha2, &ha2_text);
    // Section 3.4.1; without qop, RFC 2069's H(HA1:nonce:HA2).
    if (hashed && c->qop_auth) {
      const char* parts[] = {text, c->nonce, nc_text, in->cnonce, "auth", ha2_text};
      hashed = append_joined_hash(alg, parts, 6, &scratch, &response, &refused);
    } else if (hashed) {
      const char* parts[] = {text, c->nonce, ha2_text};
      hashed = append_joined_hash(alg, parts, 3, &scratch, &response, &refused);
    }
    char* response_text = nullptr;
    hashed = hashed && buffer_cstr(&response, &response_text);
    // Section 3.4.4: the hashed user name is H(user:realm).
    char* user_text = const_cast<char*>(in->user);
    if (hashed && c->userhash) {
      const char* uh[] = {in->user, c->realm};
      hashed = append_joined_hash(alg, uh, 2, &scratch, &user_hash, &refused) &&
               buffer_cstr(&user_hash, &user_text);
    }
    if (hashed) {
      ok = buffer_append_str(out, "Digest ") && append_quoted(out, "username", user_text) &&
           buffer_append_str(out, ", ") && append_quoted(out, "realm", c->realm) &&
           buffer_append_str(out, ", ") && append_quoted(out, "uri", in->uri) &&
           buffer_append_str(out, ", algorithm=") && buffer_append_str(out, algorithm_name(c)) &&
           buffer_append_str(out, ", ") && append_quoted(out, "nonce", c->nonce);
      if (ok && c->qop_auth) {
        ok = buffer_append_str(out, ", nc=") && buffer_append_str(out, nc_text) &&
             buffer_append_str(out, ", ") && append_quoted(out, "cnonce", in->cnonce) &&
             buffer_append_str(out, ", qop=auth");
      }
      ok = ok && buffer_append_str(out, ", ") && append_quoted(out, "response", response_text);
      if (ok && c->has_opaque) {
        ok = buffer_append_str(out, ", ") && append_quoted(out, "opaque", c->opaque);
      }
      if (ok && c->userhash) ok = buffer_append_str(out, ", userhash=true");
    }
  }
  buffer_free_wiped(&scratch);
  buffer_free_wiped(&ha1);
  buffer_free_wiped(&ha2);
  buffer_free_wiped(&response);
  buffer_free_wiped(&user_hash);
  if (refused) {
    // Allocation succeeded up to a hash the backend refused (MD5 in a FIPS-only build, say).
    error_set(err, mv_tls_unsupported_error, Phase::none,
              "the crypto library cannot compute the %s digest that the server's Digest "
              "challenge asks for",
              alg == HashAlgorithm::md5 ? "MD5" : "SHA-256");
    return mv_tls_unsupported_error;
  }
  if (!ok || !hashed) {
    error_set(err, mv_memory_error, Phase::none, "out of memory");
    return mv_memory_error;
  }
  return mv_ok;
}

}  // namespace mv
