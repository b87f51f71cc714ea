#include "pool/pool_key.h"

#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "core/buffer.h"
#include "net/proxy.h"
#include "net/url.h"
#include "tls/options.h"

namespace mv {

namespace {

constexpr uint64_t kKeyBuildInitialBytes = 128;
constexpr uint8_t kPinSeparator = 0x1F;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Null equals only null, not "". The loop stops at the shorter text's end, so the last comparison
// decides: "ab" against "abc" compares the terminator with 'c' and fails.
bool text_equal_folded(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (ascii_lower(*a) != ascii_lower(*b)) return false;
  }
  return *a == *b;
}

bool text_equal(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// Copies src into *dst; a null source leaves *dst null and succeeds.
bool copy_text(char** dst, const char* src) {
  *dst = nullptr;
  if (src == nullptr) return true;
  *dst = counted_strdup(src);
  return *dst != nullptr;
}

// Copies the buffer's bytes into *out as an owned string. The buffers here always hold storage
// (an initial reservation), so data is never null.
bool take_text(const ByteBuffer* buf, char** out) {
  *out = counted_strndup(reinterpret_cast<const char*>(buf->data), buf->length);
  return *out != nullptr;
}

// Writes the length in decimal, a colon, then the bytes; null and "" both become "0:".
bool append_part(ByteBuffer* buf, const char* bytes) {
  uint64_t len = bytes != nullptr ? std::strlen(bytes) : 0;
  return buffer_append_u64(buf, len) && buffer_append_byte(buf, ':') &&
         buffer_append(buf, bytes, len);
}

// The proxy's scheme, credentials, host and port as length-prefixed parts, so that no choice of
// bytes inside one part can make two different proxies read alike.
bool build_proxy_identity(const ProxyConfig* proxy, char** out) {
  ByteBuffer buf;
  if (!buffer_init(&buf, kKeyBuildInitialBytes, 0)) return false;
  char port[8];
  std::snprintf(port, sizeof port, "%u", static_cast<unsigned>(proxy->port));
  // Proxy host "p", port 8080, with no scheme or credentials gives "4:http0:0:1:p4:8080".
  bool ok = append_part(&buf, proxy->scheme != nullptr ? proxy->scheme : "http") &&
            append_part(&buf, proxy->user) && append_part(&buf, proxy->password) &&
            append_part(&buf, proxy->host) && append_part(&buf, port) && take_text(&buf, out);
  buffer_free(&buf);
  return ok;
}

// Joins the pins in the order given, so the same pins listed in another order make a different
// key. A null pin counts as empty.
bool build_pins(const TlsOptions* tls, char** out) {
  ByteBuffer buf;
  if (!buffer_init(&buf, kKeyBuildInitialBytes, kPoolKeyPinsLimitBytes)) return false;
  bool ok = true;
  for (uint64_t i = 0; ok && i < tls->pin_count; ++i) {
    if (i != 0) ok = buffer_append_byte(&buf, kPinSeparator);
    const char* pin = tls->pins[i] != nullptr ? tls->pins[i] : "";
    if (ok) ok = buffer_append_str(&buf, pin);
  }
  if (ok) ok = take_text(&buf, out);
  buffer_free(&buf);
  return ok;
}

// The certificate path, 0x1F and the key path (empty when the key is in the certificate's file):
// a connection that presented one identity never serves a request meant to present another. The
// passphrase is no part of it.
bool build_client_identity(const TlsOptions* tls, char** out) {
  ByteBuffer buf;
  if (!buffer_init(&buf, kKeyBuildInitialBytes, kPoolKeyPinsLimitBytes)) return false;
  bool ok = buffer_append_str(&buf, tls->client_cert) && buffer_append_byte(&buf, kPinSeparator) &&
            (tls->client_key == nullptr || buffer_append_str(&buf, tls->client_key)) &&
            take_text(&buf, out);
  buffer_free(&buf);
  return ok;
}

// A string as "<length>:<bytes>", lowercased when fold is set, and a null as "-": no choice of
// bytes in one part can read as another part or as a null.
bool serialize_text(ByteBuffer* out, const char* text, bool fold) {
  if (text == nullptr) return buffer_append_byte(out, '-');
  uint64_t len = std::strlen(text);
  if (!buffer_append_u64(out, len) || !buffer_append_byte(out, ':')) return false;
  for (uint64_t i = 0; i < len; ++i) {
    if (!buffer_append_byte(out, static_cast<uint8_t>(fold ? ascii_lower(text[i]) : text[i]))) {
      return false;
    }
  }
  return true;
}

bool serialize_number(ByteBuffer* out, int64_t n) {
  char text[24];
  int len = std::snprintf(text, sizeof text, "%lld;", static_cast<long long>(n));
  return len > 0 && buffer_append(out, text, static_cast<uint64_t>(len));
}

}  // namespace

bool pool_key_serialize(const PoolKey* key, ByteBuffer* out) {
  if (key == nullptr || out == nullptr) return false;
  return serialize_text(out, key->scheme, true) && serialize_text(out, key->host, true) &&
         serialize_number(out, key->port) && serialize_text(out, key->proxy_identity, false) &&
         serialize_number(out, key->verify_peer) && serialize_number(out, key->verify_host) &&
         serialize_number(out, key->revocation) && serialize_number(out, key->min_version) &&
         serialize_text(out, key->alpn, false) && serialize_number(out, key->http_version) &&
         serialize_text(out, key->ca_file, false) && serialize_text(out, key->ca_extra, false) &&
         serialize_text(out, key->pins, false) && serialize_number(out, key->tls_resume) &&
         serialize_text(out, key->client_identity, false);
}

// Overwrites the record without freeing, so a key that still owns strings must go through
// pool_key_free instead.
void pool_key_init(PoolKey* key) {
  if (key == nullptr) return;
  std::memset(key, 0, sizeof *key);
  key->verify_peer = 1;
  key->verify_host = 1;
}

void pool_key_free(PoolKey* key) {
  if (key == nullptr) return;
  counted_free(key->scheme);
  counted_free(key->host);
  counted_free(key->proxy_identity);
  counted_free(key->alpn);
  counted_free(key->ca_file);
  counted_free(key->ca_extra);
  counted_free(key->pins);
  counted_free(key->client_identity);
  pool_key_init(key);
}

bool pool_key_build(PoolKey* out, const ParsedUrl* url, const TlsOptions* tls,
                    int32_t http_version, const ProxyConfig* proxy) {
  if (out == nullptr) return false;
  pool_key_init(out);
  if (url == nullptr || tls == nullptr) return false;

  bool ok = copy_text(&out->scheme, url->is_https ? "https" : "http") &&
            copy_text(&out->host, url->host);
  out->port = url->port;
  out->verify_peer = tls->verify_peer != 0 ? 1 : 0;
  out->verify_host = out->verify_peer;
  out->revocation = tls->revocation;
  out->min_version = tls->min_version;
  out->http_version = http_version;
  if (ok) ok = copy_text(&out->ca_file, tls->trust_source != 0 ? tls->ca_file : nullptr);
  if (ok) ok = copy_text(&out->ca_extra, tls->ca_extra);
  if (ok && tls->pin_count != 0) ok = build_pins(tls, &out->pins);
  if (ok && url->is_https) ok = copy_text(&out->alpn, tls->alpn);
  out->tls_resume = url->is_https && tls->resume != 0 ? 1 : 0;
  if (ok && url->is_https && tls->client_cert != nullptr) {
    ok = build_client_identity(tls, &out->client_identity);
  }
  if (ok && proxy != nullptr && proxy->in_use) ok = build_proxy_identity(proxy, &out->proxy_identity);
  if (!ok) pool_key_free(out);
  return ok;
}

bool pool_key_copy(PoolKey* out, const PoolKey* source) {
  if (out == nullptr) return false;
  pool_key_init(out);
  if (source == nullptr) return false;
  out->port = source->port;
  out->verify_peer = source->verify_peer;
  out->verify_host = source->verify_host;
  out->revocation = source->revocation;
  out->min_version = source->min_version;
  out->http_version = source->http_version;
  out->tls_resume = source->tls_resume;
  bool ok = copy_text(&out->scheme, source->scheme) && copy_text(&out->host, source->host) &&
            copy_text(&out->proxy_identity, source->proxy_identity) &&
            copy_text(&out->alpn, source->alpn) && copy_text(&out->ca_file, source->ca_file) &&
            copy_text(&out->ca_extra, source->ca_extra) && copy_text(&out->pins, source->pins) &&
            copy_text(&out->client_identity, source->client_identity);
  if (!ok) pool_key_free(out);
  return ok;
}

// Ignores proxy and TLS settings, so max_per_host counts connections to one origin together even
// when their keys differ.
bool pool_key_same_origin(const PoolKey* a, const PoolKey* b) {
  if (a == nullptr || b == nullptr) return false;
  return a->port == b->port && text_equal_folded(a->scheme, b->scheme) &&
         text_equal_folded(a->host, b->host);
}

bool pool_key_equal(const PoolKey* a, const PoolKey* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->port == b->port && a->verify_peer == b->verify_peer &&
         a->verify_host == b->verify_host && a->revocation == b->revocation &&
         a->min_version == b->min_version && a->http_version == b->http_version &&
         a->tls_resume == b->tls_resume &&
         text_equal_folded(a->scheme, b->scheme) && text_equal_folded(a->host, b->host) &&
         text_equal(a->proxy_identity, b->proxy_identity) && text_equal(a->alpn, b->alpn) &&
         text_equal(a->ca_file, b->ca_file) && text_equal(a->ca_extra, b->ca_extra) &&
         text_equal(a->pins, b->pins) && text_equal(a->client_identity, b->client_identity);
}

}  // namespace mv
