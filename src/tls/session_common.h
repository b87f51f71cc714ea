// What the TLS sessions of both backends do alike, written once. Each backend's TlsSession
// record has these fields under the same names: transport, cipher_in, plain_in, version, cipher,
// alpn, resumed, peer_closed and transport_ended. Only the backends' session files include this, after
// their record.
#pragma once

#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "core/buffer.h"
#include "net/byte_stream.h"
#include "tls/session.h"

namespace mv {

// The session behind a "tls" stream; null for any other stream.
inline TlsSession* tls_state(const ByteStream* stream) {
  if (stream == nullptr || stream->ops != &kTlsStreamOps) return nullptr;
  return static_cast<TlsSession*>(stream->impl);
}

// A zeroed session over transport (borrowed until the connect succeeds) with its buffers set up
// and version and cipher "unknown", and the stream record that will carry it. False when memory
// runs out: nothing stays allocated and err says so.
template <typename Session = TlsSession>
bool session_allocate(ByteStream* transport, Session** session, ByteStream** stream,
                      ErrorInfo* err) {
  auto* st = static_cast<ByteStream*>(counted_calloc(1, sizeof(ByteStream)));
  auto* s = static_cast<Session*>(counted_calloc(1, sizeof(Session)));
  if (st == nullptr || s == nullptr ||
      !buffer_init(&s->cipher_in, kTlsCipherInitialBytes, kTlsBufferLimitBytes) ||
      !buffer_init(&s->plain_in, kTlsPlainInitialBytes, kTlsBufferLimitBytes)) {
    if (s != nullptr) {
      buffer_free(&s->cipher_in);
      buffer_free(&s->plain_in);
    }
    counted_free(s);
    counted_free(st);
    error_set(err, mv_memory_error, Phase::tls, "out of memory");
    return false;
  }
  s->transport = transport;
  std::snprintf(s->version, sizeof s->version, "unknown");
  std::snprintf(s->cipher, sizeof s->cipher, "unknown");
  *session = s;
  *stream = st;
  return true;
}

// tls_get_info for a session (null: not a "tls" stream).
template <typename Session = TlsSession>
bool session_info(const Session* s, TlsInfo* out) {
  if (s == nullptr || out == nullptr) return false;
  std::memset(out, 0, sizeof *out);
  std::snprintf(out->version, sizeof out->version, "%s", s->version);
  std::snprintf(out->cipher, sizeof out->cipher, "%s", s->cipher);
  std::snprintf(out->backend, sizeof out->backend, "%s", tls_backend_name());
  std::snprintf(out->alpn, sizeof out->alpn, "%s", s->alpn);
  out->resumed = s->resumed != 0 ? 1 : 0;
  return true;
}

// The query slot of a "tls" stream: its own TLS facts, everything else from its transport. How
// the stream ended is this layer's word alone: a close_notify here vouches for the end whatever
// the layers beneath did.
template <typename Session = TlsSession>
bool tls_query(const ByteStream* stream, StreamFact fact, void* out, uint64_t out_len) {
  const Session* s = tls_state(stream);
  if (s == nullptr) return false;
  if (fact == StreamFact::tls_info) {
    return out_len >= sizeof(TlsInfo) && session_info(s, static_cast<TlsInfo*>(out));
  }
  if (fact == StreamFact::end_unconfirmed) return s->transport_ended != 0 && s->peer_closed == 0;
  return stream_query(s->transport, fact, out, out_len);
}

// tls_open_own_connection of a backend that runs over the library's TCP streams.
inline ErrorCode refuse_own_connection(ByteStream** out, ErrorInfo* err) {
  if (out != nullptr) *out = nullptr;
  error_set(err, mv_tls_error, Phase::tls, "this TLS backend does not open its own connections");
  return mv_tls_error;
}

// The refusal of a backend whose sessions cannot be stepped: mv_tls_error, phase "tls".
inline ErrorCode refuse_stepping(ErrorInfo* err) {
  error_set(err, mv_tls_error, Phase::tls, "stepping is not supported by this TLS backend");
  return mv_tls_error;
}

}  // namespace mv
