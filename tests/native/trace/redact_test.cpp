#include "trace/redact.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "support/alloc_check.h"

namespace mv {
namespace {

using RedactFn = bool (*)(const SecretNames*, const char*, uint64_t, ByteBuffer*);

struct Outcome {
  bool ok;
  std::string text;
};

// Runs one redaction into a fresh buffer with the given limit (0: none) and frees it again.
Outcome run(RedactFn fn, const SecretNames* names, const std::string& in, uint64_t limit = 0) {
  ByteBuffer buf{};
  Outcome result{false, ""};
  if (!buffer_init(&buf, 0, limit)) return result;
  result.ok = fn(names, in.data(), in.size(), &buf);
  if (buf.length != 0) result.text.assign(reinterpret_cast<const char*>(buf.data), buf.length);
  buffer_free(&buf);
  return result;
}

const char* const kExtraHeaders[] = {"X-Custom-Secret", nullptr};
const char* const kExtraParams[] = {"code", nullptr};
const SecretNames kExtras{kExtraHeaders, kExtraParams};

struct NameCase {
  const char* name;
  bool with_extras;
  bool secret;
};

TEST(IsSecretHeader, WholeNameCaseInsensitive) {
  const NameCase cases[] = {
      {"Authorization", false, true},
      {"COOKIE", false, true},
      {"x-api-key", false, true},
      {"Proxy-Authorization", false, true},
      {"set-cookie", false, true},
      {"X-Auth-Token", false, true},
      {"Api-Key", false, true},
      {"Private-Token", false, true},
      {"X-Goog-Api-Key", false, true},
      {"X-Amz-Security-Token", false, true},
      {"x-access-token", false, true},
      {"X-Amz-Signature", false, false},
      {"X-Csrf-Token", false, false},
      {"X-Api-Keys", false, false},
      {"authorization2", false, false},
      {"authorizatio", false, false},
      {"content-type", false, false},
      {"x-custom-secret", false, false},
      {"x-custom-secret", true, true},
      {"X-CUSTOM-SECRET", true, true},
      {"x-custom-secrets", true, false},
      {"cookie", true, true},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.with_extras ? " with extras" : ""));
    const SecretNames* names = c.with_extras ? &kExtras : nullptr;
    EXPECT_EQ(is_secret_header(names, c.name, std::strlen(c.name)), c.secret);
  }
}

TEST(IsSecretHeader, NullOrEmptyNameIsNotSecret) {
  SecretNames zeroed{};
  EXPECT_FALSE(is_secret_header(nullptr, nullptr, 0));
  EXPECT_FALSE(is_secret_header(&kExtras, nullptr, 5));
  EXPECT_FALSE(is_secret_header(&zeroed, "cookie", 0));
  EXPECT_TRUE(is_secret_header(&zeroed, "cookie", 6));
  // Only the given length counts, not a terminator further on.
  EXPECT_TRUE(is_secret_header(nullptr, "cookies", 6));
}

TEST(IsSecretParam, EveryBuiltInName) {
  const char* const builtins[] = {
      "access_token", "api_key", "apikey",  "signature",     "sig",         "client_secret",
      "password",     "passwd",  "pwd",     "secret",        "token",       "refresh_token",
      "id_token",     "private_key", "auth_token", "session_token",
      "api-key",      "access-token", "private_token", "key", "client_assertion",
      "subscription-key", "x-amz-signature", "x-amz-credential", "x-amz-security-token",
      "x-goog-signature", "x-goog-credential",
  };
  for (const char* name : builtins) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_secret_param(nullptr, name, std::strlen(name)));
    std::string upper(name);
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(is_secret_param(nullptr, upper.data(), upper.size()));
  }
}

