// url_parse and url_resolve: any bytes parse or fail cleanly, a parsed URL keeps the promises of
// ParsedUrl, its origin and target always parse back to the same destination, and resolution
// against a parsed base gives a URL with the same promises.
//
// Input: a flags byte (bit 0: inject an allocation failure), the failure countdown byte, then the
// base URL, a newline, and the reference to resolve against it.
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "net/url.h"

namespace {

using mv::ParsedUrl;

// The origin as url_origin_string writes it, into storage that always has room; null only when
// out of memory.
char* origin_of(const ParsedUrl& u) {
  uint64_t size = std::strlen(u.scheme) + std::strlen(u.host) + sizeof "://[]:65535";
  char* origin = static_cast<char*>(mv::counted_alloc(size));
  if (origin == nullptr) return nullptr;
  MV_FUZZ_CHECK(mv::url_origin_string(&u, origin, size));
  return origin;
}

void check_parsed(const ParsedUrl& u) {
  MV_FUZZ_CHECK(u.scheme != nullptr && u.host != nullptr && u.target != nullptr);
  bool https = std::strcmp(u.scheme, "https") == 0;
  MV_FUZZ_CHECK(https || std::strcmp(u.scheme, "http") == 0);
  MV_FUZZ_CHECK((u.is_https != 0) == https);
  MV_FUZZ_CHECK(u.target[0] == '/');
  MV_FUZZ_CHECK(u.host[0] != '\0');
  if (!u.port_explicit) MV_FUZZ_CHECK(u.port == mv::url_default_port(u.scheme));
  MV_FUZZ_CHECK(u.port != 0);
  for (const char* p = u.host; *p; ++p) MV_FUZZ_CHECK(!(*p >= 'A' && *p <= 'Z'));
  MV_FUZZ_CHECK(mv::url_same_origin(&u, &u));

  mv::ErrorInfo err;
  mv::error_clear(&err);
  (void)mv::url_check_authority(u.host, u.userinfo, &err);
}

// The origin followed by the target is a URL again, and it names the same destination: same
// scheme, host, effective port and target. A host or port that the origin does not render
// unambiguously (an IPv6 literal without its brackets) fails here, as does anything the parser
// cannot read back. The request key is the method, the origin and the target, so distinct
// destinations get distinct keys.
void check_round_trip(const ParsedUrl& u) {
  char* origin = origin_of(u);
  if (origin == nullptr) return;
  size_t olen = std::strlen(origin), tlen = std::strlen(u.target);
  char* text = static_cast<char*>(mv::counted_alloc(olen + tlen + 1));
  if (text != nullptr) {
    std::memcpy(text, origin, olen);
    std::memcpy(text + olen, u.target, tlen + 1);
    ParsedUrl again;
    mv::ErrorCode rc = mv::url_parse(&again, text, text + olen + tlen);
    if (rc != mv::mv_ok) {
      std::fprintf(stderr, "origin and target \"%s\" do not parse back (%d)\n", text,
                   static_cast<int>(rc));
    }
    MV_FUZZ_CHECK(rc == mv::mv_ok);
    MV_FUZZ_CHECK(mv::url_same_origin(&u, &again));
    MV_FUZZ_CHECK(std::strcmp(u.host, again.host) == 0 && u.port == again.port);
    MV_FUZZ_CHECK(std::strcmp(u.target, again.target) == 0);
    mv::url_free(&again);

    char* key = mv::url_request_key("GET", &u);
    if (key != nullptr) {
      MV_FUZZ_CHECK(std::strncmp(key, "GET ", 4) == 0 && std::strcmp(key + 4, text) == 0);
      mv::counted_free(key);
    }
    mv::counted_free(text);
  }
  mv::counted_free(origin);
}

void check(const ParsedUrl& u) {
  check_parsed(u);
  check_round_trip(u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  uint8_t flags = in.byte();
  uint8_t countdown = in.byte();
  const char* start = reinterpret_cast<const char*>(in.rest());
  const char* end = start + in.rest_size();
  const char* nl = static_cast<const char*>(std::memchr(start, '\n', in.rest_size()));
  const char* base_end = nl ? nl : end;

  bool inject = (flags & 1) != 0;
  if (inject) mv::fuzz::maybe_inject_alloc_failure(countdown);

  ParsedUrl whole;
  if (mv::url_parse(&whole, start, end) == mv::mv_ok) {
    if (!inject) check(whole);
    mv::url_free(&whole);
  } else {
    MV_FUZZ_CHECK(whole.scheme == nullptr && whole.host == nullptr && whole.target == nullptr);
  }

  ParsedUrl base;
  if (mv::url_parse(&base, start, base_end) == mv::mv_ok) {
    if (!inject) check(base);
    const char* ref = nl ? nl + 1 : end;
    ParsedUrl resolved;
    if (mv::url_resolve(&resolved, &base, ref, end) == mv::mv_ok) {
      if (!inject) check(resolved);
      (void)mv::url_same_origin(&base, &resolved);
      mv::url_free(&resolved);
    }
    mv::url_free(&base);
  }
  mv::url_free(nullptr);
  return 0;
}
