#include "tls/session.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "net/tcp.h"
#include "tls/context_openssl.h"
#include "tls/session_common.h"
#include "tls/session_openssl.h"
#include "tls/verify_openssl.h"

namespace mv {

namespace {

// How many times probe takes in post-handshake messages before it gives up and says "busy".
constexpr int kProbeRounds = 4;

const char* ssl_error_kind(int kind) {
  switch (kind) {
    case SSL_ERROR_NONE: return "SSL_ERROR_NONE";
    case SSL_ERROR_SSL: return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_SYSCALL: return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN";
    default: return "SSL error";
  }
}

// The status text of a failed SSL_* call: the first queued error, or the kind of failure. The
// queue is empty afterwards.
int32_t ssl_failure_text(int kind, char* out, uint64_t capacity) {
  uint32_t code = 0;
  tls_openssl_error(out, capacity, ssl_error_kind(kind), &code);
  return code != 0 ? static_cast<int32_t>(code) : kind;
}

void set_memory_error(ErrorInfo* err, Phase phase) {
  error_set(err, mv_memory_error, phase, "out of memory");
}

// A transport failure passes through with the transport's record; one that left none is
// mv_io_error.
void ensure_transport_error(ErrorInfo* err, Phase phase, const char* what) {
  if (err != nullptr && err->code == 0) error_set(err, mv_io_error, phase, "%s", what);
}

// Takes the first n bytes out of a memory BIO.
void bio_drop(BIO* bio, uint64_t n) {
  char sink[4096];
  while (n > 0) {
    int step = n < sizeof sink ? static_cast<int>(n) : static_cast<int>(sizeof sink);
    int got = BIO_read(bio, sink, step);
    if (got <= 0) break;
    n -= static_cast<uint64_t>(got);
  }
}

// Sends everything OpenSSL has produced. False with err filled when the transport fails. A
// transport that refuses to wait (mv_wouldblock) keeps what it did not take in wbio, to go out
// first next time, so a record is never cut.
bool flush_output(TlsSession* s, Deadline deadline, ErrorInfo* err) {
  char* data = nullptr;
  long pending = BIO_get_mem_data(s->wbio, &data);
  if (pending <= 0 || data == nullptr) return true;
  uint64_t taken = 0;
  bool ok = stream_write_all(s->transport, reinterpret_cast<const uint8_t*>(data),
                             static_cast<uint64_t>(pending), deadline, err, &taken);
  if (!ok && err != nullptr && err->code == mv_wouldblock) {
    bio_drop(s->wbio, taken);
    return false;
  }
  // Written or not, these bytes are gone: a half-sent record leaves the connection unusable.
  (void)BIO_reset(s->wbio);
  if (!ok) ensure_transport_error(err, Phase::write, "write failed");
  return ok;
}

bool would_block(const ErrorInfo* err) { return err != nullptr && err->code == mv_wouldblock; }

// One transport read into rbio: at most kTlsReadChunkBytes through cipher_in, or, when the caller
// lends scratch space of at least that size (room a reader has not filled yet), as much of it as
// kTlsReadMostBytes allows, with no buffer of the session's own. > 0: bytes taken in; 0: the
// transport ended; -1: failure with err filled.
int64_t receive(TlsSession* s, Deadline deadline, Phase phase, ErrorInfo* err,
                uint8_t* scratch = nullptr, uint64_t scratch_len = 0) {
  uint64_t held = static_cast<uint64_t>(BIO_ctrl_pending(s->rbio));
  uint64_t room = held < kTlsBufferLimitBytes ? kTlsBufferLimitBytes - held : 0;
  bool lent = scratch != nullptr && scratch_len >= kTlsReadChunkBytes;
  uint64_t chunk = !lent ? kTlsReadChunkBytes
                   : scratch_len < kTlsReadMostBytes ? scratch_len : kTlsReadMostBytes;
  uint64_t want = room < chunk ? room : chunk;
  uint8_t* into = scratch;
  if (!lent) {
    buffer_clear(&s->cipher_in);
    if (want == 0 || !buffer_reserve(&s->cipher_in, want)) {
      set_memory_error(err, phase);
      return -1;
    }
    into = s->cipher_in.data;
  } else if (want == 0) {
    set_memory_error(err, phase);
    return -1;
  }
  int64_t got = stream_read(s->transport, into, want, deadline, err);
  if (got < 0) {
    ensure_transport_error(err, phase, "read failed");
    return -1;
  }
  if (got == 0) return 0;
  ERR_clear_error();
  int put = BIO_write(s->rbio, into, static_cast<int>(got));
  if (!lent) buffer_clear(&s->cipher_in);
  if (put != static_cast<int>(got)) {
    ERR_clear_error();
    set_memory_error(err, phase);
    return -1;
  }
  if (static_cast<uint64_t>(got) > kTlsReadChunkBytes) s->rbio_grown = 1;
  return got;
}

// A memory BIO keeps the largest size it ever held. Once a large read has drained from it, it is
// replaced by an empty one, so a connection that carried a large body does not keep that memory
// while it waits in the pool. A failed replacement keeps the old BIO, which works as before.
void rbio_shrink_when_drained(TlsSession* s) {
  if (!s->rbio_grown || BIO_ctrl_pending(s->rbio) != 0) return;
  BIO* fresh = BIO_new(BIO_s_mem());
  if (fresh == nullptr) {
    ERR_clear_error();
    return;
  }
  BIO_set_mem_eof_return(fresh, -1);
  SSL_set0_rbio(s->ssl, fresh);  // frees the old one
  s->rbio = fresh;
  s->rbio_grown = 0;
}

ErrorCode handshake(TlsSession* s, Deadline deadline, ErrorInfo* err) {
  for (;;) {
    ERR_clear_error();
    int rc = SSL_do_handshake(s->ssl);
    int kind = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(s->ssl, rc);
    char text[kMessageBytes] = "";
    int32_t native = 0;
    if (kind != SSL_ERROR_NONE && kind != SSL_ERROR_WANT_READ) {
      native = ssl_failure_text(kind, text, sizeof text);
    }
    // Whatever OpenSSL produced goes out first, a final alert included; an alert that cannot go
    // out without waiting is given up, the failure it announces is not.
    bool flushed = flush_output(s, deadline, err);
    if (!flushed && !would_block(err)) return static_cast<ErrorCode>(err->code);
    if (kind != SSL_ERROR_NONE && kind != SSL_ERROR_WANT_READ) {
      error_set(err, mv_tls_handshake_error, Phase::tls, "TLS handshake failed: %s", text);
      error_set_native(err, "openssl", native);
      return mv_tls_handshake_error;
    }
    // Done, or waiting for the peer, only once our flight has left: OpenSSL keeps its state, so
    // the next step starts here again.
    if (!flushed) return mv_wouldblock;
    if (kind == SSL_ERROR_NONE) return mv_ok;
    int64_t got = receive(s, deadline, Phase::tls, err);
    if (got < 0) return static_cast<ErrorCode>(err->code);
    if (got == 0) {
      error_set(err, mv_tls_handshake_error, Phase::tls, "peer closed during the TLS handshake");
      return mv_tls_handshake_error;
    }
  }
}

void record_connection_facts(TlsSession* s) {
  int version = SSL_version(s->ssl);
  const char* version_text = version == TLS1_3_VERSION   ? "TLSv1.3"
                             : version == TLS1_2_VERSION ? "TLSv1.2"
                                                         : "unknown";
  std::snprintf(s->version, sizeof s->version, "%s", version_text);
  std::snprintf(s->cipher, sizeof s->cipher, "unknown");
  const SSL_CIPHER* cipher = SSL_get_current_cipher(s->ssl);
  if (cipher != nullptr) {
    const char* name = cipher_suite_name(SSL_CIPHER_get_protocol_id(cipher));
    if (name == nullptr) name = SSL_CIPHER_get_name(cipher);
    if (name != nullptr && name[0] != '\0') std::snprintf(s->cipher, sizeof s->cipher, "%s", name);
  }
  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  s->resumed = SSL_session_reused(s->ssl) == 1 ? 1 : 0;
  SSL_get0_alpn_selected(s->ssl, &proto, &proto_len);
  s->alpn[0] = '\0';
  if (proto != nullptr && proto_len >= 1 && proto_len < sizeof s->alpn) {
    std::memcpy(s->alpn, proto, proto_len);
    s->alpn[proto_len] = '\0';
  }
}

// Frees the session's own state; the transport is not touched.
void session_free(TlsSession* s) {
  if (s == nullptr) return;
  tls_resume_before_free(s->ssl, &s->resume);
  SSL_free(s->ssl);
  // After SSL_free: nothing can file a session through the link any more.
  tls_resume_detach(&s->resume);
  buffer_free(&s->cipher_in);
  buffer_free(&s->plain_in);
  counted_free(s);
}

// The key's passphrase, or none: without a callback of its own OpenSSL would ask for one on the
// terminal, and a request must never wait on a prompt nobody sees.
int give_passphrase(char* buf, int size, int, void* userdata) {
  const char* pass = static_cast<const char*>(userdata);
  if (pass == nullptr || size <= 0) return 0;
  size_t len = std::strlen(pass);
  if (len > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, pass, len);
  return static_cast<int>(len);
}

ErrorCode client_identity_error(ErrorInfo* err, const char* what, const char* path,
                                const char* fallback) {
  char text[kMessageBytes];
  uint32_t code = 0;
  tls_openssl_error(text, sizeof text, fallback, &code);
  error_set(err, mv_tls_error, Phase::tls, "cannot load the client %s %s: %s", what, path, text);
  error_set_native(err, "openssl", static_cast<int32_t>(code));
  return mv_tls_error;
}

ErrorCode key_mismatch_error(ErrorInfo* err, const char* key, const char* cert) {
  ERR_clear_error();
  error_set(err, mv_tls_error, Phase::tls, "the client key %s does not match the certificate %s",
            key, cert);
  return mv_tls_error;
}

// The certificate (with its chain) and key presented to a server that asks for one. The
// passphrase is lent to OpenSSL only while the key is read.
ErrorCode load_client_identity(SSL* ssl, const TlsOptions* opts, ErrorInfo* err) {
  if (opts->client_cert == nullptr) return mv_ok;
  const char* key = opts->client_key != nullptr ? opts->client_key : opts->client_cert;
  ERR_clear_error();
  if (SSL_use_certificate_chain_file(ssl, opts->client_cert) != 1) {
    return client_identity_error(err, "certificate", opts->client_cert, "no certificate found");
  }
  SSL_set_default_passwd_cb(ssl, give_passphrase);
  SSL_set_default_passwd_cb_userdata(ssl, const_cast<char*>(opts->key_password));
  int loaded = SSL_use_PrivateKey_file(ssl, key, SSL_FILETYPE_PEM);
  SSL_set_default_passwd_cb_userdata(ssl, nullptr);
  // OpenSSL checks the pair as it loads the key; the mismatch is the caller's mistake to name.
  if (loaded != 1 && ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
    return key_mismatch_error(err, key, opts->client_cert);
  }
  if (loaded != 1) {
    return client_identity_error(err, "key", key,
                                 opts->key_password == nullptr
                                     ? "no key found, or it needs `key_password`"
                                     : "no key found, or a wrong `key_password`");
  }
  if (SSL_check_private_key(ssl) != 1) return key_mismatch_error(err, key, opts->client_cert);
  return mv_ok;
}

// Sets up the SSL object with its BIOs, server name, ALPN offer and the session it offers.
ErrorCode session_prepare(TlsSession* s, const char* host, const TlsOptions* opts,
                          const TlsResume* resume, ErrorInfo* err) {
  SSL_CTX* ctx = nullptr;
  ErrorCode rc = tls_context_acquire(opts, &ctx, err);
  if (rc != mv_ok) return rc;
  ERR_clear_error();
  s->ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the SSL object keeps its own reference
  if (s->ssl == nullptr) {
    ERR_clear_error();
    set_memory_error(err, Phase::tls);
    return mv_memory_error;
  }
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    ERR_clear_error();
    set_memory_error(err, Phase::tls);
    return mv_memory_error;
  }
  // An empty read BIO means "nothing yet", never end of stream: whether the transport ended is
  // decided here, from the transport, not inside OpenSSL.
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(s->ssl, rbio, wbio);
  s->rbio = rbio;
  s->wbio = wbio;
  SSL_set_connect_state(s->ssl);
  uint8_t ip[16];
  uint64_t ip_len = 0;
  if (host != nullptr && host[0] != '\0' && !host_ip_bytes(host, ip, &ip_len)) {
    ERR_clear_error();
    if (SSL_set_tlsext_host_name(s->ssl, host) != 1) {
      char text[kMessageBytes];
      uint32_t code = 0;
      tls_openssl_error(text, sizeof text, "invalid server name", &code);
      error_set(err, mv_tls_error, Phase::tls, "cannot set the server name '%s': %s", host, text);
      error_set_native(err, "openssl", static_cast<int32_t>(code));
      return mv_tls_error;
    }
  }
  if (opts->alpn != nullptr && opts->alpn[0] != '\0') {
    uint8_t wire[kAlpnWireBytes];
    uint64_t wire_len = alpn_wire_list(opts->alpn, wire, sizeof wire);
    ERR_clear_error();
    // SSL_set_alpn_protos returns 0 on success.
    if (wire_len == 0 || SSL_set_alpn_protos(s->ssl, wire, static_cast<unsigned>(wire_len)) != 0) {
      ERR_clear_error();
      error_set(err, mv_tls_error, Phase::tls, "cannot set the ALPN list");
      return mv_tls_error;
    }
  }
  rc = load_client_identity(s->ssl, opts, err);
  if (rc != mv_ok) return rc;
  return opts->resume != 0 ? tls_resume_attach(s->ssl, &s->resume, resume, err) : mv_ok;
}

ErrorCode verify_peer(TlsSession* s, const char* host, const TlsOptions* opts, ErrorInfo* err) {
  X509* leaf = SSL_get0_peer_certificate(s->ssl);
  if (leaf == nullptr) {
    error_set(err, mv_tls_error, Phase::tls, "the peer sent no certificate: %s",
              "no certificate");
    return mv_tls_error;
  }
  X509_STORE* trust = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(s->ssl));
  ErrorCode rc = verify_server_certificate(leaf, SSL_get_peer_cert_chain(s->ssl), trust,
                                           SSL_get_security_level(s->ssl), host, opts, err);
  if (rc != mv_ok) return rc;
  return verify_pins(leaf, host, opts, err);
}

