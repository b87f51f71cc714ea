// url_parse and url_resolve: any bytes parse or fail cleanly, a parsed URL keeps the promises of
// ParsedUrl, its origin and target parse back to the same destination, and resolution against a
// parsed base gives a URL with the same promises.
//
// Input: a flags byte (bit 0: inject an allocation failure), the failure countdown byte, then the
// base URL, a newline, and the reference to resolve against it.
#include <cstring>

#include "fuzz_support.h"
#include "net/url.h"

namespace {

using mv::ParsedUrl;

void check_parsed(const ParsedUrl& u) {
  MV_FUZZ_CHECK(u.scheme != nullptr && u.host != nullptr && u.target != nullptr);
  bool https = std::strcmp(u.scheme, "https") == 0;
  MV_FUZZ_CHECK(https || std::strcmp(u.scheme, "http") == 0);
  MV_FUZZ_CHECK((u.is_https != 0) == https);
  MV_FUZZ_CHECK(u.target[0] == '/');
  if (!u.port_explicit) MV_FUZZ_CHECK(u.port == mv::url_default_port(u.scheme));
  for (const char* p = u.host; *p; ++p) MV_FUZZ_CHECK(!(*p >= 'A' && *p <= 'Z'));
  MV_FUZZ_CHECK(mv::url_same_origin(&u, &u));

  char origin[1024];
  if (mv::url_origin_string(&u, origin, sizeof origin)) {
    MV_FUZZ_CHECK(std::strncmp(origin, u.scheme, std::strlen(u.scheme)) == 0);
  }
  char* key = mv::url_request_key("GET", &u);
  mv::counted_free(key);
  mv::ErrorInfo err;
  mv::error_clear(&err);
  (void)mv::url_check_authority(u.host, u.userinfo, &err);
}

// scheme://origin followed by the target names the same destination.
void check_round_trip(const ParsedUrl& u) {
  char origin[1024];
  if (!mv::url_origin_string(&u, origin, sizeof origin)) return;
  size_t olen = std::strlen(origin), tlen = std::strlen(u.target);
  char* text = static_cast<char*>(mv::counted_alloc(olen + tlen + 1));
  if (text == nullptr) return;
  std::memcpy(text, origin, olen);
  std::memcpy(text + olen, u.target, tlen + 1);
  ParsedUrl again;
  if (mv::url_parse(&again, text, text + olen + tlen) == mv::mv_ok) {
    MV_FUZZ_CHECK(mv::url_same_origin(&u, &again));
    MV_FUZZ_CHECK(std::strcmp(u.target, again.target) == 0);
    mv::url_free(&again);
  }
  mv::counted_free(text);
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
    if (!inject) {
      check_parsed(whole);
      check_round_trip(whole);
    }
    mv::url_free(&whole);
  } else {
    MV_FUZZ_CHECK(whole.scheme == nullptr && whole.host == nullptr && whole.target == nullptr);
  }

  ParsedUrl base;
  if (mv::url_parse(&base, start, base_end) == mv::mv_ok) {
    const char* ref = nl ? nl + 1 : end;
    ParsedUrl resolved;
    if (mv::url_resolve(&resolved, &base, ref, end) == mv::mv_ok) {
      if (!inject) check_parsed(resolved);
      (void)mv::url_same_origin(&base, &resolved);
      mv::url_free(&resolved);
    }
    mv::url_free(&base);
  }
  mv::url_free(nullptr);
  return 0;
}
