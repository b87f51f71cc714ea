#include "tls/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/records.h"

namespace mv {
namespace {

// The capability set of a backend that can only check revocation.
constexpr uint32_t kRevocationOnly = kTlsCapRevocation;
// The OpenSSL backend's capabilities. The check is a pure function of them, so the rows for that
// backend run in the Windows build too, whose own backend is Schannel.
constexpr uint32_t kOpensslCaps =
    kTlsCapPins | kTlsCapTls13 | kTlsCapCaFile | kTlsCapCaExtra | kTlsCapClientCert;

// The base64 of 32 bytes 0x00..0x1F.
constexpr const char* kGoodPin = "sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Has static storage because set_pins stores its address in an options record that is still in use
// after set_pins returns.
const char* const kOnePin[] = {kGoodPin};

// Builds the whole expected refusal. The reason is joined directly to the word "backend", so the
// reason constants below start with "; ". For example, "min_version = 13", "schannel" and
// kTls13Reason give "min_version = 13 is not supported by the schannel TLS backend; this backend
// tops out at TLS 1.2 ...".
std::string unsupported(const char* feature, const char* backend, const char* reason) {
  return std::string(feature) + " is not supported by the " + backend + " TLS backend" + reason +
         " (see ?morvel_tls)";
}

// A complete message rather than a reason for unsupported(): the refusal does not depend on the
// backend, so it names none.
const std::string kPinsWithoutVerify =
    "`pins` with verify = FALSE is refused: a pin is checked in addition to certificate "
    "verification, never instead of it (see ?morvel_tls)";
const char* const kPinsReason =
    "; pinning needs the leaf SubjectPublicKeyInfo, which this backend does not extract yet";
const char* const kTls13Reason =
    "; this backend tops out at TLS 1.2 and will not silently give you 1.2 instead";
const char* const kCaFileReason =
    "; the request is refused rather than verified against the system store instead";
const char* const kCaExtraReason =
    "; the request is refused rather than verified against the system store alone";
const char* const kRevocationReason =
    "; this backend has no CRL or OCSP source, so the check would fail every chain rather than "
    "test revocation";

TEST(TlsOptions, InitSetsTheDefaults) {
  TlsOptions opts;
  std::memset(&opts, 0x5A, sizeof opts);
  tls_options_init(&opts);
  EXPECT_EQ(opts.trust_source, 0);
  EXPECT_EQ(opts.ca_file, nullptr);
  EXPECT_EQ(opts.ca_extra, nullptr);
  EXPECT_EQ(opts.verify_peer, 1);
  EXPECT_EQ(opts.verify_host, 1);
  EXPECT_EQ(opts.pins, nullptr);
  EXPECT_EQ(opts.pin_count, 0u);
  EXPECT_EQ(opts.revocation, 0);
  EXPECT_EQ(opts.min_version, 12);
  EXPECT_STREQ(opts.alpn, "http/1.1");
  tls_options_init(nullptr);
}

// (Schannel's are checked in tests/win/session_schannel_test.)
#ifndef _WIN32
TEST(TlsBackend, IsOpensslWithEverythingButRevocation) {
  EXPECT_STREQ(tls_backend_name(), "openssl");
  EXPECT_TRUE(tls_backend_available());
  EXPECT_EQ(tls_backend_caps(), kOpensslCaps);
}
#endif

struct CheckCase {
  const char* name;
  // A plain function pointer, so a row can use set_pins directly or a lambda, but the lambda must
  // not capture anything.
  void (*setup)(TlsOptions*);
  uint32_t caps;
  const char* backend;
  std::string message;  // empty: the check passes
};

void set_pins(TlsOptions* o) {
  o->pins = kOnePin;
  o->pin_count = 1;
}

TEST(TlsCheckOptions, RefusesInOrderWithExactMessages) {
  const CheckCase cases[] = {
      {"defaults, no caps", [](TlsOptions*) {}, 0, "x", ""},
      {"defaults, all caps", [](TlsOptions*) {}, 0x3F, "x", ""},
      {"pins without verify, pins supported",
       [](TlsOptions* o) {
         set_pins(o);
         o->verify_peer = 0;
         o->verify_host = 0;
       },
       kTlsCapPins, "openssl", kPinsWithoutVerify},
      {"pins without verify, pins unsupported",
       [](TlsOptions* o) {
         set_pins(o);
         o->verify_peer = 0;
       },
       kRevocationOnly, "schannel", kPinsWithoutVerify},
      {"pins on a backend without pinning", set_pins, kRevocationOnly, "schannel",
       unsupported("public-key pinning (`pins`)", "schannel", kPinsReason)},
      {"pins before min_version",
       [](TlsOptions* o) {
         set_pins(o);
         o->min_version = 13;
       },
       kRevocationOnly, "schannel",
       unsupported("public-key pinning (`pins`)", "schannel", kPinsReason)},
      {"min_version 13 and ca_extra report only min_version",
       [](TlsOptions* o) {
         o->min_version = 13;
         o->ca_extra = "/extra.pem";
       },
       kRevocationOnly, "schannel", unsupported("min_version = 13", "schannel", kTls13Reason)},
      {"ca_file", [](TlsOptions* o) { o->trust_source = 1; }, kRevocationOnly, "schannel",
       unsupported("`ca_file` (replace the trust store)", "schannel", kCaFileReason)},
      {"ca_file before ca_extra",
       [](TlsOptions* o) {
         o->trust_source = 1;
         o->ca_extra = "/extra.pem";
       },
       kRevocationOnly, "schannel",
       unsupported("`ca_file` (replace the trust store)", "schannel", kCaFileReason)},
      {"ca_extra", [](TlsOptions* o) { o->ca_extra = "/extra.pem"; }, kRevocationOnly,
       "schannel", unsupported("`ca_extra` (add to the trust store)", "schannel", kCaExtraReason)},
      {"ca_extra before revocation",
       [](TlsOptions* o) {
         o->ca_extra = "/extra.pem";
         o->revocation = 1;
       },
       kTlsCapPins, "b",
       unsupported("`ca_extra` (add to the trust store)", "b", kCaExtraReason)},
      {"revocation passes on schannel", [](TlsOptions* o) { o->revocation = 1; }, kRevocationOnly,
       "schannel", ""},
      {"min_version 12 needs no tls13", [](TlsOptions* o) { o->min_version = 12; }, 0, "x", ""},
      {"openssl takes pins, 1.3 only, ca_file and ca_extra",
       [](TlsOptions* o) {
         set_pins(o);
         o->min_version = 13;
         o->trust_source = 1;
         o->ca_file = "/ca.pem";
         o->ca_extra = "/extra.pem";
       },
       kOpensslCaps, "openssl", ""},
      {"a client certificate where the backend has none",
       [](TlsOptions* o) { o->client_cert = "/client.pem"; }, kRevocationOnly, "schannel",
       unsupported("client certificates (`client_cert`)", "schannel",
                   "; the request is refused rather than sent without the certificate")},
      {"openssl presents client certificates",
       [](TlsOptions* o) {
         o->client_cert = "/client.pem";
         o->client_key = "/client.key";
       },
       kOpensslCaps, "openssl", ""},
      {"openssl refuses revocation", [](TlsOptions* o) { o->revocation = 1; },
       kOpensslCaps, "openssl", unsupported("revocation = TRUE", "openssl", kRevocationReason)},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    TlsOptions opts;
    tls_options_init(&opts);
    c.setup(&opts);
    ErrorInfo err;
    error_clear(&err);
    ErrorCode rc = tls_check_options(&opts, c.caps, c.backend, &err);
    if (c.message.empty()) {
      EXPECT_EQ(rc, mv_ok);
      EXPECT_EQ(err.code, 0);
    } else {
      EXPECT_EQ(rc, mv_tls_unsupported_error);
      EXPECT_EQ(err.code, mv_tls_unsupported_error);
      EXPECT_EQ(err.phase, Phase::tls);
      EXPECT_EQ(err.message, c.message);
    }
  }
}

TEST(TlsCheckOptions, NoOptionsPassAndANullRecordIsFine) {
  ErrorInfo err;
  error_clear(&err);
  EXPECT_EQ(tls_check_options(nullptr, 0, "x", &err), mv_ok);
  TlsOptions opts;
  tls_options_init(&opts);
  // With no capability bits this is refused, and the code must still be returned when there is no
  // record to write to.
  opts.revocation = 1;
  EXPECT_EQ(tls_check_options(&opts, 0, "x", nullptr), mv_tls_unsupported_error);
}

struct PinCase {
  const char* pin;
  bool wellformed;
};

// A digest of 32 bytes takes 43 base64 characters and one "=". The 43rd character holds the last 4
// bits plus 2 that must be zero: "8" is 60, binary 111100, and passes, while "9" is 61, binary
// 111101, and is refused although its upper 4 bits are the same. One digest therefore has one
// accepted spelling.
TEST(TlsPins, OnlySha256DigestsInCanonicalBase64AreWellformed) {
  const PinCase cases[] = {
      {kGoodPin, true},
      {"sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", true},
      {"sha256////////////////////////////////////////////8=", true},
      {"sha1//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", false},
      {"SHA256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", false},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", false},
      {"sha256//", false},
      {"", false},
      {"sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", false},       // no padding
      {"sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8==", false},     // too long
      {"sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh==", false},      // 31 bytes
      {"sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==", false},  // 34 bytes
      {"sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", false},      // stray low bits
      {"sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdH-8=", false},      // url alphabet
      {"sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd Hh8=", false},
      {"sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8= ", false},
      {"sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdH=8=", false},
      {"NA", false},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.pin);
    EXPECT_EQ(tls_pin_is_wellformed(c.pin), c.wellformed);
  }
  EXPECT_FALSE(tls_pin_is_wellformed(nullptr));
}

TEST(TlsPins, DecodeGivesTheDigestBytes) {
  uint8_t digest[kTlsPinDigestBytes];
  ASSERT_TRUE(tls_pin_decode(kGoodPin, digest));
  // The pin encodes 0x00 to 0x1F, so byte i has the value i and a shifted or swapped byte fails at
  // its own index.
  for (uint8_t i = 0; i < kTlsPinDigestBytes; ++i) EXPECT_EQ(digest[i], i);

  // SHA-256 of the empty string.
  const uint8_t empty_sha256[kTlsPinDigestBytes] = {
      0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
      0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
  // Unlike kGoodPin, this text contains both "+" and "/" and decodes to bytes above 0x7F, so it
  // covers the last two base64 symbols and sign mistakes.
  ASSERT_TRUE(tls_pin_decode("sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", digest));
  EXPECT_EQ(std::memcmp(digest, empty_sha256, sizeof digest), 0);

  // The bad character is the 43rd, after 42 valid ones. A decoder that wrote bytes as it went
  // would have changed the buffer by then; a refused pin must leave the caller's bytes alone.
  uint8_t untouched[kTlsPinDigestBytes];
  std::memset(untouched, 0xAB, sizeof untouched);
  EXPECT_FALSE(tls_pin_decode("sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh!=", untouched));
  for (uint8_t b : untouched) EXPECT_EQ(b, 0xAB);
}

TEST(TlsCheckOptions, MalformedPinIsRefusedByItsOneBasedPosition) {
  struct Case {
    const char* bad;
    uint64_t at;  // 0-based position of the bad pin among three
  };
  const Case cases[] = {
      {"sha1//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", 0},
      {"sha256//not*base64*at*all*not*base64*at*all*aaa=", 1},
      {"sha256//AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh==", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad);
    const char* pins[3] = {kGoodPin, kGoodPin, kGoodPin};
    pins[c.at] = c.bad;
    TlsOptions opts;
    tls_options_init(&opts);
    opts.pins = pins;
    opts.pin_count = 3;
    ErrorInfo err;
    error_clear(&err);
    EXPECT_EQ(tls_check_options(&opts, kOpensslCaps, "openssl", &err),
              mv_tls_unsupported_error);
    EXPECT_EQ(err.phase, Phase::tls);
    EXPECT_EQ(std::string(err.message), "`pins` element " + std::to_string(c.at + 1) +
                                            " is not a sha256// SubjectPublicKeyInfo pin");
  }

  // The verify and capability refusals come before the format is looked at.
  const char* const bad[] = {"nonsense"};
  TlsOptions opts;
  tls_options_init(&opts);
  opts.pins = bad;
  opts.pin_count = 1;
  ErrorInfo err;
  opts.verify_peer = 0;
  tls_check_options(&opts, kOpensslCaps, "openssl", &err);
  EXPECT_EQ(err.message, kPinsWithoutVerify);
  opts.verify_peer = 1;
  tls_check_options(&opts, kRevocationOnly, "schannel", &err);
  EXPECT_EQ(err.message, unsupported("public-key pinning (`pins`)", "schannel", kPinsReason));
}

TEST(Alpn, OfferNarrowsOnlyWhenHttp2IsOff) {
  EXPECT_STREQ(alpn_offer(1), "h2,http/1.1");
  EXPECT_STREQ(alpn_offer(0), "http/1.1");
  RequestOptions request;
  request_options_init(&request);
  for (HttpVersion v : {HttpVersion::automatic, HttpVersion::required, HttpVersion::off}) {
    request.http_version = v;
    EXPECT_EQ(tls_request_of(&request).offer_h2, v == HttpVersion::off ? 0 : 1);
  }
}

// A failed conversion returns length 0, which the test turns into an empty string; that is why an
// empty wire can stand for failure.
struct WireCase {
  const char* name;
  std::string offer;
  uint64_t capacity;
  std::string wire;  // empty: the list fails (0)
};

// On the wire a name follows one byte with its length, so "h2,http/1.1" needs 1 + 2 + 1 + 8 = 12
// bytes: capacity 12 fits and 11 fails. The single length byte limits a name to 255 bytes, which
// then take 256. An empty name is refused at the start or in the middle, but one trailing comma is
// accepted.
TEST(Alpn, WireListFollowsRfc7301) {
  const std::string n255(255, 'a');
  const std::string n256(256, 'a');
  const WireCase cases[] = {
      {"two names", "h2,http/1.1", 64, std::string("\x02h2\x08http/1.1")},
      {"exact fit", "h2,http/1.1", 12, std::string("\x02h2\x08http/1.1")},
      {"one byte short", "h2,http/1.1", 11, ""},
      {"trailing comma", "h2,", 64, std::string("\x02h2")},
      {"one name", "http/1.1", 64, std::string("\x08http/1.1")},
      {"255-byte name", n255, 256, std::string(1, '\xff') + n255},
      {"255-byte name, capacity short", n255, 255, ""},
      {"256-byte name", n256, 1024, ""},
      {"empty text", "", 64, ""},
      {"leading comma", ",h2", 64, ""},
      {"two commas", "h2,,http/1.1", 64, ""},
      {"only a comma", ",", 64, ""},
      {"zero capacity", "h2", 0, ""},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be at least as large as the largest capacity in the table, 1024, since the function is
    // told the row's capacity and not the array's real size.
    uint8_t out[1024];
    uint64_t n = alpn_wire_list(c.offer.c_str(), out, c.capacity);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), c.wire);
  }
  uint8_t out[8];
  EXPECT_EQ(alpn_wire_list(nullptr, out, sizeof out), 0u);
  EXPECT_EQ(alpn_wire_list("h2", nullptr, 64), 0u);
}