// A read or write of a stream whose handshake has not ended successfully: the handshake's own
// failure when it failed, otherwise mv_tls_error.
int64_t refuse_unfinished(TlsSession* s, Phase phase, ErrorInfo* err) {
  if (s->pending_error != mv_ok) {
    if (err != nullptr) *err = s->saved_error;
  } else {
    error_set(err, mv_tls_error, phase, "the TLS handshake has not finished");
  }
  return -1;
}

// The rest of a handshake: the exchange itself, then the server's certificate, then what the
// stream reports. mv_wouldblock leaves everything to be resumed.
ErrorCode handshake_finish(TlsSession* s, const char* host, const TlsOptions* opts,
                           Deadline deadline, ErrorInfo* err) {
  ErrorCode rc = handshake(s, deadline, err);
  if (rc == mv_ok) rc = verify_peer(s, host, opts, err);
  if (rc == mv_ok) record_connection_facts(s);
  return rc;
}

// Keeps a failure met after some plaintext was already decrypted into the caller's buffer: that
// plaintext is delivered now, and the next read reports the failure.
int64_t deliver_then_fail(TlsSession* s, uint64_t filled, ErrorInfo* err) {
  if (!would_block(err)) {
    s->pending_error = static_cast<ErrorCode>(err->code);
    s->saved_error = *err;
  }
  error_clear(err);
  return static_cast<int64_t>(filled);
}

