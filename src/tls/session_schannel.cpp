#include "tls/session_schannel.h"

#include <cstdio>
#include <cstring>

#include "core/alloc.h"
#include "net/tcp.h"
#include "tls/session_cache.h"
#include "tls/session_common.h"
#include "tls/verify_cryptoapi.h"

namespace mv {

namespace {

constexpr const char* kNativeSource = "schannel";

// ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
// ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM |
// ISC_REQ_MANUAL_CRED_VALIDATION.
constexpr ULONG kHandshakeFlags = 0x0008C11C;
// Protocol bits of SecPkgContext_ConnectionInfo.
constexpr DWORD kProtocolTls12Client = 0x800;
constexpr DWORD kProtocolTls11Client = 0x200;
// SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO.
constexpr DWORD kCredentialFlags = 0x400018;
// SCH_CRED_DISABLE_RECONNECTS: the handle of a connect that does not resume neither offers nor
// keeps sessions.
constexpr DWORD kNoReconnectsFlag = 0x80;
// SEC_APPLICATION_PROTOCOL_NEGOTIATION_EXT_ALPN and ..._STATUS_Success.
constexpr uint32_t kAlpnExtension = 2;
constexpr int kAlpnNegotiated = 1;
// The fixed part before the wire list in the application-protocols buffer: the 32-bit size of
// what follows, the 32-bit extension number and the 16-bit list size.
constexpr uint64_t kAlpnBufferHeaderBytes = 10;
// The TLS record content type of an alert (RFC 5246 section 6.2.1).
constexpr uint8_t kAlertRecord = 21;

void set_memory_error(ErrorInfo* err, Phase phase) {
  error_set(err, mv_memory_error, phase, "out of memory");
}

// "<what>: <status text>", with the status as native code.
void set_status_error(ErrorInfo* err, ErrorCode code, Phase phase, const char* what,
                      SECURITY_STATUS status) {
  char text[kSspiStatusTextBytes];
  sspi_status_text(status, text);
  error_set(err, code, phase, "%s: %s", what, text);
  error_set_native(err, kNativeSource, static_cast<int32_t>(status));
}

// A transport failure passes through with the transport's record; one that left none is
// mv_io_error.
ErrorCode transport_error(ErrorInfo* err, Phase phase, const char* what) {
  if (err->code == 0) error_set(err, mv_io_error, phase, "%s", what);
  return static_cast<ErrorCode>(err->code);
}

// Keeps only the last k bytes of buf (the bytes the platform did not consume), or none when k is
// 0 or more than buf holds.
void keep_tail(ByteBuffer* buf, uint64_t k) {
  if (k > 0 && k <= buf->length) {
    buffer_consume(buf, buf->length - k);
  } else {
    buffer_clear(buf);
  }
}

// The size of a SECBUFFER_EXTRA buffer the platform left at index i, 0 when there is none.
uint64_t extra_bytes(const SecBuffer* buffers, ULONG count, ULONG i) {
  if (i >= count || buffers[i].BufferType != SECBUFFER_EXTRA) return 0;
  return buffers[i].cbBuffer;
}

// One transport read of at most kTlsReadChunkBytes appended to cipher_in. > 0: bytes taken in;
// 0: the transport ended; -1: failure with err filled.
int64_t receive(TlsSession* s, Deadline deadline, Phase phase, ErrorInfo* err) {
  if (!buffer_reserve(&s->cipher_in, s->cipher_in.length + kTlsReadChunkBytes)) {
    set_memory_error(err, phase);
    return -1;
  }
  int64_t got = stream_read(s->transport, s->cipher_in.data + s->cipher_in.length,
                            kTlsReadChunkBytes, deadline, err);
  if (got < 0) {
    transport_error(err, phase, "read failed");
    return -1;
  }
  s->cipher_in.length += static_cast<uint64_t>(got);
  return got;
}

// Sends a token the platform produced and frees it, whether or not the write succeeded.
ErrorCode send_token(TlsSession* s, SecBuffer* token, Deadline deadline, ErrorInfo* err) {
  if (token->pvBuffer == nullptr) return mv_ok;
  bool ok = token->cbBuffer == 0 ||
            stream_write_all(s->transport, static_cast<const uint8_t*>(token->pvBuffer),
                             token->cbBuffer, deadline, err);
  FreeContextBuffer(token->pvBuffer);
  token->pvBuffer = nullptr;
  if (!ok) return transport_error(err, Phase::tls, "write failed");
  return mv_ok;
}

ErrorCode handshake(TlsSession* s, const char* target, const char* offer, Deadline deadline,
                    ErrorInfo* err) {
  // SEC_APPLICATION_PROTOCOLS with one SEC_APPLICATION_PROTOCOL_LIST: the offer as the RFC 7301
  // section 3.1 protocol-name list, behind its sizes and extension number.
  uint8_t alpn[kAlpnBufferHeaderBytes + kAlpnWireBytes];
  uint64_t alpn_len = 0;
  if (offer != nullptr && offer[0] != '\0') {
    uint64_t n = alpn_wire_list(offer, alpn + kAlpnBufferHeaderBytes, kAlpnWireBytes);
    if (n == 0) {
      error_set(err, mv_tls_error, Phase::tls, "cannot set the ALPN list");
      return mv_tls_error;
    }
    uint32_t total = static_cast<uint32_t>(n + 6);
    uint32_t extension = kAlpnExtension;
    uint16_t list = static_cast<uint16_t>(n);
    std::memcpy(alpn, &total, 4);
    std::memcpy(alpn + 4, &extension, 4);
    std::memcpy(alpn + 8, &list, 2);
    alpn_len = n + kAlpnBufferHeaderBytes;
  }
  ULONG flags = kHandshakeFlags;
  bool asked_for_credentials = false;
  // Whether the next call may run on what cipher_in already holds, before receiving more.
  bool call_now = true;
  for (;;) {
    if (!call_now) {
      int64_t got = receive(s, deadline, Phase::tls, err);
      if (got < 0) return static_cast<ErrorCode>(err->code);
      if (got == 0) {
        error_set(err, mv_tls_handshake_error, Phase::tls, "peer closed during the TLS handshake");
        return mv_tls_handshake_error;
      }
    }
    call_now = false;

    bool first = s->context_valid == 0;
    SecBuffer in[2];
    SecBufferDesc in_desc = {SECBUFFER_VERSION, 0, in};
    bool with_input = false;
    if (first) {
      if (alpn_len > 0) {
        in[0] = {static_cast<ULONG>(alpn_len), SECBUFFER_APPLICATION_PROTOCOLS, alpn};
        in_desc.cBuffers = 1;
      }
    } else {
      in[0] = {static_cast<ULONG>(s->cipher_in.length), SECBUFFER_TOKEN, s->cipher_in.data};
      in[1] = {0, SECBUFFER_EMPTY, nullptr};
      in_desc.cBuffers = 2;
      with_input = true;
    }
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc out_desc = {SECBUFFER_VERSION, 1, out};
    ULONG attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS status = InitializeSecurityContextA(
        &s->credentials->handle, first ? nullptr : &s->context, const_cast<SEC_CHAR*>(target),
        flags, 0, 0, in_desc.cBuffers > 0 ? &in_desc : nullptr, 0, &s->context, &out_desc,
        &attributes, &expiry);
    if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) s->context_valid = 1;

    ErrorCode sent = send_token(s, &out[0], deadline, err);
    if (sent != mv_ok) return sent;

    uint64_t extra = with_input ? extra_bytes(in, in_desc.cBuffers, 1) : 0;
    switch (status) {
      case SEC_E_OK:
        // Bytes past the server's Finished are its first application records.
        keep_tail(&s->cipher_in, extra);
        return mv_ok;
      case SEC_I_CONTINUE_NEEDED:
        keep_tail(&s->cipher_in, extra);
        // Kept bytes start the server's next handshake records; when it has already sent all
        // it will send before the client answers, waiting for more would only run into the
        // deadline, so they are tried first (an incomplete record then leads to a receive).
        call_now = s->cipher_in.length > 0;
        break;
      case SEC_E_INCOMPLETE_MESSAGE:
        break;
      case SEC_I_INCOMPLETE_CREDENTIALS:
        if (!asked_for_credentials) {
          // The server asked for a client certificate: go on without one, once.
          asked_for_credentials = true;
          flags |= ISC_REQ_USE_SUPPLIED_CREDS;
          call_now = true;
          break;
        }
        [[fallthrough]];
      default:
        set_status_error(err, mv_tls_handshake_error, Phase::tls, "TLS handshake failed",
                         status);
        return mv_tls_handshake_error;
    }
  }
}

// Copies a UTF-16 name into out as UTF-8, cut at a character boundary to fit with its terminator.
void utf16_to_utf8(const WCHAR* name, char* out, uint64_t capacity) {
  // Each UTF-16 unit of the name turns into at most three UTF-8 bytes.
  char wide[SZ_ALG_MAX_SIZE * 3 + 1];
  int n = WideCharToMultiByte(CP_UTF8, 0, name, -1, wide, sizeof wide, nullptr, nullptr);
  if (n <= 1) return;
  uint64_t len = static_cast<uint64_t>(n - 1);
  if (len >= capacity) {
    len = capacity - 1;
    while (len > 0 && (static_cast<uint8_t>(wide[len]) & 0xC0) == 0x80) --len;
  }
  std::memcpy(out, wide, len);
  out[len] = '\0';
}

void record_connection_facts(TlsSession* s) {
  SecPkgContext_ConnectionInfo connection;
  const char* version = "TLSv1.2";
  if (QueryContextAttributesA(&s->context, SECPKG_ATTR_CONNECTION_INFO, &connection) == SEC_E_OK) {
    version = (connection.dwProtocol & kProtocolTls12Client) != 0   ? "TLSv1.2"
              : (connection.dwProtocol & kProtocolTls11Client) != 0 ? "TLSv1.1"
                                                                     : "unknown";
  }
  std::snprintf(s->version, sizeof s->version, "%s", version);

  std::snprintf(s->cipher, sizeof s->cipher, "unknown");
  SecPkgContext_CipherInfo cipher;
  std::memset(&cipher, 0, sizeof cipher);
  if (QueryContextAttributesA(&s->context, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK) {
    const char* name = cipher_suite_name(static_cast<uint16_t>(cipher.dwCipherSuite & 0xFFFF));
    if (name != nullptr) {
      std::snprintf(s->cipher, sizeof s->cipher, "%s", name);
    } else if (cipher.szCipherSuite[0] != 0) {
      cipher.szCipherSuite[SZ_ALG_MAX_SIZE - 1] = 0;
      utf16_to_utf8(cipher.szCipherSuite, s->cipher, sizeof s->cipher);
    }
  }

  SecPkgContext_SessionInfo session;
  std::memset(&session, 0, sizeof session);
  s->resumed = QueryContextAttributesA(&s->context, SECPKG_ATTR_SESSION_INFO, &session) ==
                       SEC_E_OK &&
                   (session.dwFlags & SSL_SESSION_RECONNECT) != 0
               ? 1
               : 0;

  s->alpn[0] = '\0';
  SecPkgContext_ApplicationProtocol protocol;
  std::memset(&protocol, 0, sizeof protocol);
  if (QueryContextAttributesA(&s->context, SECPKG_ATTR_APPLICATION_PROTOCOL, &protocol) ==
          SEC_E_OK &&
      protocol.ProtoNegoStatus == kAlpnNegotiated && protocol.ProtoNegoExt == kAlpnExtension &&
      protocol.ProtocolIdSize >= 1 && protocol.ProtocolIdSize < sizeof s->alpn) {
    std::memcpy(s->alpn, protocol.ProtocolId, protocol.ProtocolIdSize);
    s->alpn[protocol.ProtocolIdSize] = '\0';
  }
}

// Frees the session's own state; the transport is not touched.
void session_free(TlsSession* s) {
  if (s == nullptr) return;
  if (s->context_valid) DeleteSecurityContext(&s->context);
  tls_saved_session_free(s->credentials);
  buffer_free(&s->cipher_in);
  buffer_free(&s->plain_in);
  buffer_free(&s->cipher_out);
  counted_free(s);
}

// A new credentials handle for s, held once; reconnects says whether Schannel may resume and
// keep sessions on it.
ErrorCode acquire_credentials(TlsSession* s, bool reconnects, ErrorInfo* err) {
  auto* held = static_cast<TlsSavedSession*>(counted_calloc(1, sizeof(TlsSavedSession)));
  if (held == nullptr) {
    set_memory_error(err, Phase::tls);
    return mv_memory_error;
  }
  SCHANNEL_CRED cred;
  std::memset(&cred, 0, sizeof cred);
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  cred.dwFlags = kCredentialFlags | (reconnects ? 0 : kNoReconnectsFlag);
  TimeStamp expiry;
  SECURITY_STATUS status = AcquireCredentialsHandleA(
      nullptr, const_cast<SEC_CHAR*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr,
      nullptr, &held->handle, &expiry);
  if (status != SEC_E_OK) {
    counted_free(held);
    set_status_error(err, mv_tls_error, Phase::tls, "cannot acquire Schannel credentials",
                     status);
    return mv_tls_error;
  }
  held->refs = 1;
  s->credentials = held;
  return mv_ok;
}

// The credentials of one connect. One that resumes shares the handle filed under its key, or
// makes one and files it there for the next connects of that key (should filing fail, they make
// their own and do not resume this one's sessions). Any other connect has a handle of its own
// with reconnects off.
ErrorCode take_credentials(TlsSession* s, const TlsOptions* opts, const TlsResume* resume,
                           ErrorInfo* err) {
  bool resuming = resume != nullptr && resume->cache != nullptr && opts->resume != 0;
  if (resuming) {
    s->credentials = tls_session_cache_take(resume->cache, resume->key, resume->key_len);
    if (s->credentials != nullptr) return mv_ok;
  }
  ErrorCode rc = acquire_credentials(s, resuming, err);
  if (rc != mv_ok || !resuming) return rc;
  (void)tls_session_cache_put(resume->cache, resume->key, resume->key_len,
                              tls_session_cache_generation(resume->cache),
                              tls_saved_session_share(s->credentials), false);
  return mv_ok;
}

ErrorCode verify_peer(TlsSession* s, const char* host, const TlsOptions* opts, ErrorInfo* err) {
  PCCERT_CONTEXT cert = nullptr;
  SECURITY_STATUS status =
      QueryContextAttributesA(&s->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
  if (status != SEC_E_OK || cert == nullptr) {
    if (cert != nullptr) CertFreeCertificateContext(cert);
    set_status_error(err, mv_tls_error, Phase::tls, "the peer sent no certificate", status);
    return mv_tls_error;
  }
  ErrorCode rc = verify_server_certificate(cert, host, opts, err);
  CertFreeCertificateContext(cert);
  return rc;
}

ErrorCode query_sizes(TlsSession* s, ErrorInfo* err) {
  SECURITY_STATUS status =
      QueryContextAttributesA(&s->context, SECPKG_ATTR_STREAM_SIZES, &s->sizes);
  if (status != SEC_E_OK || s->sizes.cbMaximumMessage == 0) {
    set_status_error(err, mv_tls_error, Phase::tls, "cannot query stream sizes", status);
    return mv_tls_error;
  }
  return mv_ok;
}

// Sends the tail of a record that an earlier write left. False with err filled when it could not
// all go: mv_wouldblock keeps what is left for the next try, any other failure drops it (a cut
// record leaves the connection unusable anyway).
bool flush_output(TlsSession* s, Deadline deadline, ErrorInfo* err) {
  if (s->cipher_out.length == 0) return true;
  uint64_t taken = 0;
  bool ok = stream_write_all(s->transport, s->cipher_out.data, s->cipher_out.length, deadline,
                             err, &taken);
  if (!ok && err->code == mv_wouldblock) {
    buffer_consume(&s->cipher_out, taken);
    return false;
  }
  buffer_clear(&s->cipher_out);
  if (!ok) transport_error(err, Phase::write, "write failed");
  return ok;
}

// A read failure leaves the session unusable, so every later read reports it too. With
// plaintext buffered, it is held back (err cleared, 1) until that has been delivered; otherwise
// it is returned now (-1, err filled).
int fail_or_hold(TlsSession* s, ErrorInfo* err) {
  s->pending_error = static_cast<ErrorCode>(err->code);
  s->saved_error = *err;
  if (s->plain_in.length == 0) return -1;
  error_clear(err);
  return 1;
}

// Decrypts the records cipher_in holds. 1: go on delivering (plain_in may have grown, the peer
// may have closed, an error may be held); 0: the last record is incomplete, receive more;
// -1: failure with err filled and nothing buffered to deliver first.
int decrypt_buffered(TlsSession* s, ErrorInfo* err) {
  for (;;) {
    // The content type of the record about to be decrypted, which TLS 1.2 sends in the clear
    // (RFC 5246 section 6.2.1).
    uint8_t record_type = s->cipher_in.data[0];
    SecBuffer buffers[4] = {
        {static_cast<ULONG>(s->cipher_in.length), SECBUFFER_DATA, s->cipher_in.data},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = DecryptMessage(&s->context, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return 0;
    if (status == SEC_I_CONTEXT_EXPIRED) {
      // The peer's close_notify (RFC 5246 section 7.2.1).
      buffer_clear(&s->cipher_in);
      s->peer_closed = 1;
      return 1;
    }
    if (status != SEC_E_OK) {
      // Renegotiation requests land here too: this client never renegotiates.
      set_status_error(err, mv_tls_error, Phase::read, "TLS decrypt failed", status);
      return fail_or_hold(s, err);
    }
    uint64_t extra = 0;
    uint64_t plain = 0;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
        plain += b.cbBuffer;
        if (!buffer_append(&s->plain_in, b.pvBuffer, b.cbBuffer)) {
          set_memory_error(err, Phase::read);
          return fail_or_hold(s, err);
        }
      } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
        extra = b.cbBuffer;
      }
    }
    if (plain == 0 && record_type == kAlertRecord) {
      // Some Schannel implementations (wine's) report the peer's close_notify as an alert that
      // decrypts to nothing rather than as SEC_I_CONTEXT_EXPIRED. After the handshake, a warning
      // alert that does not end the session is one this client never provokes (no_renegotiation
      // answers a renegotiation), so it is taken as the close_notify.
      buffer_clear(&s->cipher_in);
      s->peer_closed = 1;
      return 1;
    }
    if (extra == 0 || extra > s->cipher_in.length) {
      buffer_clear(&s->cipher_in);
      return 1;
    }
    keep_tail(&s->cipher_in, extra);
  }
}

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
  Deadline d = deadline != nullptr ? *deadline : deadline_infinite();
  for (;;) {
    if (s->plain_in.length > 0) {
      uint64_t n = capacity < s->plain_in.length ? capacity : s->plain_in.length;
      if (n > 0) std::memcpy(buf, s->plain_in.data, n);
      buffer_consume(&s->plain_in, n);
      return static_cast<int64_t>(n);
    }
    if (s->peer_closed) return 0;
    if (s->pending_error != mv_ok) {
      *err = s->saved_error;
      return -1;
    }
    if (s->cipher_in.length > 0) {
      int decrypted = decrypt_buffered(s, err);
      if (decrypted < 0) return -1;
      if (decrypted > 0) continue;
    }
    // The server may be waiting for the rest of a record before it answers.
    if (!flush_output(s, d, err)) return -1;
    // Under deadline_no_wait a read that would wait fails with the transport's mv_wouldblock.
    int64_t got = receive(s, d, Phase::read, err);
    if (got < 0) return -1;
    // The transport ended without close_notify: end of stream, as for a plain connection, and
    // remembered, so that a reader whose framing cannot tell a cut can ask (end_unconfirmed).
    if (got == 0) {
      s->transport_ended = 1;
      return 0;
    }
  }
}

// Sends bytes, one record or its parts; under deadline_no_wait what the transport does not take
// is kept in cipher_out, and the record counts as sent (err cleared, true).
bool send_record_bytes(TlsSession* s, const uint8_t* bytes, uint64_t len, Deadline deadline,
                       ErrorInfo* err) {
  if (s->cipher_out.length > 0) {
    if (!buffer_append(&s->cipher_out, bytes, len)) {
      set_memory_error(err, Phase::write);
      return false;
    }
    return true;
  }
  uint64_t taken = 0;
  if (stream_write_all(s->transport, bytes, len, deadline, err, &taken)) return true;
  if (err->code != mv_wouldblock) return false;
  if (!buffer_append(&s->cipher_out, bytes + taken, len - taken)) {
    set_memory_error(err, Phase::write);
    return false;
  }
  error_clear(err);
  return true;
}

// Encrypts and sends one record of at most the largest-message size.
bool write_record(TlsSession* s, const uint8_t* bytes, uint64_t len, Deadline deadline,
                  ErrorInfo* err) {
  uint64_t header = s->sizes.cbHeader;
  uint64_t trailer = s->sizes.cbTrailer;
  auto* record = static_cast<uint8_t*>(counted_alloc(header + len + trailer));
  if (record == nullptr) {
    set_memory_error(err, Phase::write);
    return false;
  }
  std::memcpy(record + header, bytes, len);
  SecBuffer buffers[4] = {
      {static_cast<ULONG>(header), SECBUFFER_STREAM_HEADER, record},
      {static_cast<ULONG>(len), SECBUFFER_DATA, record + header},
      {static_cast<ULONG>(trailer), SECBUFFER_STREAM_TRAILER, record + header + len},
      {0, SECBUFFER_EMPTY, nullptr},
  };
  SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
  SECURITY_STATUS status = EncryptMessage(&s->context, 0, &desc, 0);
  if (status != SEC_E_OK) {
    counted_free(record);
    set_status_error(err, mv_tls_error, Phase::write, "TLS encrypt failed", status);
    return false;
  }
  bool ok = true;
  const auto* at = static_cast<const uint8_t*>(buffers[0].pvBuffer);
  if (at + buffers[0].cbBuffer == buffers[1].pvBuffer &&
      static_cast<const uint8_t*>(buffers[1].pvBuffer) + buffers[1].cbBuffer ==
          buffers[2].pvBuffer) {
    ok = send_record_bytes(
        s, at, uint64_t{buffers[0].cbBuffer} + buffers[1].cbBuffer + buffers[2].cbBuffer,
        deadline, err);
  } else {
    for (int i = 0; ok && i < 3; ++i) {
      ok = buffers[i].cbBuffer == 0 ||
           send_record_bytes(s, static_cast<const uint8_t*>(buffers[i].pvBuffer),
                             buffers[i].cbBuffer, deadline, err);
    }
  }
  counted_free(record);
  if (!ok && err->code != mv_memory_error) transport_error(err, Phase::write, "write failed");
  return ok;
}

int64_t tls_write(ByteStream* stream, const uint8_t* bytes, uint64_t len, const Deadline* deadline,
                  ErrorInfo* err) {
  TlsSession* s = tls_state(stream);
  if (s == nullptr) {
    error_set(err, mv_io_error, Phase::write, "stream is not writable");
    return -1;
  }
  if (len == 0) return 0;
  ErrorInfo scratch;
  if (err == nullptr) {
    error_clear(&scratch);
    err = &scratch;
  }
  Deadline d = deadline != nullptr ? *deadline : deadline_infinite();
  // Under deadline_no_wait nothing is taken while an earlier record's tail is still waiting.
  if (!flush_output(s, d, err)) return -1;
  uint64_t largest = s->sizes.cbMaximumMessage;
  for (uint64_t done = 0; done < len;) {
    uint64_t n = len - done < largest ? len - done : largest;
    if (!write_record(s, bytes + done, n, d, err)) return -1;
    done += n;
    // A record the transport took only in part: what it took is sent as far as the caller is
    // concerned, and the rest waits in cipher_out.
    if (s->cipher_out.length > 0) return static_cast<int64_t>(done);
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

int32_t tls_probe(ByteStream* stream, int32_t wait_ms) {
  TlsSession* s = tls_state(stream);
  if (s == nullptr) return -1;
  if (s->plain_in.length > 0 || s->cipher_in.length > 0 || s->peer_closed ||
      s->pending_error != mv_ok) {
    return 1;
  }
  return stream_probe(s->transport, wait_ms);
}

}  // namespace

const ByteStreamOps kTlsStreamOps = {
    "tls", tls_read, tls_write, tls_close, tls_destroy, tls_probe, tls_query<>,
};

void sspi_status_text(SECURITY_STATUS status, char out[kSspiStatusTextBytes]) {
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(status), 0, out,
                           static_cast<DWORD>(kSspiStatusTextBytes), nullptr);
  if (n == 0 || n >= kSspiStatusTextBytes) {
    std::snprintf(out, kSspiStatusTextBytes, "SSPI status 0x%08lx",
                  static_cast<unsigned long>(status));
    return;
  }
  while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\r' || out[n - 1] == '\n')) --n;
  out[n] = '\0';
}

namespace {

ErrorCode connect_with(ByteStream** out, ByteStream* transport, const char* host,
                       const TlsOptions* opts, const TlsResume* resume, Deadline deadline,
                       ErrorInfo* err) {
  if (out == nullptr) return mv_memory_error;
  *out = nullptr;
  ErrorInfo scratch;
  if (err == nullptr) {
    error_clear(&scratch);
    err = &scratch;
  }
  if (deadline_is_no_wait(deadline)) return refuse_stepping(err);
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
  const char* target = host != nullptr ? host : "";
  rc = take_credentials(s, opts, resume, err);
  if (rc == mv_ok) rc = handshake(s, target, opts->alpn, deadline, err);
  if (rc == mv_ok) rc = verify_peer(s, target, opts, err);
  if (rc == mv_ok) rc = query_sizes(s, err);
  if (rc != mv_ok) {
    session_free(s);
    counted_free(stream);
    return rc;
  }
  record_connection_facts(s);
  stream->ops = &kTlsStreamOps;
  stream->impl = s;
  *out = stream;
  return mv_ok;
}

}  // namespace

ErrorCode tls_connect(ByteStream** out, ByteStream* transport, const char* host,
                      const TlsOptions* opts, Deadline deadline, ErrorInfo* err) {
  return connect_with(out, transport, host, opts, nullptr, deadline, err);
}

ErrorCode tls_connect_resuming(ByteStream** out, ByteStream* transport, const char* host,
                               const TlsOptions* opts, const TlsResume* resume, Deadline deadline,
                               ErrorInfo* err) {
  return connect_with(out, transport, host, opts, resume, deadline, err);
}

void tls_saved_session_free(TlsSavedSession* session) {
  if (session == nullptr || session->refs == 0) return;
  session->refs -= 1;
  if (session->refs > 0) return;
  FreeCredentialsHandle(&session->handle);
  counted_free(session);
}

TlsSavedSession* tls_saved_session_share(TlsSavedSession* session) {
  if (session != nullptr) session->refs += 1;
  return session;
}

// A handle stays good for as long as it is held; Schannel itself lets the sessions on it expire.
bool tls_saved_session_usable(const TlsSavedSession* session) { return session != nullptr; }

ErrorCode tls_handshake_step(ByteStream*, Deadline, ErrorInfo* err) { return refuse_stepping(err); }

ErrorCode tls_open_own_connection(ByteStream** out, const char*, uint16_t, const TlsOptions*,
                                  Deadline, ErrorInfo* err) {
  return refuse_own_connection(out, err);
}

bool tls_get_info(const ByteStream* stream, TlsInfo* out) {
  return session_info(tls_state(stream), out);
}

}  // namespace mv
