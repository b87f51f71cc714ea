// The client side of TLS over a connected ByteStream (TCP or a proxy tunnel on it), presented as
// a "tls" ByteStream, on Windows Schannel through SSPI. Schannel never touches the socket: every
// handshake token and record moves through the transport stream, so every wait is the
// transport's short slice under the request deadline. Only TLS 1.2 is enabled, and Schannel is
// told to leave the server certificate to the library, which checks it right after the
// handshake, a resumed one included. Sessions resume through Schannel's own cache.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>

#include "core/buffer.h"
#include "tls/session.h"

namespace mv {

// The size of the text sspi_status_text writes, its terminator included.
constexpr uint64_t kSspiStatusTextBytes = 256;

// What the session cache keeps on this backend: a credentials handle with a count of its
// holders. Schannel keeps its own session cache per credentials handle and target name, so the
// connects that share one handle resume each other's sessions; the cache files a handle under
// the connection key, which is what makes two connects share it. Like the cache, it is used by
// one thread at a time. The last holder frees the handle.
struct TlsSavedSession {
  CredHandle handle;
  uint64_t refs;
};

// The state behind one "tls" stream.
struct TlsSession {
  TlsSavedSession* credentials;  // this stream's reference; null until acquired
  CtxtHandle context;
  int32_t context_valid;      // 1 once context must be deleted
  ByteStream* transport;      // owned once tls_connect has succeeded
  // Header size, trailer size, largest message, buffer count, block size.
  SecPkgContext_StreamSizes sizes;
  ByteBuffer cipher_in;       // TLS bytes received and not yet decrypted; <= 4 MiB
  ByteBuffer plain_in;        // decrypted bytes not yet handed to the reader; <= 4 MiB
  // The tail of a record that a transport refusing to wait (deadline_no_wait) did not take: it
  // goes out before anything else, so a record is never cut. At most one record.
  ByteBuffer cipher_out;
  char version[16];           // "TLSv1.2", "TLSv1.1" or "unknown"
  char cipher[64];            // cipher-suite name, "unknown" until known
  char alpn[16];              // negotiated application protocol, empty when none
  int32_t resumed;            // 1 when Schannel reports the handshake as a reconnect
  int32_t closed;             // 1 once the transport has been closed
  int32_t peer_closed;        // 1 once the peer's close_notify has been read
  int32_t transport_ended;    // 1 once the transport ended with no close_notify before it
  ErrorCode pending_error;    // a read failure held back until plain_in is drained; 0 when none
  ErrorInfo saved_error;      // the full error that goes with pending_error
};

// One line describing status: the system's message without its trailing spaces and line breaks,
// or "SSPI status 0x%08lx" when the system has none.
void sspi_status_text(SECURITY_STATUS status, char out[kSspiStatusTextBytes]);

}  // namespace mv