// Decrypts straight into buf, record after record, until it is full. Only the first wait is the
// caller's: once some plaintext is there, more is taken only from what the transport holds
// already (and only while the room left takes a whole transport read), so a large read gets
// everything that has arrived and never waits for more.
int64_t tls_read(ByteStream* stream, uint8_t* buf, uint64_t capacity, const Deadline* deadline,
                 ErrorInfo* err) {
  TlsSession* s = tls_state(stream);
  if (s == nullptr) {
    error_set(err, mv_io_error, Phase::read, "stream is not readable");
    return -1;
  }
  ErrorInfo scratch;
  if (err == nullptr) {
    error_clear(&scratch);
    err = &scratch;
  }
  if (s->handshaking) return refuse_unfinished(s, Phase::read, err);
  Deadline d = deadline != nullptr ? *deadline : deadline_infinite();
  if (s->plain_in.length > 0) {
    uint64_t n = capacity < s->plain_in.length ? capacity : s->plain_in.length;
    if (n > 0) std::memcpy(buf, s->plain_in.data, n);
    buffer_consume(&s->plain_in, n);
    return static_cast<int64_t>(n);
  }
  uint64_t filled = 0;
  for (;;) {
    if (filled == capacity || s->peer_closed || s->transport_ended) {
      if (filled > 0 || s->peer_closed || s->transport_ended) rbio_shrink_when_drained(s);
      return static_cast<int64_t>(filled);
    }
    if (s->pending_error != mv_ok) {
      if (filled > 0) return static_cast<int64_t>(filled);
      *err = s->saved_error;
      return -1;
    }
    uint64_t room = capacity - filled;
    int want = room < static_cast<uint64_t>(INT32_MAX) ? static_cast<int>(room) : INT32_MAX;
    ERR_clear_error();
    int got = SSL_read(s->ssl, buf + filled, want);
    if (got > 0) {
      filled += static_cast<uint64_t>(got);
      // Records that need an answer (a TLS 1.3 key update) leave it in wbio; a failure to send
      // it is reported after the plaintext already decrypted has been delivered. An answer that
      // cannot leave without waiting stays in wbio for the next flush.
      if (!flush_output(s, d, err)) {
        if (!would_block(err)) {
          s->pending_error = static_cast<ErrorCode>(err->code);
          s->saved_error = *err;
        }
        error_clear(err);
      }
      continue;
    }
    int kind = SSL_get_error(s->ssl, got);
    if (kind == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      s->peer_closed = 1;
      continue;
    }
    if (kind == SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      if (!flush_output(s, d, err)) {
        return filled > 0 ? deliver_then_fail(s, filled, err) : -1;
      }
      // Room for less than one transport read is not worth asking the transport for more.
      if (filled > 0 && capacity - filled < kTlsReadChunkBytes) {
        rbio_shrink_when_drained(s);
        return static_cast<int64_t>(filled);
      }
      // The room not filled yet holds the cipher text on its way into rbio.
      int64_t in = receive(s, filled > 0 ? deadline_no_wait() : d, Phase::read, err, buf + filled,
                           capacity - filled);
      if (in < 0) {
        if (filled == 0) return -1;
        if (would_block(err)) {
          error_clear(err);
          rbio_shrink_when_drained(s);
          return static_cast<int64_t>(filled);
        }
        return deliver_then_fail(s, filled, err);
      }
      // The transport ended without close_notify: end of stream, as for a plain connection, and
      // remembered, so that a reader whose framing cannot tell a cut can ask (end_unconfirmed).
      if (in == 0) s->transport_ended = 1;
      continue;
    }
    char text[kMessageBytes];
    int32_t native = ssl_failure_text(kind, text, sizeof text);
    error_set(err, mv_tls_error, Phase::read, "TLS decrypt failed: %s", text);
    error_set_native(err, "openssl", native);
    // The session cannot recover; every later read reports the same failure.
    s->pending_error = mv_tls_error;
    s->saved_error = *err;
    if (filled == 0) return -1;
    error_clear(err);
    return static_cast<int64_t>(filled);
  }
}

