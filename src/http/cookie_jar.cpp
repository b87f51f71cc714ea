#include "http/cookie_jar.h"

#include <cstring>

#include "core/alloc.h"
#include "core/ascii.h"
#include "http/public_suffix.h"

namespace mv {

namespace {

// The latest expiry kept: 9999-12-31T23:59:59Z, so that sums with it never overflow.
constexpr int64_t kLatestExpiry = INT64_C(253402300799);
constexpr int64_t kEarliestExpiry = INT64_MIN / 2;

// A piece of the Set-Cookie text.
struct Span {
  const char* at;
  uint64_t len;
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

Span trim(Span s) {
  while (s.len > 0 && is_space(s.at[0])) {
    ++s.at;
    --s.len;
  }
  while (s.len > 0 && is_space(s.at[s.len - 1])) --s.len;
  return s;
}

bool span_is(Span s, const char* word) {
  return ascii_casecmp_n(s.at, s.len, word, std::strlen(word)) == 0;
}

// The name prefixes match in any case, so that "__SECURE-" cannot slip past their rules.
bool span_starts(Span s, const char* prefix) {
  uint64_t n = std::strlen(prefix);
  return s.len >= n && ascii_casecmp_n(s.at, n, prefix, n) == 0;
}

// Control bytes end the cookie: they could split a header or a line of a saved file. HTAB may
// separate attributes (has_control_but_tab), but inside a name, a value or a path it would
// split the file's fields, so there it is refused, as curl refuses it.
bool has_control(Span s) {
  for (uint64_t i = 0; i < s.len; ++i) {
    auto c = static_cast<unsigned char>(s.at[i]);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool has_control_but_tab(Span s) {
  for (uint64_t i = 0; i < s.len; ++i) {
    auto c = static_cast<unsigned char>(s.at[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

bool is_ip_host(const char* host) {
  if (std::strchr(host, ':') != nullptr) return true;  // an IPv6 literal
  bool digits = false;
  for (const char* p = host; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      digits = true;
    } else if (*p != '.') {
      return false;
    }
  }
  return digits;
}

// RFC 6265 section 5.1.3.
bool domain_match(const char* host, const char* domain) {
  if (std::strcmp(host, domain) == 0) return true;
  uint64_t h = std::strlen(host);
  uint64_t d = std::strlen(domain);
  return d > 0 && h > d && std::memcmp(host + h - d, domain, d) == 0 && host[h - d - 1] == '.' &&
         !is_ip_host(host);
}

// The path of a target: up to the query.
Span target_path(const char* target) {
  const char* t = target != nullptr ? target : "/";
  const char* q = std::strchr(t, '?');
  Span s = {t, q != nullptr ? static_cast<uint64_t>(q - t) : std::strlen(t)};
  if (s.len == 0) s = {"/", 1};
  return s;
}

// RFC 6265 section 5.1.4.
Span default_path(const char* target) {
  Span p = target_path(target);
  if (p.at[0] != '/') return {"/", 1};
  uint64_t last = 0;
  for (uint64_t i = 0; i < p.len; ++i) {
    if (p.at[i] == '/') last = i;
  }
  return last == 0 ? Span{"/", 1} : Span{p.at, last};
}

bool path_match(Span request_path, const char* cookie_path) {
  uint64_t n = std::strlen(cookie_path);
  if (n > request_path.len || std::memcmp(request_path.at, cookie_path, n) != 0) return false;
  return n == request_path.len || cookie_path[n - 1] == '/' || request_path.at[n] == '/';
}

bool expired(const Cookie& c, int64_t now) { return c.persistent && c.expires <= now; }

// Values are session secrets: wiped before their memory goes back.
void cookie_free(Cookie* c) {
  if (c->value != nullptr) memory_wipe(c->value, std::strlen(c->value));
  counted_free(c->name);
  std::memset(c, 0, sizeof *c);
}

// The four texts in one block; false when it cannot be allocated.
bool cookie_texts(Cookie* c, Span name, Span value, Span domain, Span path) {
  uint64_t total = name.len + value.len + domain.len + path.len + 4;
  char* block = static_cast<char*>(counted_alloc(total));
  if (block == nullptr) return false;
  char* p = block;
  char** slots[4] = {&c->name, &c->value, &c->domain, &c->path};
  Span parts[4] = {name, value, domain, path};
  for (int i = 0; i < 4; ++i) {
    if (parts[i].len > 0) std::memcpy(p, parts[i].at, parts[i].len);
    p[parts[i].len] = '\0';
    *slots[i] = p;
    p += parts[i].len + 1;
  }
  // Domains compare in lower case.
  for (char* d = c->domain; *d != '\0'; ++d) {
    if (*d >= 'A' && *d <= 'Z') *d = static_cast<char>(*d - 'A' + 'a');
  }
  return true;
}

void remove_at(CookieJar* jar, uint64_t i) {
  cookie_free(&jar->cookies[i]);
  std::memmove(&jar->cookies[i], &jar->cookies[i + 1], (jar->count - i - 1) * sizeof(Cookie));
  --jar->count;
  ++jar->changes;
}

int64_t find_same(const CookieJar* jar, const Cookie& c) {
  for (uint64_t i = 0; i < jar->count; ++i) {
    const Cookie& o = jar->cookies[i];
    if (std::strcmp(o.name, c.name) == 0 && std::strcmp(o.domain, c.domain) == 0 &&
        std::strcmp(o.path, c.path) == 0) {
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}

// The least recently used cookie, of the domain when domain is not null; -1 when there is none.
int64_t least_used(const CookieJar* jar, const char* domain) {
  int64_t best = -1;
  for (uint64_t i = 0; i < jar->count; ++i) {
    const Cookie& c = jar->cookies[i];
    if (domain != nullptr && std::strcmp(c.domain, domain) != 0) continue;
    if (best < 0 || c.last_used < jar->cookies[best].last_used) best = static_cast<int64_t>(i);
  }
  return best;
}

uint64_t count_of_domain(const CookieJar* jar, const char* domain) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < jar->count; ++i) {
    if (std::strcmp(jar->cookies[i].domain, domain) == 0) ++n;
  }
  return n;
}

// Takes ownership of *c (the jar's on success; freed here when it only deletes). RFC 6265 section
// 5.3 steps 11 and 12: a replaced cookie keeps its creation time; an expired one only deletes.
ErrorCode store_cookie(CookieJar* jar, Cookie* c, int64_t now, CookieVerdict* out_verdict) {
  int64_t same = find_same(jar, *c);
  if (expired(*c, now)) {
    if (same >= 0) remove_at(jar, static_cast<uint64_t>(same));
    cookie_free(c);
    *out_verdict = CookieVerdict::deleted;
    return mv_ok;
  }
  c->last_used = ++jar->use_counter;
  if (same >= 0) {
    Cookie& old = jar->cookies[same];
    c->created = old.created;
    c->order = old.order;
    cookie_free(&old);
    old = *c;
    ++jar->changes;
    *out_verdict = CookieVerdict::stored;
    return mv_ok;
  }
  if (jar->count == jar->capacity) {
    uint64_t want = jar->capacity == 0 ? 16 : jar->capacity * 2;
    auto* grown = static_cast<Cookie*>(counted_realloc(jar->cookies, want * sizeof(Cookie)));
    if (grown == nullptr) {
      cookie_free(c);
      return mv_memory_error;
    }
    jar->cookies = grown;
    jar->capacity = want;
  }
  c->order = ++jar->next_order;
  jar->cookies[jar->count++] = *c;
  ++jar->changes;
  // Section 6.1's limits: expired cookies go first, then the least recently used of the domain,
  // then of the whole jar. The new cookie was used last, so it is never the one evicted.
  const char* domain = jar->cookies[jar->count - 1].domain;
  if (count_of_domain(jar, domain) > kCookiesPerDomain || jar->count > kCookiesTotal) {
    cookie_jar_purge(jar, now);
  }
  domain = jar->cookies[jar->count - 1].domain;
  if (count_of_domain(jar, domain) > kCookiesPerDomain) {
    remove_at(jar, static_cast<uint64_t>(least_used(jar, domain)));
  }
  if (jar->count > kCookiesTotal) remove_at(jar, static_cast<uint64_t>(least_used(jar, nullptr)));
  *out_verdict = CookieVerdict::stored;
  return mv_ok;
}

// The attributes of one Set-Cookie value, as read (section 5.2).
struct Attributes {
  Span domain;
  Span path;
  int64_t expires;
  int32_t have_expires;
  int64_t max_age;  // seconds from now; <= 0 expires at once
  int32_t have_max_age;
  int32_t have_domain;
  int32_t have_path;
  int32_t secure;
  int32_t http_only;
};

// Section 5.2.2: a leading "-" or digit, then digits only; anything else is ignored.
bool parse_max_age(Span v, int64_t* out) {
  if (v.len == 0) return false;
  bool negative = v.at[0] == '-';
  uint64_t i = negative ? 1 : 0;
  if (i == v.len) return false;
  int64_t n = 0;
  for (; i < v.len; ++i) {
    if (v.at[i] < '0' || v.at[i] > '9') return false;
    // Saturates: anything past the latest expiry means the same.
    if (n < kLatestExpiry) n = n * 10 + (v.at[i] - '0');
  }
  *out = negative ? -1 : n;
  return true;
}

void read_attribute(Span attr, Attributes* a) {
  const char* eq = static_cast<const char*>(std::memchr(attr.at, '=', attr.len));
  Span name = trim({attr.at, eq != nullptr ? static_cast<uint64_t>(eq - attr.at) : attr.len});
  Span value = eq != nullptr ? trim({eq + 1, attr.len - (eq + 1 - attr.at)}) : Span{"", 0};
  if (value.len > kCookieAttributeMaxBytes) return;
  if (span_is(name, "Expires")) {
    int64_t t = 0;
    if (cookie_date_parse(value.at, value.len, &t)) {
      a->expires = t;
      a->have_expires = 1;
    }
  } else if (span_is(name, "Max-Age")) {
    int64_t delta = 0;
    if (parse_max_age(value, &delta)) {
      a->max_age = delta;
      a->have_max_age = 1;
    }
  } else if (span_is(name, "Domain")) {
    // Section 5.2.3: an empty value is ignored, a leading dot dropped.
    if (value.len > 0 && value.at[0] == '.') value = {value.at + 1, value.len - 1};
    if (value.len == 0) return;
    a->domain = value;
    a->have_domain = 1;
  } else if (span_is(name, "Path")) {
    // Section 5.2.4: a path that does not begin with "/" means the default path.
    if (value.len > 0 && value.at[0] == '/') {
      a->path = value;
      a->have_path = 1;
    } else {
      a->have_path = 0;
    }
  } else if (span_is(name, "Secure")) {
    a->secure = 1;
  } else if (span_is(name, "HttpOnly")) {
    a->http_only = 1;
  }
}

// A secure cookie of that name that the new insecure one would shadow (the revision's section
// 5.7 step 16): its domain and the new one's match either way and its path matches the new path.
bool shadows_secure(const CookieJar* jar, Span name, const char* domain, Span path_span) {
  for (uint64_t i = 0; i < jar->count; ++i) {
    const Cookie& o = jar->cookies[i];
    if (!o.secure || std::strlen(o.name) != name.len ||
        std::memcmp(o.name, name.at, name.len) != 0) {
      continue;
    }
    if (!domain_match(domain, o.domain) && !domain_match(o.domain, domain)) continue;
    if (path_match(path_span, o.path)) return true;
  }
  return false;
}

}  // namespace

void cookie_jar_init(CookieJar* jar) { std::memset(jar, 0, sizeof *jar); }

void cookie_jar_free(CookieJar* jar) {
  if (jar == nullptr) return;
  for (uint64_t i = 0; i < jar->count; ++i) cookie_free(&jar->cookies[i]);
  counted_free(jar->cookies);
  std::memset(jar, 0, sizeof *jar);
}

void cookie_jar_purge(CookieJar* jar, int64_t now) {
  for (uint64_t i = jar->count; i > 0; --i) {
    if (expired(jar->cookies[i - 1], now)) remove_at(jar, i - 1);
  }
}

ErrorCode cookie_jar_set(CookieJar* jar, const ParsedUrl* url, const char* set_cookie,
                         int64_t now, CookieVerdict* out_verdict) {
  *out_verdict = CookieVerdict::malformed;
  if (set_cookie == nullptr || url == nullptr || url->host == nullptr) return mv_ok;
  uint64_t total = std::strlen(set_cookie);
  const char* semi = static_cast<const char*>(std::memchr(set_cookie, ';', total));
  Span pair = {set_cookie, semi != nullptr ? static_cast<uint64_t>(semi - set_cookie) : total};
  const char* eq = static_cast<const char*>(std::memchr(pair.at, '=', pair.len));
  if (eq == nullptr) return mv_ok;
  Span name = trim({pair.at, static_cast<uint64_t>(eq - pair.at)});
  Span value = trim({eq + 1, pair.len - (eq + 1 - pair.at)});
  if (name.len == 0 || has_control(name) || has_control(value)) return mv_ok;
  if (name.len + value.len > kCookieMaxBytes) {
    *out_verdict = CookieVerdict::too_large;
    return mv_ok;
  }
  // A control byte anywhere (in an attribute too) makes the whole line suspect.
  if (has_control_but_tab({set_cookie, total})) return mv_ok;

  Attributes a;
  std::memset(&a, 0, sizeof a);
  const char* p = semi;
  while (p != nullptr) {
    const char* start = p + 1;
    const char* next = std::strchr(start, ';');
    read_attribute({start, next != nullptr ? static_cast<uint64_t>(next - start)
                                           : std::strlen(start)},
                   &a);
    p = next;
  }

  // Section 5.3 steps 5 and 6: the Domain attribute, against the public suffixes and the host.
  const char* host = url->host;
  char lowered[256];
  Span domain = {host, std::strlen(host)};
  bool host_only = true;
  if (a.have_domain) {
    uint64_t dlen = a.domain.len;
    if (dlen >= sizeof lowered) {
      *out_verdict = CookieVerdict::foreign_domain;
      return mv_ok;
    }
    for (uint64_t i = 0; i < dlen; ++i) {
      char ch = a.domain.at[i];
      lowered[i] = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    // One trailing dot, as the URL's host has none.
    if (dlen > 0 && lowered[dlen - 1] == '.') --dlen;
    lowered[dlen] = '\0';
    if (public_suffix_is(lowered, dlen)) {
      // A public suffix is acceptable only as the host itself, and then the cookie is the host's.
      if (std::strcmp(lowered, host) != 0) {
        *out_verdict = CookieVerdict::public_suffix;
        return mv_ok;
      }
    } else if (!domain_match(host, lowered)) {
      *out_verdict = CookieVerdict::foreign_domain;
      return mv_ok;
    } else {
      domain = {lowered, dlen};
      // An address has no subdomains: the only Domain it matches is itself.
      host_only = is_ip_host(host);
    }
  }
  Span path = a.have_path ? a.path : default_path(url->target);
  if (has_control(path)) return mv_ok;

  // The revision's rules for secure origins and name prefixes.
  bool https = url->is_https != 0;
  if (a.secure && !https) {
    *out_verdict = CookieVerdict::insecure;
    return mv_ok;
  }
  bool secure_prefix = span_starts(name, "__Secure-");
  bool host_prefix = span_starts(name, "__Host-");
  if ((secure_prefix || host_prefix) && !https) {
    *out_verdict = CookieVerdict::insecure;
    return mv_ok;
  }
  if ((secure_prefix && !a.secure) ||
      (host_prefix && (!a.secure || a.have_domain || !a.have_path || path.len != 1))) {
    *out_verdict = CookieVerdict::bad_prefix;
    return mv_ok;
  }

  Cookie c;
  std::memset(&c, 0, sizeof c);
  if (!cookie_texts(&c, name, value, domain, path)) return mv_memory_error;
  if (!a.secure && !https && shadows_secure(jar, name, c.domain, path)) {
    cookie_free(&c);
    *out_verdict = CookieVerdict::insecure;
    return mv_ok;
  }
  c.host_only = host_only ? 1 : 0;
  c.secure = a.secure;
  c.http_only = a.http_only;
  c.created = now;
  // Section 5.3 step 3: Max-Age wins over Expires.
  if (a.have_max_age) {
    c.persistent = 1;
    c.expires = a.max_age <= 0 ? kEarliestExpiry
                : a.max_age >= kLatestExpiry - now ? kLatestExpiry
                                                   : now + a.max_age;
  } else if (a.have_expires) {
    c.persistent = 1;
    c.expires = a.expires;
  }
  return store_cookie(jar, &c, now, out_verdict);
}

ErrorCode cookie_jar_store_response(CookieJar* jar, const ParsedUrl* url,
                                    const HeaderList* headers, int64_t now) {
  for (uint64_t i = 0;; ++i) {
    const char* value = header_list_get_nth(headers, "Set-Cookie", i);
    if (value == nullptr) return mv_ok;
    CookieVerdict verdict;
    ErrorCode rc = cookie_jar_set(jar, url, value, now, &verdict);
    if (rc != mv_ok) return rc;
  }
}

ErrorCode cookie_jar_put(CookieJar* jar, const Cookie* cookie, int64_t now) {
  Cookie c = *cookie;
  Span parts[4] = {{cookie->name, std::strlen(cookie->name)},
                   {cookie->value, std::strlen(cookie->value)},
                   {cookie->domain, std::strlen(cookie->domain)},
                   {cookie->path, std::strlen(cookie->path)}};
  if (!cookie_texts(&c, parts[0], parts[1], parts[2], parts[3])) return mv_memory_error;
  CookieVerdict verdict;
  return store_cookie(jar, &c, now, &verdict);
}

bool cookie_jar_header(CookieJar* jar, const ParsedUrl* url, int64_t now, ByteBuffer* out,
                       uint64_t* out_count) {
  *out_count = 0;
  if (jar == nullptr || url == nullptr || url->host == nullptr) return true;
  cookie_jar_purge(jar, now);
  Span path = target_path(url->target);
  // Picks the matching cookies in send order one at a time: a jar holds few per host, and this
  // needs no list of its own.
  uint64_t last_path_len = UINT64_MAX;
  uint64_t last_order = 0;
  for (;;) {
    int64_t pick = -1;
    uint64_t pick_len = 0;
    for (uint64_t i = 0; i < jar->count; ++i) {
      const Cookie& c = jar->cookies[i];
      bool host_ok = c.host_only ? std::strcmp(url->host, c.domain) == 0
                                 : domain_match(url->host, c.domain);
      if (!host_ok || (c.secure && !url->is_https) || !path_match(path, c.path)) continue;
      uint64_t len = std::strlen(c.path);
      // After the last one sent: a shorter path, or the same path created later.
      bool after = len < last_path_len || (len == last_path_len && c.order > last_order);
      if (!after) continue;
      bool better = pick < 0 || len > pick_len ||
                    (len == pick_len && c.order < jar->cookies[pick].order);
      if (better) {
        pick = static_cast<int64_t>(i);
        pick_len = len;
      }
    }
    if (pick < 0) return true;
    Cookie& c = jar->cookies[pick];
    bool ok = (*out_count == 0 || buffer_append_str(out, "; ")) &&
              buffer_append_str(out, c.name) && buffer_append_byte(out, '=') &&
              buffer_append_str(out, c.value);
    if (!ok) return false;
    c.last_used = ++jar->use_counter;
    ++*out_count;
    last_path_len = pick_len;
    last_order = c.order;
  }
}

// ---- the cookie-date of section 5.1.1 ----

namespace {

bool is_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) ||
         (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

// 1 to max_digits digits at the start of t, then anything not a digit.
bool leading_digits(Span t, uint64_t min_digits, uint64_t max_digits, int64_t* out,
                    uint64_t* out_used) {
  uint64_t n = 0;
  int64_t v = 0;
  while (n < t.len && t.at[n] >= '0' && t.at[n] <= '9') {
    if (n == max_digits) return false;
    v = v * 10 + (t.at[n] - '0');
    ++n;
  }
  if (n < min_digits) return false;
  *out = v;
  *out_used = n;
  return true;
}

bool parse_time(Span t, int64_t* h, int64_t* m, int64_t* s) {
  int64_t* parts[3] = {h, m, s};
  uint64_t used = 0;
  for (int i = 0; i < 3; ++i) {
    Span rest = {t.at + used, t.len - used};
    uint64_t n = 0;
    if (!leading_digits(rest, 1, 2, parts[i], &n)) return false;
    used += n;
    if (i < 2) {
      if (used >= t.len || t.at[used] != ':') return false;
      ++used;
    }
  }
  return true;
}

// A month-token: the month's first three letters, in any case, and anything after them.
bool month_of(Span token, int64_t* out) {
  static const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.len < 3) return false;
  for (int k = 0; k < 12; ++k) {
    if (ascii_casecmp_n(token.at, 3, kMonths[k], 3) == 0) {
      *out = k + 1;
      return true;
    }
  }
  return false;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

bool cookie_date_parse(const char* text, uint64_t len, int64_t* out) {
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  int64_t hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  uint64_t i = 0;
  while (i < len) {
    while (i < len && is_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    uint64_t start = i;
    while (i < len && !is_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    Span token = {text + start, i - start};
    if (token.len == 0) continue;
    int64_t v = 0;
    uint64_t used = 0;
    if (!found_time && parse_time(token, &hour, &minute, &second)) {
      found_time = true;
    } else if (!found_day && leading_digits(token, 1, 2, &v, &used)) {
      found_day = true;
      day = v;
    } else if (!found_month && month_of(token, &month)) {
      found_month = true;
    } else if (!found_year && leading_digits(token, 2, 4, &v, &used)) {
      found_year = true;
      year = v;
    }
  }
  if (!found_time || !found_day || !found_month || !found_year) return false;
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return false;
  int64_t t = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  *out = t > kLatestExpiry ? kLatestExpiry : t;
  return true;
}

}  // namespace mv