TEST(Alpn, IsH2OnlyForExactlyH2) {
  EXPECT_TRUE(alpn_is_h2("h2"));
  // Each near miss catches a different shortcut: "h2c" a prefix match, "H2" a comparison that
  // ignores case, "h" and the empty string one that stops at the shorter text.
  for (const char* p : {"h2c", "H2", "h", "", "http/1.1"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(alpn_is_h2(p));
  }
  EXPECT_FALSE(alpn_is_h2(nullptr));
}

// An id outside the table must give null rather than a placeholder name. 0x1306 comes right after
// the listed 0x1305 and so tests the edge of that range.
TEST(CipherSuiteName, NamesTheTableAndNothingElse) {
  const struct {
    uint16_t id;
    const char* name;
  } cases[] = {
      {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
      {0x002F, "AES128-SHA"},
      {0xCCAA, "DHE-RSA-CHACHA20-POLY1305"},
      {0x1301, "TLS_AES_128_GCM_SHA256"},
      {0x1305, "TLS_AES_128_CCM_8_SHA256"},
      {0x009F, "DHE-RSA-AES256-GCM-SHA384"},
      {0x0005, nullptr},
      {0x0000, nullptr},
      {0xFFFF, nullptr},
      {0x1306, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.name == nullptr) {
      EXPECT_EQ(cipher_suite_name(c.id), nullptr);
    } else {
      EXPECT_STREQ(cipher_suite_name(c.id), c.name);
    }
  }
}

TEST(TlsOptionsEffective, MergesTheRequestSettings) {
  const char* const pins[] = {kGoodPin};
  TlsOptions request_tls;
  tls_options_init(&request_tls);
  request_tls.ca_extra = "/extra.pem";
  request_tls.pins = pins;
  request_tls.pin_count = 1;
  request_tls.min_version = 13;
  request_tls.alpn = "spdy/3";

  struct Case {
    const char* name;
    const TlsOptions* tls;
    int32_t verify;
    const char* ca_file;
    HttpVersion version;
    int32_t want_trust;
    const char* want_ca_file;
    const char* want_alpn;
  };
  const Case cases[] = {
      {"no TLS options", nullptr, 1, nullptr, HttpVersion::automatic, 0, nullptr, "h2,http/1.1"},
      {"verify off, HTTP/2 off", nullptr, 0, nullptr, HttpVersion::off, 0, nullptr, "http/1.1"},
      {"request ca_file", nullptr, 1, "/ca.pem", HttpVersion::required, 1, "/ca.pem",
       "h2,http/1.1"},
      {"request TLS options", &request_tls, 0, nullptr, HttpVersion::off, 0, nullptr,
       "http/1.1"},
      {"request TLS options and ca_file", &request_tls, 1, "/ca.pem", HttpVersion::automatic, 1,
       "/ca.pem", "h2,http/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestOptions request;
    request_options_init(&request);
    request.tls = c.tls;
    request.verify = c.verify;
    request.ca_file = c.ca_file;
    request.http_version = c.version;
    TlsOptions out;
    std::memset(&out, 0x5A, sizeof out);
    TlsRequest tls_request = tls_request_of(&request);
    tls_options_effective(&out, &tls_request);
    EXPECT_EQ(out.verify_peer, c.verify);
    EXPECT_EQ(out.verify_host, c.verify);
    EXPECT_EQ(out.trust_source, c.want_trust);
    EXPECT_EQ(out.ca_file, c.want_ca_file);
    EXPECT_STREQ(out.alpn, c.want_alpn);
    if (c.tls != nullptr) {
      EXPECT_EQ(out.pins, pins);
      EXPECT_EQ(out.pin_count, 1u);
      EXPECT_EQ(out.min_version, 13);
      EXPECT_STREQ(out.ca_extra, "/extra.pem");
    } else {
      EXPECT_EQ(out.pin_count, 0u);
      EXPECT_EQ(out.min_version, 12);
      EXPECT_EQ(out.ca_extra, nullptr);
    }
  }
  // The request's own record is copied, never changed.
  EXPECT_STREQ(request_tls.alpn, "spdy/3");
  EXPECT_EQ(request_tls.trust_source, 0);
}

}  // namespace
}  // namespace mv