int64_t tls_write(ByteStream* stream, const uint8_t* bytes, uint64_t len, const Deadline* deadline,
                  ErrorInfo* err) {
  TlsSession* s = tls_state(stream);
  if (s == nullptr) {
    error_set(err, mv_io_error, Phase::write, "stream is not writable");
    return -1;
  }
  if (s->handshaking) return refuse_unfinished(s, Phase::write, err);
  if (len == 0) return 0;
  ErrorInfo scratch;
  if (err == nullptr) {
    error_clear(&scratch);
    err = &scratch;
  }
  Deadline d = deadline != nullptr ? *deadline : deadline_infinite();
  if (!flush_output(s, d, err)) return -1;
  uint64_t done = 0;
  while (done < len) {
    uint64_t n = len - done < kTlsRecordBytes ? len - done : kTlsRecordBytes;
    ERR_clear_error();
    int put = SSL_write(s->ssl, bytes + done, static_cast<int>(n));
    if (put <= 0) {
      char text[kMessageBytes];
      int32_t native = ssl_failure_text(SSL_get_error(s->ssl, put), text, sizeof text);
      error_set(err, mv_tls_error, Phase::write, "TLS encrypt failed: %s", text);
      error_set_native(err, "openssl", native);
      return -1;
    }
    done += static_cast<uint64_t>(put);
    if (!flush_output(s, d, err)) {
      // These bytes are sealed in records whose unsent tail wbio keeps: they count as taken,
      // and the next write or read sends the tail first.
      if (!would_block(err)) return -1;
      error_clear(err);
      return static_cast<int64_t>(done);
    }
  }
  return static_cast<int64_t>(len);
}

