// The OpenSSL session record behind a "tls" stream: OpenSSL runs over memory BIOs, so the
// handshake and every record pass through the transport stream.
#pragma once

#include <openssl/types.h>

#include "core/buffer.h"
#include "tls/resume_openssl.h"
#include "tls/session.h"

namespace mv {

// The state behind one "tls" stream.
struct TlsSession {
  SSL* ssl;                // owns both BIOs
  BIO* rbio;               // TLS bytes received and not yet consumed by OpenSSL
  BIO* wbio;               // TLS bytes OpenSSL produced and not yet sent
  ByteStream* transport;   // owned once tls_connect has succeeded
  ByteBuffer cipher_in;    // one transport read on its way into rbio; rbio + this stay <= 4 MiB
  ByteBuffer plain_in;     // decrypted bytes not yet handed to the reader; <= 4 MiB
  char version[16];        // "TLSv1.2", "TLSv1.3" or "unknown"
  char cipher[64];         // cipher-suite name, "unknown" until known
  char alpn[16];           // negotiated application protocol, empty when none
  int32_t resumed;         // 1 when the handshake resumed an offered session
  TlsResumeLink resume;    // where sessions the server issues are filed; zero when nowhere
  int32_t closed;          // 1 once the transport has been closed
  int32_t peer_closed;     // 1 once the peer's close_notify has been read
  int32_t transport_ended; // 1 once the transport ended with no close_notify before it
  int32_t rbio_grown;      // rbio took a read larger than kTlsReadChunkBytes and kept the memory
  ErrorCode pending_error; // a read failure that every later read reports; 0 when none
  ErrorInfo saved_error;   // the full error that goes with pending_error
  // A handshake left half-made by a no-wait tls_connect: non-zero until tls_handshake_step ends
  // it, with the server name and options the verification then uses (their texts borrowed).
  int32_t handshaking;
  const char* host;
  TlsOptions opts;
};

}  // namespace mv
