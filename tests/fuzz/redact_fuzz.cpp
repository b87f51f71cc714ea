// redact_url, redact_form and redact_pairs (and the secret-name tests under them).
//
// Two kinds of input. A raw input is any text: it is rewritten or refused cleanly, into buffers
// with and without a size limit, and a redacted text is a fixed point (redacting it again changes
// nothing). A planted input puts a known secret where the redaction rules promise to remove it,
// with fuzz bytes around it, and the secret must not survive, not even one byte of it: as a user
// or password (after a scheme, after leading blanks, or in a proxy written without a scheme,
// holding "#", "?", "/" or "@"), or as the value of a secret-named query, fragment or form item
// (bracketed, percent-escaped, in other letter cases, a client-side route's own query).
//
// Raw input: a flags byte (bit 0: extra secret names; bit 1: limit the output buffer to the next
// byte's value; bit 2: inject an allocation failure after the next byte's count; bit 3: no
// SecretNames record; bit 4 clear), the parameter byte, then, with bit 0, a line of
// comma-separated extra names; the rest is the text.
//
// Planted input: a flags byte with bit 4 set, then the kind (see Plant), the secret name's index,
// the separator's and the prefix's index, then up to four newline-separated fuzz parts.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "fuzz_support.h"
#include "trace/redact.h"