TEST(IsSecretParam, MatchingAndPercentDecoding) {
  const NameCase cases[] = {
      {"my_token", false, false},
      {"tokens", false, false},
      {"passwords", false, false},
      {"pass word", false, false},
      {"pass%77ord", false, true},   // decodes to password
      {"pass%7word", false, false},  // invalid escape copied unchanged
      {"%70assword", false, true},
      {"%50ASSWORD", false, true},
      {"passwor%64", false, true},   // escape ending exactly at the end
      {"password%", false, false},   // a "%" without two bytes after it stays
      {"passwor%6", false, false},
      {"to%6Ben", false, true},
      {"pass%2Bword", false, false},
      {"pass+word", false, false},
      {"%25password", false, false},  // decodes once, to %password
      {"code", false, false},
      {"code", true, true},
      {"CO%64E", true, true},
      {"codes", true, false},
      {"token", true, true},
      {"token[]", false, true},
      {"user[password]", false, true},
      {"a[b][secret]", false, true},
      {"user[password", false, true},
      {"user[name]", false, false},
      {"tokens[]", false, false},
      {"[]", false, false},
      {"user[]password", false, false},
      {"to%6Ben[]", false, true},
      {"user%5Bpassword%5D", false, true},
      {"x[code]", true, true},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.with_extras ? " with extras" : ""));
    const SecretNames* names = c.with_extras ? &kExtras : nullptr;
    EXPECT_EQ(is_secret_param(names, c.name, std::strlen(c.name)), c.secret);
  }
}

TEST(IsSecretParam, NullOrEmptyNameIsNotSecret) {
  EXPECT_FALSE(is_secret_param(nullptr, nullptr, 0));
  EXPECT_FALSE(is_secret_param(&kExtras, nullptr, 4));
  EXPECT_FALSE(is_secret_param(&kExtras, "code", 0));
}

// The decoded name is held in 128 bytes; the limit is on the decoded length, and a name that
// matched as written is secret whatever its length.
TEST(IsSecretParam, DecodedNameLimit) {
  const std::string a128(128, 'a');
  const std::string a129(129, 'a');
  const std::string long_with_percent = std::string(150, 'b') + "%zz";
  const char* const extra[] = {a128.c_str(), a129.c_str(), long_with_percent.c_str(), "aaaaaaaaaa",
                               nullptr};
  const SecretNames names{nullptr, extra};

  struct Case {
    const char* label;
    std::string name;
    bool secret;
  };
  std::string ten_escapes;
  for (int i = 0; i < 10; ++i) ten_escapes += "%61";
  std::string escapes_past_128;
  for (int i = 0; i < 43; ++i) escapes_past_128 += "%61";
  const Case cases[] = {
      {"decodes to exactly 128 bytes", "%61" + std::string(127, 'a'), true},
      {"decodes to 129 bytes", "%61" + std::string(128, 'a'), false},
      {"over 128 bytes written, matched before decoding", long_with_percent, true},
      {"escapes only", ten_escapes, true},
      {"129 input bytes decoding to 43", escapes_past_128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_secret_param(&names, c.name.data(), c.name.size()), c.secret);
  }
}

struct RedactCase {
  const char* in;
  bool with_extras;
  const char* out;
};

const RedactCase kFormCases[] = {
    {"", false, ""},
    {"a=1&password=hunter2;b", false, "a=1&password=<redacted>;b"},
    {"Token=abc", false, "Token=<redacted>"},
    {"sig", false, "sig"},
    {"=x&token", false, "=x&token"},
    {"&;&", false, "&;&"},
    {"password=", false, "password=<redacted>"},
    {"password=a=b&pwd=c", false, "password=<redacted>&pwd=<redacted>"},
    {"pass%77ord=x", false, "pass%77ord=<redacted>"},
    {"pass%7word=x", false, "pass%7word=x"},
    {"my_token=1&tokens=2", false, "my_token=1&tokens=2"},
    {"token =1& token=2", false, "token =1& token=2"},
    {"a=token&b=secret", false, "a=token&b=secret"},
    {"code=1234&state=x", false, "code=1234&state=x"},
    {"code=1234&state=x", true, "code=<redacted>&state=x"},
    {";;token=1;;", false, ";;token=<redacted>;;"},
    {"user[password]=p&user[name]=n&token[]=t", false,
     "user[password]=<redacted>&user[name]=n&token[]=<redacted>"},
    {"client_secret=s&client_id=i", false, "client_secret=<redacted>&client_id=i"},
    // Only a fragment's names are cut at "/" and "?".
    {"a/token=1", false, "a/token=1"},
};

