// TLS options and the backend's capabilities: the record that carries a request's trust settings,
// the merge of request-level settings into it, the check that refuses what the backend cannot
// honour (never quietly weakening a setting), the ALPN offer, and cipher-suite names.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace mv {

// Borrowed strings and pins for one call; the record owns nothing.
struct TlsOptions {
  int32_t trust_source;      // 0: the default trust store; 1: ca_file replaces it
  const char* ca_file;       // CA bundle that replaces the store (native encoding)
  const char* ca_extra;      // CA certificates added to the store (native encoding)
  int32_t verify_peer;       // verify the chain
  int32_t verify_host;       // verify that the certificate names the host
  const char* const* pins;   // "sha256//<base64 of the SPKI digest>", in order
  uint64_t pin_count;
  int32_t revocation;        // ask for revocation checking
  int32_t min_version;       // 12: TLS 1.2 and 1.3; 13: TLS 1.3 only
  const char* alpn;          // comma-separated ALPN offer
  int32_t resume;            // offer and keep sessions for resumption (when the connect is given
                             // a place to keep them: tls_connect_resuming)
  const char* client_cert;   // PEM certificate (and chain) presented to servers that ask, or null
  const char* client_key;    // PEM private key of client_cert; null: it is in client_cert's file
  const char* key_password;  // the key's passphrase, or null; never copied, logged or traced
};

// Capability bits of a backend.
constexpr uint32_t kTlsCapPins = 0x01;
constexpr uint32_t kTlsCapTls13 = 0x02;
constexpr uint32_t kTlsCapCaFile = 0x04;
constexpr uint32_t kTlsCapCaExtra = 0x08;
constexpr uint32_t kTlsCapRevocation = 0x10;
constexpr uint32_t kTlsCapOwnConnection = 0x20;
constexpr uint32_t kTlsCapClientCert = 0x40;

// The most bytes an ALPN wire list may take here.
constexpr uint64_t kAlpnWireBytes = 64;

// Defaults: trust store, verify on, no pins, no revocation, TLS 1.2, "http/1.1", resume on.
void tls_options_init(TlsOptions* opts);
// What one request asks of TLS besides its own TlsOptions. Everything is borrowed.
struct TlsRequest {
  const TlsOptions* tls;  // null: the defaults
  int32_t verify;         // verify the chain and the host name
  const char* ca_file;    // non-null: replaces the trust source
  int32_t offer_h2;       // non-zero: ALPN offers "h2" before "http/1.1"
};

// The options one TLS connect uses: the request's TlsOptions (or defaults), its verify and
// ca_file, and the ALPN offer for its HTTP/2 preference. A null request gives the defaults.
void tls_options_effective(TlsOptions* out, const TlsRequest* request);
// 0, or mv_tls_unsupported_error (phase "tls") naming the first refused option.
ErrorCode tls_check_options(const TlsOptions* opts, uint32_t caps, const char* backend,
                            ErrorInfo* err);

// The SHA-256 digest a pin names: "sha256//" and the padded base64 (RFC 4648 section 4) of the
// 32 digest bytes. False, with out_digest untouched, for any other text (null included).
constexpr uint64_t kTlsPinDigestBytes = 32;
bool tls_pin_decode(const char* pin, uint8_t out_digest[kTlsPinDigestBytes]);
bool tls_pin_is_wellformed(const char* pin);

const char* tls_backend_name();
bool tls_backend_available();
uint32_t tls_backend_caps();

// "h2,http/1.1" when HTTP/2 may be offered, otherwise "http/1.1".
const char* alpn_offer(int32_t offer_h2);
// RFC 7301 protocol-name list of the offer; its length, or 0 on failure.
uint64_t alpn_wire_list(const char* offer, uint8_t* out, uint64_t capacity);
bool alpn_is_h2(const char* protocol);
// The IANA cipher-suite name of the table, or null.
const char* cipher_suite_name(uint16_t id);

}  // namespace mv
