#include "http/public_suffix.h"

#include <cstring>

#if defined(MV_HAVE_PSL)
#include <libpsl.h>
#endif

namespace mv {

namespace {

// Suffixes of two or more labels, from the ICANN and private sections of the Public Suffix List
// (publicsuffix.org, checked January 2027): the country second levels and the hosting platforms
// that most cookie-setting sites sit under. The list is deliberately short: a name missing here
// can only make a cookie scoped too widely within that one registry, while every top-level
// domain is caught by the one-label rule. Kept sorted so that a reader can check it against the
// upstream file; the lookup does not depend on the order.
const char* const kMultiLabelSuffixes[] = {
    "ac.jp",          "ac.nz",          "ac.uk",           "ac.za",
    "appspot.com",    "azurewebsites.net", "blogspot.com", "cloudfront.net",
    "co.at",          "co.id",          "co.il",           "co.in",
    "co.jp",          "co.kr",          "co.nz",           "co.th",
    "co.uk",          "co.za",          "com.ar",          "com.au",
    "com.br",         "com.cn",         "com.co",          "com.hk",
    "com.mx",         "com.my",         "com.pl",          "com.sg",
    "com.tr",         "com.tw",         "com.ua",          "edu.au",
    "firebaseapp.com", "fly.dev",       "github.io",       "gitlab.io",
    "gov.au",         "gov.uk",         "herokuapp.com",   "ltd.uk",
    "me.uk",          "ne.jp",          "net.au",          "net.br",
    "net.cn",         "netlify.app",    "nhs.uk",          "or.jp",
    "org.au",         "org.br",         "org.cn",          "org.nz",
    "org.uk",         "pages.dev",      "plc.uk",          "r.appspot.com",
    "s3.amazonaws.com", "sch.uk",       "vercel.app",      "web.app",
    "workers.dev",
};

}  // namespace

#if defined(MV_HAVE_PSL)
// libpsl's whole list: the newer of the one built into it and the system's file, loaded once;
// null when it has neither, and the embedded list then answers.
const psl_ctx_t* full_list() {
  static const psl_ctx_t* list = psl_latest(nullptr);
  return list;
}
#endif

bool public_suffix_is(const char* domain, uint64_t len) {
  if (domain == nullptr || len == 0) return false;
#if defined(MV_HAVE_PSL)
  char text[256];
  if (full_list() != nullptr && len < sizeof text) {
    std::memcpy(text, domain, static_cast<size_t>(len));
    text[len] = '\0';
    return psl_is_public_suffix2(full_list(), text, PSL_TYPE_ANY) != 0;
  }
#endif
  if (std::memchr(domain, '.', len) == nullptr) return true;
  for (const char* suffix : kMultiLabelSuffixes) {
    if (std::strlen(suffix) == len && std::memcmp(suffix, domain, len) == 0) return true;
  }
  return false;
}

}  // namespace mv
