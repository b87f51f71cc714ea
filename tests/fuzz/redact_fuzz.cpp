// redact_url and redact_form (and the secret-name tests under them): any bytes are rewritten or
// refused cleanly, into buffers with and without a size limit, and a redacted text is a fixed
// point (redacting it again changes nothing), so no secret survives a second look either.
//
// Input: a flags byte (bit 0: extra secret names; bit 1: limit the output buffer to the next
// byte's value; bit 2: inject an allocation failure after the next byte's count), the parameter
// byte, then, with bit 0, a line of comma-separated extra names; the rest is the text.
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "fuzz_support.h"
#include "trace/redact.h"

namespace {

using RedactFn = bool (*)(const mv::SecretNames*, const char*, uint64_t, mv::ByteBuffer*);

void run(RedactFn fn, const mv::SecretNames* names, const char* text, uint64_t len,
         uint64_t limit, bool inject) {
  mv::ByteBuffer out;
  if (!mv::buffer_init(&out, 0, limit)) return;
  bool ok = fn(names, text, len, &out);
  if (ok && limit == 0 && !inject) {
    mv::ByteBuffer again;
    if (mv::buffer_init(&again, 0, 0)) {
      const char* first = reinterpret_cast<const char*>(out.data);
      MV_FUZZ_CHECK(fn(names, first ? first : "", out.length, &again));
      MV_FUZZ_CHECK(again.length == out.length);
      MV_FUZZ_CHECK(out.length == 0 || std::memcmp(again.data, out.data, out.length) == 0);
      mv::buffer_free(&again);
    }
  }
  if (limit != 0) MV_FUZZ_CHECK(out.length <= limit);
  mv::buffer_free(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  uint8_t flags = in.byte();
  uint8_t param = in.byte();
  const char* start = reinterpret_cast<const char*>(in.rest());
  uint64_t len = in.rest_size();

  std::vector<std::string> extra;
  std::vector<const char*> extra_ptrs;
  mv::SecretNames names{nullptr, nullptr};
  if (flags & 1) {
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', len));
    const char* line_end = nl ? nl : start + len;
    const char* p = start;
    while (p <= line_end) {
      const char* comma = static_cast<const char*>(std::memchr(p, ',', line_end - p));
      const char* item_end = comma ? comma : line_end;
      extra.emplace_back(p, item_end);
      p = item_end + 1;
    }
    for (const auto& e : extra) extra_ptrs.push_back(e.c_str());
    extra_ptrs.push_back(nullptr);
    names.extra_headers = extra_ptrs.data();
    names.extra_params = extra_ptrs.data();
    uint64_t used = nl ? static_cast<uint64_t>(nl - start) + 1 : len;
    start += used;
    len -= used;
  }
  uint64_t limit = (flags & 2) ? param : 0;
  bool inject = (flags & 4) != 0;
  if (inject) mv::fuzz::maybe_inject_alloc_failure(param);

  const mv::SecretNames* np = (flags & 8) ? nullptr : &names;
  run(mv::redact_url, np, start, len, limit, inject);
  run(mv::redact_form, np, start, len, limit, inject);
  run(mv::redact_pairs, np, start, len, limit, inject);
  (void)mv::is_secret_header(np, start, len);
  (void)mv::is_secret_param(np, start, len);
  return 0;
}