TEST(RedactForm, Table) {
  for (const RedactCase& c : kFormCases) {
    SCOPED_TRACE(std::string("form: ") + c.in);
    const SecretNames* names = c.with_extras ? &kExtras : nullptr;
    Outcome got = run(redact_form, names, c.in);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, c.out);
    Outcome pairs = run(redact_pairs, names, c.in);
    EXPECT_TRUE(pairs.ok);
    EXPECT_EQ(pairs.text, c.out);
  }
}

const RedactCase kUrlCases[] = {
    {"", false, ""},
    {"https://user:pw@example.com:8443/p?q=1&access_token=abc#frag", false,
     "https://example.com:8443/p?q=1&access_token=<redacted>#frag"},
    {"mailto:x?password=hunter2", false, "mailto:x?password=<redacted>"},
    {"/relative?secret=s3", false, "/relative?secret=<redacted>"},
    {"http://a@b@host/x", false, "http://host/x"},
    {"x://host?token=abc#token=def", false, "x://host?token=<redacted>#token=<redacted>"},
    // Userinfo goes whatever comes before "//", and from a text without one that starts with an
    // authority, as a proxy may be written.
    {"my_scheme://user:pw@host/?token=1", false, "my_scheme://host/?token=<redacted>"},
    {"user:pw@host/p?token=1", false, "host/p?token=<redacted>"},
    {"user:pw@127.0.0.1:3128", false, "127.0.0.1:3128"},
    // Only a "//" that comes first or after a ":" ends a scheme; elsewhere it is the password's.
    {"user:pa//ss@proxy:3128", false, "proxy:3128"},
    {"u//p@host", false, "host"},
    {"127.0.0.1:3128", false, "127.0.0.1:3128"},
    {"//user:pw@host/p", false, "//host/p"},
    {"1http://u@h/", false, "1http://h/"},
    {"a:b://u@h/", false, "a:b://h/"},
    {"ht\ttp://u:p@h/", false, "ht\ttp://h/"},
    // Leading spaces and control bytes are stripped by URL readers, so they hide nothing.
    {" http://user:pw@host/", false, " http://host/"},
    {"\t\n http://user:pw@host/", false, "\t\n http://host/"},
    {"  user:pw@host:3128", false, "  host:3128"},
    {" /p@x?token=1", false, " /p@x?token=<redacted>"},
    // A "?" or "#" in the password: no plain host:port precedes it, or no "/" precedes the "@".
    {"http://user:a#pw@host/", false, "http://host/"},
    {"http://user:a?pw@host/p?q=1", false, "http://host/p?q=1"},
    {"http://user:12#pw@host/", false, "http://host/"},
    {"http://user#pw@host/", false, "http://host/"},
    {"http://user:a#b/c@host/", false, "http://host/"},
    // After a dropped "#" all may be fragment: the value runs on past the second "#".
    {"http://u:a#b?c@host/?token=1#x", false, "http://host/?token=<redacted>"},
    {"user:a#pw@host:3128", false, "host:3128"},
    {"user:a#b//c@host", false, "host"},
    // ... and a "/" after the "?" or "#" is the password's too, as is an "=" before them.
    {"https://alice:12#a/b@host/p", false, "https://host/p"},
    {"https://:12?a/b@host", false, "https://host"},
    {"http://a=b:12#pw@host/", false, "http://host/"},
    {"http://[::1]:8080/p?e=a@b", false, "http://[::1]:8080/p?e=a@b"},
    {"http://[::1:8080/p?e=a@b", false, "http://b"},
    {"http://h:80x/p?e=a@b", false, "http://b"},
    {"http://caf\xc3\xa9.example/p#a@b", false, "http://caf\xc3\xa9.example/p#a@b"},
    {"svn+ssh://u@h/", false, "svn+ssh://h/"},
    {"HTTPS://u:p@h", false, "HTTPS://h"},
    {"http://u:p@", false, "http://"},
    {"a://", false, "a://"},
    {"a://@h", false, "a://h"},
    {"a:/", false, "a:/"},
    {"http://u@h/p", false, "http://h/p"},
    {"http://host/p", false, "http://host/p"},
    {"http://h/p?", false, "http://h/p?"},
    {"http://h/p?#token=1", false, "http://h/p?#token=<redacted>"},
    {"http://h/?a=1;password=x&b", false, "http://h/?a=1;password=<redacted>&b"},
    {"http://h/?code=1", true, "http://h/?code=<redacted>"},
    {"http://h/a?token=1?token=2", false, "http://h/a?token=<redacted>"},
    // Fragment pairs: the implicit-flow token and a client-side route's own query.
    {"http://h/p#frag?token=1", false, "http://h/p#frag?token=<redacted>"},
    {"/p#?secret=1", false, "/p#?secret=<redacted>"},
    {"https://app/cb#access_token=abc&token_type=bearer&state=s", false,
     "https://app/cb#access_token=<redacted>&token_type=bearer&state=s"},
    {"https://app/#/callback?access_token=abc/def&x=1", false,
     "https://app/#/callback?access_token=<redacted>&x=1"},
    {"https://app/#section-2", false, "https://app/#section-2"},
    {"https://app/#a=1#token=2", false, "https://app/#a=1#token=<redacted>"},
    {"https://app/#code=1", true, "https://app/#code=<redacted>"},
    // Bracketed names and the presigned-URL fields.
    {"http://h/?token[]=a&token[]=b&user[password]=c&user[name]=d", false,
     "http://h/?token[]=<redacted>&token[]=<redacted>&user[password]=<redacted>&user[name]=d"},
    {"http://h/?token%5B%5D=a&u%5Bpassword%5D=b", false,
     "http://h/?token%5B%5D=<redacted>&u%5Bpassword%5D=<redacted>"},
    {"https://b.s3.example/k?X-Amz-Credential=AKIA%2F1&X-Amz-Signature=ff&X-Amz-Expires=60",
     false, "https://b.s3.example/k?X-Amz-Credential=<redacted>&X-Amz-Signature=<redacted>&"
     "X-Amz-Expires=60"},
    // A password holding "/" ends the authority early; the userinfo still goes up to the last "@"
    // before the query or fragment.
    {"https://user:pa/ss@host/p", false, "https://host/p"},
    {"https://user:pa/ss@host/p?token=x#f", false, "https://host/p?token=<redacted>#f"},
    {"https://user:pa/ss@host", false, "https://host"},
    {"https://u:a/b@c/d@host:81/p", false, "https://host:81/p"},
    // An "@" only in the query or fragment is not userinfo.
    {"https://host/p?email=a@b.c&token=x", false, "https://host/p?email=a@b.c&token=<redacted>"},
    {"https://host/p#a@b", false, "https://host/p#a@b"},
    // Past an "=" an "@" is a query value's.
    {"https://host?x=1@evil/p", false, "https://host?x=1@evil/p"},
    // Ambiguous: "host?x" may be a user name holding a "?", so it is not shown.
    {"https://host?x@evil/p", false, "https://evil/p"},
    // What a dropped userinfo with a "?" or "#" leaves may be the rest of that query or fragment,
    // so its secret pairs go as well.
    {"http://h?x@evil&token=abc&y=1", false, "http://evil&token=<redacted>&y=1"},
    {"http://h#x@evil/cb/access_token=abc?q=1&b=2", false,
     "http://evil/cb/access_token=<redacted>&b=2"},
    {"https://host?x/y@evil/p", false, "https://evil/p"},
    // ... and when the "@" sat inside a secret item, what follows it is the rest of that value.
    {"http://u:x#access_token=a@evil;b=2", false, "http://<redacted>;b=2"},
    {"u:x?y&token=a@b/c&d=1", false, "<redacted>&d=1"},
    {"https://app:8443#/users/bob@example.com", false, "https://example.com"},
    // What follows a dropped userinfo is read again, so a second redaction changes nothing.
    {"http://h?x@y/z@w", false, "http://w"},
    {"h?x=1&token=a/b&y@z", false, "h?x=1&token=<redacted>&y@z"},
    {"u:p@h/x//y", false, "h/x//y"},
    // ... even when what is left opens a reading of its own, with a "://" and another userinfo.
    {"u?p@&k=://user?pw@host/p", false, "&k=://host/p"},
    {"u?x@a=1://v?w@host/p", false, "a=1://host/p"},
    // Indistinguishable from a password holding "/": an "@" in the path also ends the userinfo.
    {"https://host/a@b", false, "https://b"},
    {"my_scheme://user:pa/ss@host/p", false, "my_scheme://host/p"},
};