// No close_notify is sent: a forked child must never write on its parent's connections, and
// HTTP framing already tells where a response ends.
void tls_close(ByteStream* stream) {
  TlsSession* s = tls_state(stream);
  if (s == nullptr || s->closed) return;
  s->closed = 1;
  stream_close(s->transport);
}

void tls_destroy(ByteStream* stream) {
  TlsSession* s = tls_state(stream);
  if (s != nullptr) {
    tls_close(stream);
    ByteStream* transport = s->transport;
    session_free(s);
    stream_destroy(transport);
  }
  counted_free(stream);
}

bool holds_input(const TlsSession* s) {
  return BIO_ctrl_pending(s->rbio) > 0 || SSL_has_pending(s->ssl) == 1;
}

int32_t tls_probe(ByteStream* stream, int32_t wait_ms) {
  TlsSession* s = tls_state(stream);
  if (s == nullptr) return -1;
  if (s->handshaking || s->plain_in.length > 0 || s->peer_closed || s->pending_error != mv_ok ||
      holds_input(s)) {
    return 1;
  }
  int32_t ready = stream_probe(s->transport, wait_ms);
  // A TLS 1.3 server sends session tickets after the handshake (RFC 8446 section 4.6.1). They
  // leave the connection clean, so take them in and look for what else arrived: application
  // data, a close_notify or a failure mean the connection must not be reused.
  for (int round = 0; ready == 1 && round < kProbeRounds; ++round) {
    ErrorInfo ignored;
    error_clear(&ignored);
    if (receive(s, deadline_after_ms(0), Phase::read, &ignored) <= 0) return 1;
    uint8_t byte = 0;
    ERR_clear_error();
    int got = SSL_peek(s->ssl, &byte, 1);
    if (got > 0) return 1;
    int kind = SSL_get_error(s->ssl, got);
    if (kind == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      s->peer_closed = 1;
      return 1;
    }
    if (kind != SSL_ERROR_WANT_READ) {
      char text[kMessageBytes];
      int32_t native = ssl_failure_text(kind, text, sizeof text);
      error_set(&s->saved_error, mv_tls_error, Phase::read, "TLS decrypt failed: %s", text);
      error_set_native(&s->saved_error, "openssl", native);
      s->pending_error = mv_tls_error;
      return 1;
    }
    ERR_clear_error();
    // Part of a record is held: something is still arriving.
    if (holds_input(s)) return 1;
    ready = stream_probe(s->transport, 0);
  }
  return ready;
}

}  // namespace

