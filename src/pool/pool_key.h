// The identity under which the pool files a connection: where it leads (scheme, host, port,
// proxy) and how it was set up (verification, TLS options, ALPN offer, HTTP/2 preference), so that
// a request only ever reuses a connection it could have opened itself.
#pragma once

#include <cstdint>

namespace mv {

struct ByteBuffer;
struct ParsedUrl;
struct ProxyConfig;
struct TlsOptions;

// The joined pins of a key may take at most this many bytes.
constexpr uint64_t kPoolKeyPinsLimitBytes = 65536;

// The identity under which a connection is filed. Strings are owned copies (counting allocator)
// or null.
struct PoolKey {
  char* scheme;  // "https" or "http"
  char* host;
  uint16_t port;
  char* proxy_identity;  // set only for a request through a proxy (pool_key_build)
  int32_t verify_peer;
  int32_t verify_host;
  int32_t revocation;
  int32_t min_version;
  char* alpn;            // https only: the ALPN offer of the request
  int32_t http_version;  // 0 automatic, 1 required, 2 off
  char* ca_file;
  char* ca_extra;
  char* pins;            // the pins joined with 0x1F, or null when there are none
  int32_t tls_resume;    // https only: whether the connection offers and keeps TLS sessions
  char* client_identity;  // https only: the client certificate and key paths joined with 0x1F
};

// Every string null, verify_peer and verify_host 1, every other number 0.
void pool_key_init(PoolKey* key);
// Builds the key of a request to url whose TLS connect would use tls (what tls_options_effective
// made, so that two requests whose connections would be set up alike share a key) with the
// HTTP/2 preference http_version (0 automatic, 1 required, 2 off), through proxy (null or not in
// use: direct). False when memory runs out or the joined pins pass 65536 bytes; the key is then
// freed (and initialised).
bool pool_key_build(PoolKey* out, const ParsedUrl* url, const TlsOptions* tls,
                    int32_t http_version, const ProxyConfig* proxy);
// A deep copy into *out. False when memory runs out; the partial copy is then freed.
bool pool_key_copy(PoolKey* out, const PoolKey* source);
// True when connections filed under a serve requests under b: scheme and host compared with ASCII
// case folding, the other strings byte for byte (two nulls are equal, null never equals a string),
// every number equal. False when either is null, true for the same object.
bool pool_key_equal(const PoolKey* a, const PoolKey* b);
// True when both keys have the same port and, under ASCII case folding, the same scheme and host
// (the per-host limit's notion of one host); the other fields do not matter. False for null.
bool pool_key_same_origin(const PoolKey* a, const PoolKey* b);
// Appends to out bytes that stand for the key under pool_key_equal's rule: two keys give the same
// bytes exactly when they are equal (scheme and host lowercased, every other string as it is, a
// null apart from every string, each part length-prefixed). The TLS sessions of a pool are filed
// under them. False when out cannot grow.
bool pool_key_serialize(const PoolKey* key, ByteBuffer* out);
// Frees every string and initialises the key; null is accepted.
void pool_key_free(PoolKey* key);

}  // namespace mv