TEST(RedactUrl, Table) {
  for (const RedactCase& c : kUrlCases) {
    SCOPED_TRACE(std::string("url: ") + c.in);
    Outcome got = run(redact_url, c.with_extras ? &kExtras : nullptr, c.in);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, c.out);
  }
}

TEST(RedactUrl, AppendsAfterExistingContent) {
  ByteBuffer buf{};
  ASSERT_TRUE(buffer_init(&buf, 0, 0));
  ASSERT_TRUE(buffer_append_str(&buf, "url="));
  const char* url = "http://u@h/?pwd=1";
  ASSERT_TRUE(redact_url(nullptr, url, std::strlen(url), &buf));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data), buf.length),
            "url=http://h/?pwd=<redacted>");
  buffer_free(&buf);
}

TEST(Redact, NullInputOrBuffer) {
  ByteBuffer buf{};
  ASSERT_TRUE(buffer_init(&buf, 0, 0));
  EXPECT_FALSE(redact_url(nullptr, nullptr, 0, &buf));
  EXPECT_FALSE(redact_url(nullptr, "http://h/", 9, nullptr));
  EXPECT_FALSE(redact_url(nullptr, "", 0, nullptr));
  EXPECT_FALSE(redact_form(nullptr, nullptr, 0, &buf));
  EXPECT_FALSE(redact_form(nullptr, "a=1", 3, nullptr));
  EXPECT_FALSE(redact_pairs(nullptr, nullptr, 0, &buf));
  EXPECT_TRUE(redact_url(nullptr, "", 0, &buf));
  EXPECT_TRUE(redact_form(nullptr, "", 0, &buf));
  EXPECT_EQ(buf.length, 0u);
  buffer_free(&buf);
}