const ByteStreamOps kTlsStreamOps = {
    "tls", tls_read, tls_write, tls_close, tls_destroy, tls_probe, tls_query<>,
};

ErrorCode tls_connect(ByteStream** out, ByteStream* transport, const char* host,
                      const TlsOptions* opts, Deadline deadline, ErrorInfo* err) {
  return tls_connect_resuming(out, transport, host, opts, nullptr, deadline, err);
}

ErrorCode tls_connect_resuming(ByteStream** out, ByteStream* transport, const char* host,
                               const TlsOptions* opts, const TlsResume* resume, Deadline deadline,
                               ErrorInfo* err) {
  if (out == nullptr) return mv_memory_error;
  *out = nullptr;
  ErrorInfo scratch;
  if (err == nullptr) {
    error_clear(&scratch);
    err = &scratch;
  }
  TlsOptions defaults;
  if (opts == nullptr) {
    tls_options_init(&defaults);
    opts = &defaults;
  }
  ErrorCode rc = tls_check_options(opts, tls_backend_caps(), tls_backend_name(), err);
  if (rc != mv_ok) return rc;
  if (transport == nullptr) {
    error_set(err, mv_io_error, Phase::tls, "no connection to run TLS over");
    return mv_io_error;
  }
  TlsSession* s = nullptr;
  ByteStream* stream = nullptr;
  if (!session_allocate(transport, &s, &stream, err)) return mv_memory_error;
  rc = session_prepare(s, host, opts, resume, err);
  if (rc == mv_ok) rc = handshake_finish(s, host, opts, deadline, err);
  if (rc != mv_ok && rc != mv_wouldblock) {
    session_free(s);
    counted_free(stream);
    return rc;
  }
  if (rc == mv_wouldblock) {
    s->handshaking = 1;
    s->host = host;
    s->opts = *opts;
  }
  stream->ops = &kTlsStreamOps;
  stream->impl = s;
  *out = stream;
  return rc;
}

