// The client side of TLS over a connected ByteStream (TCP or a proxy tunnel on it), presented as
// a "tls" ByteStream. The TLS library never touches the socket: every byte moves through the
// transport stream, so every wait is the transport's short slice under the request deadline.
// Each backend defines the session record (session_openssl.h, session_schannel.h); this is what the
// rest of the library sees.
#pragma once

#include <cstdint>

#include "core/deadline.h"
#include "core/error.h"
#include "net/byte_stream.h"
#include "tls/options.h"

namespace mv {

// The most bytes one transport read takes through the session's own buffer, and the most one
// takes when the reader's buffer has room for more (the reader grows it while the data keeps
// coming, so a small answer never reads more than the first).
constexpr uint64_t kTlsReadChunkBytes = 16384;
constexpr uint64_t kTlsReadMostBytes = 1048576;
// The largest plaintext record written, and the caps on buffered cipher and plain text.
constexpr uint64_t kTlsRecordBytes = 16384;
constexpr uint64_t kTlsCipherInitialBytes = 32768;
constexpr uint64_t kTlsPlainInitialBytes = 16384;
constexpr uint64_t kTlsBufferLimitBytes = 4194304;

// The state behind one "tls" stream, defined by the backend.
struct TlsSession;

// What a response reports about its TLS connection; NUL-terminated texts.
struct TlsInfo {
  char version[16];
  char cipher[64];
  char backend[28];  // the backend's name
  char alpn[16];
  int32_t resumed;  // 1 when the handshake resumed an earlier session
};

struct TlsSessionCache;  // tls/session_cache.h

// Where a connect looks for a session to resume and leaves the sessions the server issues on the
// connection: cache, and the key_len bytes of key that say which connections a session may serve
// (the connection's settings; a session is offered only under the same bytes). Borrowed for the
// call: the stream keeps its own reference to the cache and its own copy of the key.
struct TlsResume {
  TlsSessionCache* cache;
  const uint8_t* key;
  uint64_t key_len;
};

// The operations of every "tls" stream.
extern const ByteStreamOps kTlsStreamOps;

// Checks opts against the backend (before anything touches the network), then runs the handshake
// over transport with host as the server name (SNI only for names, never for address literals)
// and opts' ALPN offer, verifies the server certificate (and the pins, where the backend checks
// them), and records version, cipher, ALPN and whether the session was resumed. On success returns 0 and *out is a new "tls" stream that owns transport.
// Otherwise *out is null, transport stays the caller's, open and untouched by any close, and the
// result is the failure code with err filled (mv_memory_error may leave err without a message).
// opts is what tls_options_effective made; deadline bounds every wait.
//
// Under deadline_no_wait the handshake goes as far as it can without waiting. When it must wait,
// the result is mv_wouldblock and *out is a half-made "tls" stream that already owns transport
// (ending it ends both); poll on its StreamFact::wait_for and continue with tls_handshake_step.
// host, and the texts opts points at, must then stay valid until the handshake has ended. Until
// then the stream refuses reads and writes. The Schannel backend cannot step a handshake: given
// deadline_no_wait it fails with mv_tls_error "stepping is not supported by this TLS backend",
// before touching transport. Reads and writes of an established stream step on both.
ErrorCode tls_connect(ByteStream** out, ByteStream* transport, const char* host,
                      const TlsOptions* opts, Deadline deadline, ErrorInfo* err);
// tls_connect that also offers the newest usable session filed under resume's key and files
// every session the server issues on this connection there (TLS 1.3 tickets arrive after the
// handshake, so the stream keeps filing them while it lives). Nothing is offered or kept when
// resume or its cache is null or opts->resume is 0. A resumed handshake is verified as a full one
// is, against opts. Running out of memory for the key copy fails the connect (mv_memory_error).
// On Schannel the key chooses a shared credentials handle instead, on which Schannel's own cache
// offers and keeps the sessions (TlsSavedSession in session_schannel.h).
ErrorCode tls_connect_resuming(ByteStream** out, ByteStream* transport, const char* host,
                               const TlsOptions* opts, const TlsResume* resume, Deadline deadline,
                               ErrorInfo* err);

// Continues the handshake of a stream that tls_connect left half-made, under deadline (which may
// be deadline_no_wait again). 0 once the handshake and the verification of the server are done:
// the stream is then as tls_connect makes it on success. mv_wouldblock: still waiting, call again.
// Any other code is the failure tls_connect would have reported; the stream stays broken and
// reports it again, and the caller ends it (and the transport with it). 0 for a stream whose
// handshake has ended; mv_tls_error for a stream that is not "tls" or a backend that cannot step.
ErrorCode tls_handshake_step(ByteStream* stream, Deadline deadline, ErrorInfo* err);

// The backend's entry for opening its own connections. This backend runs over the library's
// TCP streams, so it always fails: *out null, mv_tls_error, phase "tls".
ErrorCode tls_open_own_connection(ByteStream** out, const char* host, uint16_t port,
                                  const TlsOptions* opts, Deadline deadline, ErrorInfo* err);

// For a "tls" stream: zeroes *out, fills it and returns true. False (record untouched) for any
// other stream or a null record.
bool tls_get_info(const ByteStream* stream, TlsInfo* out);

}  // namespace mv
