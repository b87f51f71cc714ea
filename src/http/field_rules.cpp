#include "http/field_rules.h"

namespace mv {
namespace {

// RFC 7230 section 3.2.6: tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." /
// "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA. Built at compile time so the check is one load
// per byte on the path every response takes.
struct TcharTable {
  bool allowed[256];
  constexpr TcharTable() : allowed() {
    for (int c = '0'; c <= '9'; ++c) allowed[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) allowed[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) allowed[c] = true;
    const char punct[] = "!#$%&'*+-.^_`|~";
    for (int i = 0; punct[i] != '\0'; ++i) allowed[static_cast<uint8_t>(punct[i])] = true;
  }
};
constexpr TcharTable kTchar;

inline bool is_continuation(uint8_t c) { return (c & 0xC0) == 0x80; }

inline bool is_ows(uint8_t c) { return c == ' ' || c == '\t'; }

}  // namespace

bool is_token(const uint8_t* bytes, uint64_t len) {
  if (bytes == nullptr || len == 0) return false;
  for (uint64_t i = 0; i < len; ++i) {
    if (!kTchar.allowed[bytes[i]]) return false;
  }
  return true;
}

bool is_field_value(const uint8_t* bytes, uint64_t len) {
  if (bytes == nullptr) return len == 0;
  // RFC 7230 section 3.2: field-vchar and obs-text (0x80-0xFF) plus SP and HTAB; everything
  // else below 0x20 and DEL would let a value break the framing of the head.
  for (uint64_t i = 0; i < len; ++i) {
    uint8_t c = bytes[i];
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool is_utf8(const uint8_t* bytes, uint64_t len) {
  if (bytes == nullptr) return len == 0;
  uint64_t i = 0;
  while (i < len) {
    uint8_t c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Unicode 15, table 3-7 (well-formed byte sequences): the second byte's range depends on
    // the lead, which excludes overlongs, surrogates and code points past U+10FFFF.
    uint64_t need;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;  // a stray continuation byte, 0xC0, 0xC1 or 0xF5-0xFF
    }
    if (len - i - 1 < need) return false;
    uint8_t second = bytes[i + 1];
    if (second < lo || second > hi) return false;
    for (uint64_t k = 2; k <= need; ++k) {
      if (!is_continuation(bytes[i + k])) return false;
    }
    i += need + 1;
  }
  return true;
}

void trim_ows(const uint8_t** bytes, uint64_t* len) {
  if (bytes == nullptr || len == nullptr || *bytes == nullptr) return;
  const uint8_t* p = *bytes;
  uint64_t n = *len;
  while (n > 0 && is_ows(p[0])) {
    ++p;
    --n;
  }
  while (n > 0 && is_ows(p[n - 1])) --n;
  *bytes = p;
  *len = n;
}

bool parse_decimal(const uint8_t* bytes, uint64_t len, uint64_t* out) {
  if (bytes == nullptr || len == 0) return false;
  uint64_t value = 0;
  for (uint64_t i = 0; i < len; ++i) {
    uint8_t c = bytes[i];
    if (c < '0' || c > '9') return false;
    uint64_t d = c - '0';
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  *out = value;
  return true;
}

}  // namespace mv
