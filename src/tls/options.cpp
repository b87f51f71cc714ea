#include "tls/options.h"

#include <cstring>


namespace mv {

namespace {

constexpr const char* kAlpnHttp11 = "http/1.1";
constexpr const char* kAlpnH2First = "h2,http/1.1";

constexpr char kPinPrefix[] = "sha256//";
// Declaring the prefix as an array lets sizeof count it; the terminating zero is taken off.
constexpr uint64_t kPinPrefixLen = sizeof kPinPrefix - 1;
// 32 bytes are ten 3-byte groups and a 2-byte tail: 40 + 3 characters and one "=".
constexpr uint64_t kPinBase64Len = 44;

struct CipherName {
  uint16_t id;
  const char* name;
};

// Sorted by id.
constexpr CipherName kCipherNames[] = {
    {0x002F, "AES128-SHA"},
    {0x0035, "AES256-SHA"},
    {0x003C, "AES128-SHA256"},
    {0x003D, "AES256-SHA256"},
    {0x009C, "AES128-GCM-SHA256"},
    {0x009D, "AES256-GCM-SHA384"},
    {0x009E, "DHE-RSA-AES128-GCM-SHA256"},
    {0x009F, "DHE-RSA-AES256-GCM-SHA384"},
    {0x1301, "TLS_AES_128_GCM_SHA256"},
    {0x1302, "TLS_AES_256_GCM_SHA384"},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {0x1304, "TLS_AES_128_CCM_SHA256"},
    {0x1305, "TLS_AES_128_CCM_8_SHA256"},
    {0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {0xC013, "ECDHE-RSA-AES128-SHA"},
    {0xC014, "ECDHE-RSA-AES256-SHA"},
    {0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {0xC024, "ECDHE-ECDSA-AES256-SHA384"},
    {0xC027, "ECDHE-RSA-AES128-SHA256"},
    {0xC028, "ECDHE-RSA-AES256-SHA384"},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {0xCCAA, "DHE-RSA-CHACHA20-POLY1305"},
};

// The 6-bit value of a character of the standard base64 alphabet (RFC 4648 section 4), or -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// reason follows the word "backend" directly in the message, so each caller starts it with its own
// "; ".
ErrorCode refuse_feature(ErrorInfo* err, const char* feature, const char* backend,
                         const char* reason) {
  error_set(err, mv_tls_unsupported_error, Phase::tls,
            "%s is not supported by the %s TLS backend%s (see ?morvel_tls)", feature,
            backend != nullptr ? backend : "unknown", reason);
  return mv_tls_unsupported_error;
}

}  // namespace

void tls_options_init(TlsOptions* opts) {
  if (opts == nullptr) return;
  opts->trust_source = 0;
  opts->ca_file = nullptr;
  opts->ca_extra = nullptr;
  opts->verify_peer = 1;
  opts->verify_host = 1;
  opts->pins = nullptr;
  opts->pin_count = 0;
  opts->revocation = 0;
  opts->min_version = 12;
  opts->alpn = kAlpnHttp11;
  opts->resume = 1;
  opts->client_cert = nullptr;
  opts->client_key = nullptr;
  opts->key_password = nullptr;
}

void tls_options_effective(TlsOptions* out, const TlsRequest* request) {
  if (out == nullptr) return;
  if (request == nullptr) {
    tls_options_init(out);
    return;
  }
  if (request->tls != nullptr) {
    *out = *request->tls;
  } else {
    tls_options_init(out);
  }
  out->verify_peer = request->verify != 0 ? 1 : 0;
  out->verify_host = out->verify_peer;
  if (request->ca_file != nullptr) {
    out->ca_file = request->ca_file;
    out->trust_source = 1;
  }
  out->alpn = alpn_offer(request->offer_h2);
}

ErrorCode tls_check_options(const TlsOptions* opts, uint32_t caps, const char* backend,
                            ErrorInfo* err) {
  if (opts == nullptr) return mv_ok;
  if (opts->pin_count != 0) {
    if (opts->verify_peer == 0) {
      error_set(err, mv_tls_unsupported_error, Phase::tls,
                "`pins` with verify = FALSE is refused: a pin is checked in addition to "
                "certificate verification, never instead of it (see ?morvel_tls)");
      return mv_tls_unsupported_error;
    }
    if ((caps & kTlsCapPins) == 0) {
      return refuse_feature(err, "public-key pinning (`pins`)", backend,
                            "; pinning needs the leaf SubjectPublicKeyInfo, which this backend "
                            "does not extract yet");
    }
    // A pin that cannot name a digest would match nothing; refusing it here keeps the mistake
    // from looking like a server presenting the wrong key.
    for (uint64_t i = 0; i < opts->pin_count; ++i) {
      if (opts->pins == nullptr || !tls_pin_is_wellformed(opts->pins[i])) {
        error_set(err, mv_tls_unsupported_error, Phase::tls,
                  "`pins` element %llu is not a sha256// SubjectPublicKeyInfo pin",
                  static_cast<unsigned long long>(i + 1));
        return mv_tls_unsupported_error;
      }
    }
  }
  if (opts->min_version > 12 && (caps & kTlsCapTls13) == 0) {
    return refuse_feature(err, "min_version = 13", backend,
                          "; this backend tops out at TLS 1.2 and will not silently give you 1.2 "
                          "instead");
  }
  if (opts->trust_source != 0 && (caps & kTlsCapCaFile) == 0) {
    return refuse_feature(err, "`ca_file` (replace the trust store)", backend,
                          "; the request is refused rather than verified against the system "
                          "store instead");
  }
  if (opts->ca_extra != nullptr && (caps & kTlsCapCaExtra) == 0) {
    return refuse_feature(err, "`ca_extra` (add to the trust store)", backend,
                          "; the request is refused rather than verified against the system "
                          "store alone");
  }
  if (opts->client_cert != nullptr && (caps & kTlsCapClientCert) == 0) {
    return refuse_feature(err, "client certificates (`client_cert`)", backend,
                          "; the request is refused rather than sent without the certificate");
  }
  if (opts->revocation != 0 && (caps & kTlsCapRevocation) == 0) {
    return refuse_feature(err, "revocation = TRUE", backend,
                          "; this backend has no CRL or OCSP source, so the check would fail "
                          "every chain rather than test revocation");
  }
  return mv_ok;
}

// Decodes into a local buffer and copies it out last, which is how a refusal midway leaves
// out_digest untouched.
bool tls_pin_decode(const char* pin, uint8_t out_digest[kTlsPinDigestBytes]) {
  if (pin == nullptr || std::strncmp(pin, kPinPrefix, kPinPrefixLen) != 0) return false;
  const char* b64 = pin + kPinPrefixLen;
  // The exact length also bounds the loop below, so it cannot write past the 32 bytes of digest.
  if (std::strlen(b64) != kPinBase64Len || b64[kPinBase64Len - 1] != '=') return false;
  uint8_t digest[kTlsPinDigestBytes];
  uint64_t n = 0;
  uint32_t bits = 0;
  int bit_count = 0;
  // Stops before the final "=": the other 43 characters carry 258 bits, which make 32 bytes and 2
  // spare bits. An "=" any earlier is refused by base64_value.
  for (uint64_t i = 0; i + 1 < kPinBase64Len; ++i) {
    int v = base64_value(b64[i]);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    bit_count += 6;
    // At most one byte is ready per character, and the mask keeps only the bits not yet written.
    // "AQ" gives the values 0 and 16, so 12 bits are held: the top 8 go out as byte 1 and the low
    // 4, all zero, wait for the next character.
    if (bit_count >= 8) {
      bit_count -= 8;
      digest[n++] = static_cast<uint8_t>(bits >> bit_count);
      bits &= (1u << bit_count) - 1;
    }
  }
  // The two bits left over must be zero (RFC 4648 section 3.5), so that every digest has exactly
  // one spelling.
  if (n != kTlsPinDigestBytes || bits != 0) return false;
  std::memcpy(out_digest, digest, sizeof digest);
  return true;
}

bool tls_pin_is_wellformed(const char* pin) {
  uint8_t digest[kTlsPinDigestBytes];
  return tls_pin_decode(pin, digest);
}

const char* alpn_offer(int32_t offer_h2) {
  return offer_h2 != 0 ? kAlpnH2First : kAlpnHttp11;
}

// Puts a length byte before each name: "h2,http/1.1" becomes 2, "h2", 8, "http/1.1", 12 bytes in
// all. A failure on a later name returns 0 with the earlier ones already written, so out means
// nothing then.
uint64_t alpn_wire_list(const char* offer, uint8_t* out, uint64_t capacity) {
  if (offer == nullptr || offer[0] == '\0' || out == nullptr) return 0;
  uint64_t written = 0;
  const char* p = offer;
  for (;;) {
    const char* comma = std::strchr(p, ',');
    uint64_t len = comma != nullptr ? static_cast<uint64_t>(comma - p) : std::strlen(p);
    // RFC 7301 section 3.1: a protocol name is 1 to 255 bytes, with a one-byte length prefix.
    if (len < 1 || len > 255) return 0;
    if (written + 1 + len > capacity) return 0;
    out[written] = static_cast<uint8_t>(len);
    std::memcpy(out + written + 1, p, static_cast<size_t>(len));
    written += 1 + len;
    p += len;
    // Stepping over the comma before the end test accepts a trailing one: "h2," encodes like "h2".
    // In "h2,,http/1.1" the next name is empty, and the length check refuses the whole offer.
    if (*p == ',') ++p;
    if (*p == '\0') return written;
  }
}

// The tests run left to right and stop at the first mismatch, so a shorter string is not read past
// its end.
bool alpn_is_h2(const char* protocol) {
  return protocol != nullptr && protocol[0] == 'h' && protocol[1] == '2' && protocol[2] == '\0';
}

// Bisects the half-open range from lo to hi, so a row added out of id order could be missed. With
// 28 rows, 0x1301 is compared with rows 14, 7, 11 and 9 before row 8 matches. An unknown id
// empties the range and gives null.
const char* cipher_suite_name(uint16_t id) {
  uint64_t lo = 0;
  uint64_t hi = sizeof kCipherNames / sizeof kCipherNames[0];
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (kCipherNames[mid].id == id) return kCipherNames[mid].name;
    if (kCipherNames[mid].id < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

}  // namespace mv
