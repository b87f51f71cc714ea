// The proxy's reply to CONNECT: proxy_connect_response on the whole input and on the head it
// reports, and proxy_tunnel_exchange over a stream that delivers the input in fuzz-chosen pieces.
// Any bytes are judged or refused cleanly; a verdict depends only on the head, which is
// self-delimiting; an open tunnel means the proxy's bytes so far were exactly one 2xx head.
//
// Input: a flags byte (bit 0: inject an allocation failure after the countdown byte; bit 1: the
// proxy has credentials), the countdown byte, three piece-size bytes, then the reply bytes.
#include <cstring>

#include "fuzz_support.h"
#include "http1/connect_tunnel.h"
#include "net/proxy.h"

namespace {

struct Verdict {
  mv::ErrorCode rc;
  uint64_t head_len;
  int32_t status;
};

Verdict judge(const uint8_t* bytes, uint64_t len) {
  mv::ErrorInfo err;
  mv::error_clear(&err);
  Verdict v{mv::mv_ok, 0, 0};
  v.rc = mv::proxy_connect_response(bytes, len, &v.head_len, &v.status, &err);
  switch (v.rc) {
    case mv::mv_ok:
      MV_FUZZ_CHECK(v.status >= 200 && v.status <= 299);
      MV_FUZZ_CHECK(v.head_len > 0 && v.head_len <= len);
      break;
    case mv::mv_proxy_auth_error:
      MV_FUZZ_CHECK(v.status == 407 && v.head_len > 0 && v.head_len <= len);
      break;
    case mv::mv_proxy_error:
      MV_FUZZ_CHECK(v.status >= 100 && v.status <= 599 && v.status != 407);
      MV_FUZZ_CHECK(v.status < 200 || v.status > 299);
      MV_FUZZ_CHECK(v.head_len > 0 && v.head_len <= len);
      break;
    case mv::mv_wouldblock:
    case mv::mv_http_parse_error:
    case mv::mv_memory_error:
      MV_FUZZ_CHECK(v.status == 0 && v.head_len == 0);
      break;
    default:
      MV_FUZZ_CHECK(false);
  }
  if (v.rc != mv::mv_ok && v.rc != mv::mv_wouldblock) MV_FUZZ_CHECK(err.code == v.rc);
  return v;
}

void exchange(const uint8_t* bytes, uint64_t len, const uint8_t* sizes, bool credentials,
              bool check_against_judge) {
  char scheme[] = "https";
  char host[] = "origin.test";
  char target_path[] = "/";
  mv::ParsedUrl target{};
  target.scheme = scheme;
  target.host = host;
  target.target = target_path;
  target.port = 443;
  target.is_https = 1;
  char proxy_scheme[] = "http";
  char proxy_host[] = "proxy.test";
  char user[] = "user";
  char password[] = "pass";
  mv::ProxyConfig cfg{};
  cfg.in_use = 1;
  cfg.scheme = proxy_scheme;
  cfg.host = proxy_host;
  cfg.port = 3128;
  if (credentials) {
    cfg.user = user;
    cfg.password = password;
  }

  mv::fuzz::MemoryStream m{bytes, len, 0, sizes, 3, 0};
  mv::ByteStream stream{&mv::fuzz::kMemoryStreamOps, &m};
  mv::ErrorInfo err;
  mv::error_clear(&err);
  mv::ErrorCode rc =
      mv::proxy_tunnel_exchange(&stream, &cfg, &target, mv::deadline_infinite(), &err);
  if (rc == mv::mv_ok) {
    MV_FUZZ_CHECK(err.code == 0);
  } else {
    MV_FUZZ_CHECK(rc == mv::mv_proxy_error || rc == mv::mv_proxy_auth_error ||
                  rc == mv::mv_http_parse_error || rc == mv::mv_memory_error);
    MV_FUZZ_CHECK(err.code == rc && err.message[0] != '\0');
  }
  if (!check_against_judge) return;
  Verdict seen = judge(bytes, m.pos);
  if (rc == mv::mv_ok) {
    MV_FUZZ_CHECK(seen.rc == mv::mv_ok && seen.head_len == m.pos);
  } else if (rc == mv::mv_proxy_auth_error) {
    MV_FUZZ_CHECK(seen.rc == mv::mv_proxy_auth_error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  uint8_t flags = in.byte();
  uint8_t countdown = in.byte();
  uint8_t sizes[3] = {in.byte(), in.byte(), in.byte()};
  const uint8_t* bytes = in.rest();
  uint64_t len = in.rest_size();
  bool credentials = (flags & 2) != 0;

  if (flags & 1) {
    mv::fuzz::maybe_inject_alloc_failure(countdown);
    (void)judge(bytes, len);
    exchange(bytes, len, sizes, credentials, false);
    return 0;
  }
  Verdict whole = judge(bytes, len);
  if (whole.head_len > 0) {
    // The head alone gets the same verdict: nothing after it can change it.
    Verdict head_only = judge(bytes, whole.head_len);
    MV_FUZZ_CHECK(head_only.rc == whole.rc && head_only.status == whole.status &&
                  head_only.head_len == whole.head_len);
  }
  exchange(bytes, len, sizes, credentials, true);
  return 0;
}
