// The client handshake (tls_connect) against fuzz bytes playing the server's side over an
// in-memory transport. What this checks is the failure path only: the client's random and key
// share change with every run, so no fixed bytes, recorded or fuzzed, can produce a server
// Finished that verifies, and every input must fail. It fails cleanly: one of the handshake's
// codes, the same code in the error record (out of memory may leave it empty), the transport
// untouched and every counted block freed, whether the bytes end early, are malformed, or
// allocation fails on the way.
//
// Input: a flags byte (bit 0: inject an allocation failure after the countdown byte; bit 1:
// min_version 13; bit 2: verify the certificate; bit 3: offer "h2,http/1.1"; bit 4: an IP host),
// the countdown byte, four piece-size bytes (cycled; 0 counts as 1), then the server's bytes.
#include <openssl/ssl.h>

#include "fuzz_support.h"
#include "tls/context_openssl.h"
#include "tls/options.h"
#include "tls/session.h"

namespace {

mv::TlsOptions options_for(uint8_t flags) {
  mv::TlsOptions o;
  mv::tls_options_init(&o);
  o.min_version = (flags & 0x02) != 0 ? 13 : 12;
  o.verify_peer = o.verify_host = (flags & 0x04) != 0 ? 1 : 0;
  o.alpn = (flags & 0x08) != 0 ? "h2,http/1.1" : "http/1.1";
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The context cache lives for the process; fill it before any input is checked for leaks.
  const uint8_t warm[] = {0x00, 0x02};
  for (uint8_t flags : warm) {
    mv::TlsOptions o = options_for(flags);
    SSL_CTX* ctx = nullptr;
    mv::ErrorInfo err;
    mv::error_clear(&err);
    if (mv::tls_context_acquire(&o, &ctx, &err) == mv::mv_ok) SSL_CTX_free(ctx);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  uint8_t flags = in.byte();
  uint8_t countdown = in.byte();
  uint8_t sizes[4] = {in.byte(), in.byte(), in.byte(), in.byte()};
  mv::fuzz::MemoryStream server{in.rest(), in.rest_size(), 0, sizes, 4, 0};
  mv::ByteStream transport{&mv::fuzz::kMemoryStreamOps, &server};
  mv::TlsOptions o = options_for(flags);
  const char* host = (flags & 0x10) != 0 ? "127.0.0.1" : "localhost";

  if ((flags & 0x01) != 0) mv::fuzz::maybe_inject_alloc_failure(countdown);
  mv::ByteStream* tls = reinterpret_cast<mv::ByteStream*>(&transport);
  mv::ErrorInfo err;
  mv::error_clear(&err);
  mv::ErrorCode rc = mv::tls_connect(&tls, &transport, host, &o, mv::deadline_after_ms(5000), &err);
  mv::alloc_fail_after(-1);

  // A forged server cannot finish a handshake; a success here means the client accepted a
  // Finished it could not have checked.
  MV_FUZZ_CHECK(rc != mv::mv_ok);
  MV_FUZZ_CHECK(tls == nullptr);
  MV_FUZZ_CHECK(rc == mv::mv_tls_handshake_error || rc == mv::mv_memory_error ||
                rc == mv::mv_tls_error || rc == mv::mv_tls_certificate_error ||
                rc == mv::mv_tls_hostname_error || rc == mv::mv_io_error);
  MV_FUZZ_CHECK(err.code == rc || (rc == mv::mv_memory_error && err.code == 0));
  // The transport is still the caller's and was never closed or replaced.
  MV_FUZZ_CHECK(transport.ops == &mv::fuzz::kMemoryStreamOps && transport.impl == &server);
  return 0;
}
