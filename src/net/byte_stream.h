// ByteStream: the one interface every connection layer (tcp, tls, h2) presents. Readers and
// writers see only the outermost stream; the pool uses close, destroy and probe.
#pragma once

#include <cstdint>
#include <memory>

#include "core/deadline.h"
#include "core/error.h"

namespace mv {

struct ByteStream;

// Why a finished connection may or may not be kept; only ok lets it be pooled.
enum class ReuseVerdict : int32_t {
  ok = 0,
  body_incomplete = 1,
  cancelled = 2,
  framing = 3,
  close_framed = 4,
  connection_close = 5,
  redirect_body = 6,
  tls_error = 7,
};

// What a connection can be asked about itself. Each layer answers the facts it knows and passes
// every other question to the stream it wraps, so that a caller never needs to know which layers
// it holds.
enum class StreamFact : int32_t {
  // out: a char buffer of out_len bytes for the numeric address of the peer the socket reached
  // (the proxy's when one is used), without brackets.
  remote_ip = 1,
  // out: a TlsInfo (tls/session.h), out_len at least its size: the nearest TLS layer's facts,
  // ALPN included.
  tls_info = 2,
  // No out: answered by a layer that multiplexes requests (an HTTP/2 session), which then takes
  // its requests through its own exchange instead of as bytes.
  multiplexed = 3,
  // No out: answered by a TLS layer whose peer ended the transport without a close_notify, once
  // a read has returned that end. A body that only the end of the stream delimits may then have
  // been cut short by anyone on the path (RFC 9112 section 9.8).
  end_unconfirmed = 4,
  // out: a StreamWait (net/tcp.h), out_len at least its size: the socket and direction that the
  // last mv_wouldblock of this stream waits on, for an event loop to poll before it steps the
  // stream again. Layers above the socket pass it down: their mv_wouldblock is always their
  // transport's, and the direction is what that layer needed (a TLS read may need a write). False
  // when the last transfer of the socket did not stop for lack of readiness.
  wait_for = 5,
};

// A layer's operations, shared by all its streams. Any slot may be empty.
struct ByteStreamOps {
  // The layer's name: "tcp", "tls" or "h2".
  const char* name;
  // > 0: bytes placed in buf; 0: the peer ended the stream in order; -1: failure, err filled.
  // The deadline points at the caller's copy, which bounds this call. Under deadline_no_wait a
  // read that would wait fails with mv_wouldblock, phase none, and loses nothing; every layer's
  // read and write obey this.
  int64_t (*read)(ByteStream* stream, uint8_t* buf, uint64_t capacity, const Deadline* deadline,
                  ErrorInfo* err);
  // > 0: bytes taken (possibly fewer than offered); 0: the peer has closed; -1: failure. A failure
  // with mv_wouldblock means nothing was taken and the bytes are to be offered again.
  int64_t (*write)(ByteStream* stream, const uint8_t* bytes, uint64_t len,
                   const Deadline* deadline, ErrorInfo* err);
  // Shuts the transport down; the object stays valid and a second close does nothing.
  void (*close)(ByteStream* stream);
  // Closes if still open, then frees the layer's state (and any stream it wraps) and the record.
  void (*destroy)(ByteStream* stream);
  // 1: must not be reused (the peer sent bytes or closed, or unread data is buffered); 0: quiet
  // for wait_ms; -1: cannot tell.
  int32_t (*probe)(ByteStream* stream, int32_t wait_ms);
  // True when this layer, or one beneath it, knows the fact and wrote it into out.
  bool (*query)(const ByteStream* stream, StreamFact fact, void* out, uint64_t out_len);
};

struct ByteStream {
  const ByteStreamOps* ops;
  void* impl;  // the layer's own state, owned by the stream
};

// The generic wrappers; each accepts a null stream or missing slot as its contract says.
int64_t stream_read(ByteStream* s, uint8_t* buf, uint64_t capacity, Deadline d, ErrorInfo* err);
int64_t stream_write(ByteStream* s, const uint8_t* bytes, uint64_t len, Deadline d, ErrorInfo* err);
// True when every byte was taken; an expired deadline is mv_timeout_error "write deadline
// exceeded" and a zero-byte write mv_closed "connection closed while writing" (phase "write").
// out_taken (may be null) receives how many bytes the stream took, also when a later write failed.
// Under deadline_no_wait it stops at the first mv_wouldblock and returns false with it; the bytes
// past out_taken are the caller's to offer again.
bool stream_write_all(ByteStream* s, const uint8_t* bytes, uint64_t len, Deadline d, ErrorInfo* err,
                      uint64_t* out_taken = nullptr);
void stream_close(ByteStream* s);
void stream_destroy(ByteStream* s);
int32_t stream_probe(ByteStream* s, int32_t wait_ms);
// The outermost layer's answer; false for a null stream or a layer without a query slot.
bool stream_query(const ByteStream* s, StreamFact fact, void* out, uint64_t out_len);

// Closes and frees the connection it owns when it goes out of scope, so that an early return
// cannot leak one. release() hands the connection on (to the pool, a session, the caller).
struct StreamCloser {
  void operator()(ByteStream* s) const {
    stream_close(s);
    stream_destroy(s);
  }
};
using OwnedStream = std::unique_ptr<ByteStream, StreamCloser>;

}  // namespace mv