// A buffer that cannot take the whole result makes the call fail; the caller then shows
// "<redacted>" instead of a partial text. One byte less than needed must fail at every case.
TEST(Redact, BufferLimitFailsTheCall) {
  struct Run {
    RedactFn fn;
    const RedactCase* cases;
    size_t count;
  };
  const Run runs[] = {
      {redact_url, kUrlCases, sizeof(kUrlCases) / sizeof(kUrlCases[0])},
      {redact_form, kFormCases, sizeof(kFormCases) / sizeof(kFormCases[0])},
  };
  for (const Run& r : runs) {
    for (size_t i = 0; i < r.count; ++i) {
      const RedactCase& c = r.cases[i];
      size_t need = std::strlen(c.out);
      if (need == 0) continue;
      SCOPED_TRACE(c.in);
      const SecretNames* names = c.with_extras ? &kExtras : nullptr;
      Outcome exact = run(r.fn, names, c.in, need);
      EXPECT_TRUE(exact.ok);
      EXPECT_EQ(exact.text, c.out);
      Outcome short_by_one = run(r.fn, names, c.in, need - 1);
      EXPECT_FALSE(short_by_one.ok);
    }
  }
}

TEST(Redact, AllocationFailures) {
  const RedactCase& url = kUrlCases[1];
  const RedactCase& form = kFormCases[1];
  // A long input makes the buffer grow several times.
  std::string long_form;
  std::string long_expected;
  for (int i = 0; i < 40; ++i) {
    long_form += "a=1&token=abcdefgh&";
    long_expected += "a=1&token=<redacted>&";
  }
  test::for_each_allocation_failure([&] {
    Outcome u = run(redact_url, nullptr, url.in);
    if (u.ok) {
      EXPECT_EQ(u.text, url.out);
    }
    Outcome f = run(redact_form, nullptr, form.in);
    if (f.ok) {
      EXPECT_EQ(f.text, form.out);
    }
    Outcome l = run(redact_form, nullptr, long_form);
    if (l.ok) {
      EXPECT_EQ(l.text, long_expected);
    }
  });
}

}  // namespace
}  // namespace mv