ErrorCode tls_handshake_step(ByteStream* stream, Deadline deadline, ErrorInfo* err) {
  TlsSession* s = tls_state(stream);
  if (s == nullptr) {
    error_set(err, mv_tls_error, Phase::tls, "not a TLS stream");
    return mv_tls_error;
  }
  if (!s->handshaking) return mv_ok;
  if (s->pending_error != mv_ok) {
    if (err != nullptr) *err = s->saved_error;
    return s->pending_error;
  }
  ErrorInfo scratch;
  if (err == nullptr) {
    error_clear(&scratch);
    err = &scratch;
  }
  ErrorCode rc = handshake_finish(s, s->host, &s->opts, deadline, err);
  if (rc == mv_wouldblock) return rc;
  if (rc != mv_ok) {
    s->pending_error = rc;
    s->saved_error = *err;
    return rc;
  }
  s->handshaking = 0;
  s->host = nullptr;
  return mv_ok;
}

ErrorCode tls_open_own_connection(ByteStream** out, const char*, uint16_t, const TlsOptions*,
                                  Deadline, ErrorInfo* err) {
  return refuse_own_connection(out, err);
}

bool tls_get_info(const ByteStream* stream, TlsInfo* out) {
  return session_info(tls_state(stream), out);
}

}  // namespace mv