namespace {

using RedactFn = bool (*)(const mv::SecretNames*, const char*, uint64_t, mv::ByteBuffer*);

// Fuzz parts never hold this byte and no rule writes it, so any 'Q' in the output is part of the
// secret.
constexpr char kSecretByte = 'Q';
constexpr const char* kSecret = "QQQQQQQQ";

const char* const kExtraNames[] = {"code", nullptr};
const mv::SecretNames kPlantNames{kExtraNames, kExtraNames};

// Names whose values are redacted: built-in ones in other cases, escaped, bracketed as PHP and
// Rails forms nest them, and the caller's extra name.
const char* const kSecretNames[] = {
    "password",        "PassWord",        "token",          "token[]",
    "user[password]",  "a[b][secret]",    "client_secret",  "X-Amz-Signature",
    "x-amz-credential", "access_token",   "api_key",        "sig",
    "key",             "refresh_token",   "%74oken",        "pass%77ord",
    "user%5Bpassword%5D", "X-Goog-Signature", "code",       "id_token",
};

// What comes before a userinfo: schemes, none (a proxy "user:pw@host:3128"), leading blanks.
const char* const kUserinfoPrefixes[] = {
    "http://", "https://", "", "  ", " http://", "\t\nhttps://", "HTTPS://", "svn+ssh://", "//",
};

// What comes before a query or fragment item: a host, with or without scheme or userinfo.
const char* const kItemPrefixes[] = {
    "http://h", "https://u:p@h:8443/p", "", "h:3128", " http://h/", "/p", "x://h",
};

// Separators that open an item where none is open yet, and ones between items.
const char* const kOpeners[] = {"?", "#", "#/callback?", "?x=1&", "#a=1#"};
const char* const kBetween[] = {"&", ";"};

enum Plant : uint8_t { kInUser = 0, kInPassword = 1, kInItem = 2, kInForm = 3 };

template <typename T, size_t N>
const T& pick(const T (&table)[N], uint8_t index) {
  return table[index % N];
}

std::string part_without_secret_byte(const char*& p, const char* end) {
  const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  const char* part_end = nl ? nl : end;
  std::string s(p, part_end);
  for (char& c : s) {
    if (c == kSecretByte) c = 'q';
  }
  p = nl ? nl + 1 : end;
  return s;
}

std::string without(std::string s, const char* bytes) {
  std::string out;
  for (char c : s) {
    if (std::strchr(bytes, c) == nullptr || c == '\0') out += c;
  }
  return out;
}

bool has_any(const std::string& s, const char* bytes) {
  return s.find_first_of(bytes) != std::string::npos;
}

// Output of one redaction, or false when it failed (only allocation can fail here).
bool redact(RedactFn fn, const mv::SecretNames* names, const std::string& text, std::string* out) {
  mv::ByteBuffer buf;
  if (!mv::buffer_init(&buf, 0, 0)) return false;
  bool ok = fn(names, text.data(), text.size(), &buf);
  if (ok && buf.length != 0) out->assign(reinterpret_cast<const char*>(buf.data), buf.length);
  mv::buffer_free(&buf);
  return ok;
}

void check_no_secret(RedactFn fn, const std::string& text) {
  std::string out;
  MV_FUZZ_CHECK(redact(fn, &kPlantNames, text, &out));
  if (out.find(kSecretByte) != std::string::npos) {
    std::fprintf(stderr, "secret survives redaction:\n  in:  %s\n  out: %s\n", text.c_str(),
                 out.c_str());
    std::abort();
  }
  std::string again;
  MV_FUZZ_CHECK(redact(fn, &kPlantNames, out, &again));
  MV_FUZZ_CHECK(again == out);
}

// Whether text reads as host[:port] (an IPv6 literal in brackets too): bytes of an RFC 3986
// reg-name or non-ASCII, then optionally ":" and digits.
bool reads_as_host_port(const std::string& text) {
  size_t i = 0;
  if (!text.empty() && text[0] == '[') {
    i = text.find(']');
    if (i == std::string::npos) return false;
    ++i;
  } else {
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) ||
                               static_cast<unsigned char>(text[i]) >= 0x80 ||
                               (text[i] != '\0' && std::strchr("-._~!$&'()*+,;=%", text[i])))) {
      ++i;
    }
  }
  if (i == text.size()) return true;
  if (text[i] != ':') return false;
  for (++i; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// A userinfo after one of the prefixes, the secret in the user or the password, and the host
// (fuzz bytes) after the "@". Returns false where the rules leave the text as it is:
// - no scheme and a first byte "/" (not "//"): the text is a path;
// - no scheme and a "://" before any "?" or "#": what precedes it reads as a scheme, however odd;
// - a userinfo whose start, up to its first "/", "?" or "#", reads as host[:port], and then
//   either a "/" before any "?" or "#" ("https://host/p#a@b": the "@" is in a query or
//   fragment), or an "=" after the first "?" or "#" ("https://host?email=a@b": past the "=" the
//   "@" is a query value's).
bool plant_userinfo(bool in_user, uint8_t with_colon, uint8_t prefix_index,
                    const std::string parts[4], std::string* text) {
  const char* prefix = pick(kUserinfoPrefixes, prefix_index);
  bool schemeless = std::strstr(prefix, "//") == nullptr;
  std::string user = in_user ? parts[0] + kSecret + parts[1] : parts[0];
  std::string password = in_user ? parts[2] : parts[1] + kSecret + parts[2];
  std::string userinfo = (with_colon & 1) != 0 || !in_user ? user + ":" + password : user;
  *text = prefix + userinfo + "@" + parts[3];

  // The userinfo as the redactor meets it: after the "//", or, without a scheme, after the
  // leading blanks and control bytes that URL readers strip.
  size_t start = std::strlen(prefix);
  if (schemeless) {
    start = 0;
    while (start < text->size() && static_cast<unsigned char>((*text)[start]) <= 0x20) ++start;
    if (start < text->size() && (*text)[start] == '/' &&
        (start + 1 >= text->size() || (*text)[start + 1] != '/')) {
      return false;
    }
    size_t scheme_end = text->find("://");
    if (scheme_end != std::string::npos && scheme_end < text->find_first_of("?#")) return false;
    if (text->compare(start, 2, "//") == 0) start += 2;
  }
  size_t at = std::strlen(prefix) + userinfo.size();
  std::string seen = start < at ? text->substr(start, at - start) : std::string();
  size_t query = seen.find_first_of("?#");
  if (query == std::string::npos) return true;
  if (!reads_as_host_port(seen.substr(0, seen.find_first_of("/?#")))) return true;
  if (seen.find('=', query) != std::string::npos) return false;
  return seen.find('/') > query;
}

// A secret-named item in a query or fragment: fuzz bytes, a separator that opens or continues
// an item list, the name, "=", the value holding the secret, then more fuzz bytes.
std::string plant_item(uint8_t name_index, uint8_t sep_index, uint8_t prefix_index,
                       const std::string parts[4]) {
  std::string before = pick(kItemPrefixes, prefix_index) + parts[0];
  const char* sep = has_any(before, "?#") ? pick(kBetween, sep_index) : pick(kOpeners, sep_index);
  // The value runs to the next "&", ";" or "#".
  return before + sep + pick(kSecretNames, name_index) + "=" + without(parts[1], "&;#") + kSecret +
         without(parts[2], "&;#") + pick(kBetween, sep_index >> 4) + parts[3];
}

std::string plant_form(uint8_t name_index, uint8_t sep_index, const std::string parts[4]) {
  std::string before = parts[0].empty() ? "" : parts[0] + pick(kBetween, sep_index);
  return before + pick(kSecretNames, name_index) + "=" + without(parts[1], "&;") + kSecret +
         without(parts[2], "&;") + pick(kBetween, sep_index >> 4) + parts[3];
}

void run_planted(mv::fuzz::InputReader& in) {
  uint8_t kind = in.byte() % 4;
  uint8_t name_index = in.byte();
  uint8_t sep_index = in.byte();
  uint8_t prefix_index = in.byte();
  const char* p = reinterpret_cast<const char*>(in.rest());
  const char* end = p + in.rest_size();
  std::string parts[4];
  for (std::string& part : parts) part = part_without_secret_byte(p, end);

  std::string text;
  switch (kind) {
    case kInUser:
    case kInPassword:
      if (plant_userinfo(kind == kInUser, sep_index, prefix_index, parts, &text)) {
        check_no_secret(mv::redact_url, text);
      }
      break;
    case kInItem:
      check_no_secret(mv::redact_url, plant_item(name_index, sep_index, prefix_index, parts));
      break;
    default:
      text = plant_form(name_index, sep_index, parts);
      check_no_secret(mv::redact_form, text);
      check_no_secret(mv::redact_pairs, text);
      break;
  }
}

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

void run_raw(uint8_t flags, mv::fuzz::InputReader& in) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mv::fuzz::LiveBlocksCheck live;
  mv::fuzz::InputReader in(data, size);
  uint8_t flags = in.byte();
  if ((flags & 0x10) != 0) {
    run_planted(in);
  } else {
    run_raw(flags, in);
  }
  return 0;
}
