#include "engine/redirect.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/alloc.h"
#include "engine/records.h"
#include "http/content_decoder.h"
#include "http1/request_head.h"
#include "net/url.h"
#include "support/alloc_check.h"
#include "support/owners.h"

namespace mv {
namespace {

using test::UrlOwner;

// Pairs visited_init with visited_free, so the keys are released however the test body ends.
struct VisitedOwner {
  VisitedList list{};
  VisitedOwner() { visited_init(&list); }
  ~VisitedOwner() { visited_free(&list); }
};

std::string url_text(const ParsedUrl& u) {
  return std::string(u.scheme) + "://" + u.host + ":" + std::to_string(u.port) + u.target;
}

TEST(RedirectTest, OnlyFiveStatusesAreRedirects) {
  // The sweep also covers the neighbours 300, 304, 305 and 306, which must not count as redirects.
  for (int32_t status = 100; status < 600; ++status) {
    bool expected = status == 301 || status == 302 || status == 303 || status == 307 ||
                    status == 308;
    EXPECT_EQ(redirect_is_status(status), expected) << status;
  }
  RedirectPolicy policy{};
  redirect_policy_init(&policy);
  EXPECT_EQ(policy.max_redirects, 10u);
}

TEST(RedirectTest, MethodAndBodyRewritingForEveryStatus) {
  // 301 and 302 turn only POST into GET, in any letter case. 303 turns everything except HEAD into
  // GET, and HEAD still drops its body, hence {303, "HEAD", 1, 0, 1}. GET under 303 reports to_get
  // as 1 although the method stays the same. 307 and 308 change nothing. Other statuses are not
  // errors: they return mv_ok with follow 0.
  struct Row {
    int32_t status;
    const char* method;
    int32_t follow;
    int32_t to_get;
    int32_t drop_body;
  } rows[] = {
      {301, "GET", 1, 0, 0},    {301, "HEAD", 1, 0, 0},   {301, "POST", 1, 1, 1},
      {301, "post", 1, 1, 1},   {301, "PUT", 1, 0, 0},    {301, "DELETE", 1, 0, 0},
      {302, "GET", 1, 0, 0},    {302, "HEAD", 1, 0, 0},   {302, "POST", 1, 1, 1},
      {302, "Post", 1, 1, 1},   {302, "PUT", 1, 0, 0},    {302, "PATCH", 1, 0, 0},
      {303, "GET", 1, 1, 1},    {303, "HEAD", 1, 0, 1},   {303, "head", 1, 0, 1},
      {303, "POST", 1, 1, 1},   {303, "PUT", 1, 1, 1},    {303, "DELETE", 1, 1, 1},
      {307, "GET", 1, 0, 0},    {307, "HEAD", 1, 0, 0},   {307, "POST", 1, 0, 0},
      {307, "PUT", 1, 0, 0},    {308, "GET", 1, 0, 0},    {308, "POST", 1, 0, 0},
      {308, "PUT", 1, 0, 0},    {300, "POST", 0, 0, 0},   {304, "GET", 0, 0, 0},
      {305, "GET", 0, 0, 0},    {306, "GET", 0, 0, 0},    {200, "POST", 0, 0, 0},
  };
  UrlOwner a("http://h/a");
  UrlOwner b("http://h/b");
  RedirectPolicy policy;
  redirect_policy_init(&policy);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.method);
    RedirectDecision d;
    // Filled with nonzero bytes so that a field the call forgets to write fails the comparison
    // instead of passing as zero.
    std::memset(&d, 0xff, sizeof d);
    ErrorInfo err{};
    EXPECT_EQ(redirect_decide(&policy, row.status, row.method, &a.url, &b.url, 0, &d, &err), mv_ok);
    EXPECT_EQ(d.follow, row.follow);
    EXPECT_EQ(d.to_get, row.to_get);
    EXPECT_EQ(d.drop_body, row.drop_body);
    EXPECT_EQ(d.cross_origin, 0);
  }
}

TEST(RedirectTest, LimitStopsTheChain) {
  // `followed` counts redirects already taken, and the next one is refused once it reaches `max`:
  // {10, 9} passes and {10, 10} fails. {1, 7} shows that a count beyond the limit is refused too,
  // not just an equal one. The 5000000000 row does not fit in 32 bits, so both the comparison and
  // the number in the message must be 64-bit.
  struct Row {
    uint64_t max;
    uint64_t followed;
    ErrorCode expected;
    const char* message;
  } rows[] = {
      {10, 0, mv_ok, ""},
      {10, 9, mv_ok, ""},
      {10, 10, mv_too_many_redirects,
       "stopped after 10 redirects, and the server sent another; raise `redirects` if the chain "
       "is expected"},
      {1, 0, mv_ok, ""},
      {1, 1, mv_too_many_redirects,
       "stopped after 1 redirects, and the server sent another; raise `redirects` if the chain "
       "is expected"},
      {1, 7, mv_too_many_redirects,
       "stopped after 1 redirects, and the server sent another; raise `redirects` if the chain "
       "is expected"},
      {0, 0, mv_too_many_redirects,
       "stopped after 0 redirects, and the server sent another; raise `redirects` if the chain "
       "is expected"},
      {UINT64_C(5000000000), UINT64_C(5000000000), mv_too_many_redirects,
       "stopped after 5000000000 redirects, and the server sent another; raise `redirects` if the "
       "chain is expected"},
  };
  UrlOwner a("https://h/a");
  UrlOwner b("http://h/b");  // a downgrade too: the limit is checked first
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.max) + " after " + std::to_string(row.followed));
    RedirectPolicy policy{row.max};
    RedirectDecision d{};
    ErrorInfo err{};
    // Source and target are the same URL, yet rows under the limit succeed: redirect_decide does
    // not look for loops, which is the visited list's job.
    ErrorCode rc = redirect_decide(&policy, 302, "GET", &a.url, &a.url, row.followed, &d, &err);
    EXPECT_EQ(rc, row.expected);
    EXPECT_STREQ(err.message, row.message);
    if (rc != mv_ok) {
      EXPECT_EQ(err.phase, Phase::read);
      EXPECT_EQ(d.follow, 0);
      // The same call with an HTTPS to HTTP target must still report the limit, which fixes the
      // order of the two checks.
      EXPECT_EQ(redirect_decide(&policy, 302, "GET", &a.url, &b.url, row.followed, &d, &err),
                mv_too_many_redirects);
    }
  }
}

TEST(RedirectTest, SchemeDowngradeAndOrigins) {
  struct Row {
    const char* from;
    const char* to;
    ErrorCode expected;
    int32_t cross_origin;
  } rows[] = {
      {"http://h/a", "https://h/a", mv_ok, 1},
      {"https://h/a", "http://h/a", mv_redirect_error, 0},
      {"https://h/a", "http://other/a", mv_redirect_error, 0},
      {"https://h/a", "https://h/b?x", mv_ok, 0},
      {"https://h/a", "https://h:443/b", mv_ok, 0},
      {"https://h/a", "https://h:8443/b", mv_ok, 1},
      {"http://h/a", "http://other/a", mv_ok, 1},
      {"http://h:80/a", "http://H/b", mv_ok, 0},
  };
  RedirectPolicy policy;
  redirect_policy_init(&policy);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
    UrlOwner from(row.from);
    UrlOwner to(row.to);
    RedirectDecision d{};
    ErrorInfo err{};
    EXPECT_EQ(redirect_decide(&policy, 307, "GET", &from.url, &to.url, 0, &d, &err), row.expected);
    if (row.expected == mv_ok) {
      EXPECT_EQ(d.follow, 1);
      EXPECT_EQ(d.cross_origin, row.cross_origin);
    } else {
      EXPECT_EQ(d.follow, 0);
      EXPECT_STREQ(err.message, "refusing HTTPS to HTTP redirect");
      EXPECT_EQ(err.phase, Phase::read);
    }
  }
}

// Each call nulls one required argument. The error record is null as well, so a refusal must also
// work with nowhere to write its message.
TEST(RedirectTest, DecideRefusesNullArguments) {
  UrlOwner a("http://h/");
  RedirectPolicy policy;
  redirect_policy_init(&policy);
  RedirectDecision d{};
  EXPECT_EQ(redirect_decide(nullptr, 302, "GET", &a.url, &a.url, 0, &d, nullptr),
            mv_http_parse_error);
  EXPECT_EQ(redirect_decide(&policy, 302, nullptr, &a.url, &a.url, 0, &d, nullptr),
            mv_http_parse_error);
  EXPECT_EQ(redirect_decide(&policy, 302, "GET", nullptr, &a.url, 0, &d, nullptr),
            mv_http_parse_error);
  EXPECT_EQ(redirect_decide(&policy, 302, "GET", &a.url, nullptr, 0, &d, nullptr),
            mv_http_parse_error);
  EXPECT_EQ(redirect_decide(&policy, 302, "GET", &a.url, &a.url, 0, nullptr, nullptr),
            mv_http_parse_error);
}

TEST(VisitedListTest, KeysAreMethodOriginAndTarget) {
  VisitedOwner v;
  UrlOwner a("http://h/a");
  UrlOwner a_port("http://h:80/a");
  UrlOwner a_query("http://h/a?");
  UrlOwner b("https://h/a");
  EXPECT_EQ(visited_add(&v.list, "GET", &a.url), mv_ok);
  EXPECT_EQ(v.list.capacity, 8u);
  EXPECT_EQ(visited_add(&v.list, "GET", &a.url), mv_redirect_error);
  EXPECT_EQ(visited_add(&v.list, "GET", &a_port.url), mv_redirect_error) << "same origin text";
  EXPECT_EQ(visited_add(&v.list, "POST", &a.url), mv_ok);
  EXPECT_EQ(visited_add(&v.list, "GET", &a_query.url), mv_ok);
  EXPECT_EQ(visited_add(&v.list, "GET", &b.url), mv_ok);
  EXPECT_EQ(v.list.count, 4u);
  EXPECT_STREQ(v.list.keys[0], "GET http://h/a");
  // Host ::1 on port 8080 and host ::1:8080 on port 80 are two places, not a loop.
  UrlOwner v6_port("http://[::1]:8080/a");
  UrlOwner v6_host("http://[::1:8080]/a");
  EXPECT_EQ(visited_add(&v.list, "GET", &v6_port.url), mv_ok);
  EXPECT_EQ(visited_add(&v.list, "GET", &v6_host.url), mv_ok);
  EXPECT_STREQ(v.list.keys[4], "GET http://[::1]:8080/a");
  EXPECT_EQ(visited_add(nullptr, "GET", &a.url), mv_http_parse_error);
  EXPECT_EQ(visited_add(&v.list, nullptr, &a.url), mv_http_parse_error);
  EXPECT_EQ(visited_add(&v.list, "GET", nullptr), mv_http_parse_error);
  visited_free(nullptr);
}

TEST(VisitedListTest, GrowsByDoublingAndSurvivesAllocationFailure) {
  // The URLs are parsed before the failure runs and freed after them, so the injected failures
  // strike the list code and not the parser.
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back("http://h/p" + std::to_string(i));
  std::vector<ParsedUrl> urls(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(url_parse(&urls[i], texts[i].data(), texts[i].data() + texts[i].size()), mv_ok);
  }
  test::for_each_allocation_failure([&] {
    VisitedList v;
    visited_init(&v);
    std::vector<uint64_t> capacities;
    for (auto& u : urls) {
      ErrorCode rc = visited_add(&v, "GET", &u);
      // An add may fail only for lack of memory, since the twenty URLs are distinct. Breaking out
      // still reaches visited_free, which must cope with a partly filled list.
      if (rc != mv_ok) {
        EXPECT_EQ(rc, mv_memory_error);
        break;
      }
      capacities.push_back(v.capacity);
    }
    // Growth can be judged only when all twenty adds succeeded. Index 8 is the ninth add, the
    // first that does not fit in 8 slots, so capacity becomes 16; index 16 is the seventeenth and
    // takes it to 32.
    if (capacities.size() == urls.size()) {
      EXPECT_EQ(capacities[0], 8u);
      EXPECT_EQ(capacities[8], 16u);
      EXPECT_EQ(capacities[16], 32u);
      // Building the key allocates, so a failure may land here too.
      ErrorCode again = visited_add(&v, "GET", &urls[13]);
      EXPECT_TRUE(again == mv_redirect_error || again == mv_memory_error) << again;
      // Whichever way the repeated add failed, it must not have changed the count.
      EXPECT_EQ(v.count, urls.size());
    }
    visited_free(&v);
    EXPECT_EQ(v.keys, nullptr);
    EXPECT_EQ(v.count, 0u);
  });
  for (auto& u : urls) url_free(&u);
}

// A request in flight: the loop's state and the visited list with the first hop in it.
struct Flight {
  ParsedUrl url{};
  VisitedList visited{};
  RedirectHop hop{};
  Flight(const std::string& first, const char* method, uint64_t body_length, int32_t streamed) {
    EXPECT_EQ(url_parse(&url, first.data(), first.data() + first.size()), mv_ok);
    visited_init(&visited);
    hop.method = method;
    // The hop points at this object's own url, and following a redirect rewrites that url in
    // place. A copied Flight would still point at the original, so use it as a local and do not
    // copy it.
    hop.url = &url;
    hop.body_length = body_length;
    hop.streamed = streamed;
    // Records the starting request; without it a redirect straight back to the start would not be
    // seen as a loop. A null method is recorded as GET, just as the hop treats it.
    EXPECT_EQ(visited_add(&visited, method != nullptr ? method : "GET", &url), mv_ok);
  }
  ~Flight() {
    visited_free(&visited);
    url_free(&url);
  }
  // Passes no decision record; tests that need to read one call redirect_follow directly.
  ErrorCode follow(int32_t status, const char* location, ErrorInfo* err,
                   uint64_t max_redirects = 10) {
    return redirect_follow(&hop, status, location, max_redirects, &visited, nullptr, err);
  }
};

TEST(RedirectFollowTest, MethodBodyAndContentFlags) {
  struct Row {
    const char* name;
    const char* method;
    uint64_t body_length;
    int32_t streamed;
    int32_t status;
    ErrorCode expected;
    const char* method_after;
    uint64_t body_after;
    int32_t drop_content;
    int32_t rewindable;      // the streamed source can start over
    int32_t streamed_after;  // the next hop still sends it
  } rows[] = {
      {"POST 302 becomes GET without body", "POST", 5, 0, 302, mv_ok, "GET", 0, 1, 0, 0},
      {"POST 301 becomes GET without body", "POST", 5, 0, 301, mv_ok, "GET", 0, 1, 0, 0},
      {"PUT 302 keeps method and body", "PUT", 5, 0, 302, mv_ok, "PUT", 5, 0, 0, 0},
      {"POST 307 keeps method and body", "POST", 5, 0, 307, mv_ok, "POST", 5, 0, 0, 0},
      {"POST 308 keeps method and body", "POST", 5, 0, 308, mv_ok, "POST", 5, 0, 0, 0},
      {"HEAD 303 stays HEAD", "HEAD", 0, 0, 303, mv_ok, "HEAD", 0, 1, 0, 0},
      {"GET 303 stays GET", "GET", 0, 0, 303, mv_ok, "GET", 0, 1, 0, 0},
      {"null method is GET", nullptr, 0, 0, 302, mv_ok, "GET", 0, 0, 0, 0},
      {"streamed POST 303 becomes GET", "POST", 0, 1, 303, mv_ok, "GET", 0, 1, 0, 0},
      {"streamed POST 302 becomes GET", "POST", 0, 1, 302, mv_ok, "GET", 0, 1, 0, 0},
      {"streamed POST 307 cannot replay", "POST", 0, 1, 307, mv_body_not_replayable, "POST", 0, 0, 0, 0},
      {"streamed PUT 308 cannot replay", "PUT", 0, 1, 308, mv_body_not_replayable, "PUT", 0, 0, 0, 0},
      {"streamed PUT 302 cannot replay", "PUT", 0, 1, 302, mv_body_not_replayable, "PUT", 0, 0, 0, 0},
      {"rewindable POST 307 sends it again", "POST", 0, 1, 307, mv_ok, "POST", 0, 0, 1, 1},
      {"rewindable PUT 308 sends it again", "PUT", 0, 1, 308, mv_ok, "PUT", 0, 0, 1, 1},
      {"rewindable PUT 302 sends it again", "PUT", 0, 1, 302, mv_ok, "PUT", 0, 0, 1, 1},
      {"rewindable POST 303 drops it", "POST", 0, 1, 303, mv_ok, "GET", 0, 1, 1, 0},
      {"rewindable POST 302 drops it", "POST", 0, 1, 302, mv_ok, "GET", 0, 1, 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Flight f("http://h/start", row.method, row.body_length, row.streamed);
    f.hop.rewindable = row.rewindable;
    ErrorInfo err{};
    RedirectDecision d{};
    ErrorCode rc = redirect_follow(&f.hop, row.status, "/next", 10, &f.visited, &d, &err);
    EXPECT_EQ(rc, row.expected) << err.message;
    EXPECT_STREQ(f.hop.method != nullptr ? f.hop.method : "GET", row.method_after);
    EXPECT_EQ(f.hop.drop_content_headers, row.drop_content);
    if (rc == mv_ok) {
      EXPECT_EQ(d.follow, 1);
      EXPECT_EQ(f.hop.body_length, row.body_after);
      EXPECT_EQ(f.hop.streamed, row.streamed_after)
          << "only a source that can start over is sent again";
      EXPECT_EQ(f.hop.followed, 1u);
      EXPECT_EQ(url_text(f.url), "http://h:80/next");
      EXPECT_EQ(f.visited.count, 2u);
    } else {
      EXPECT_EQ(err.phase, Phase::none);
      EXPECT_EQ(std::string(err.message),
                "a " + std::to_string(row.status) +
                    " redirect would resend a streamed request body, which cannot be replayed");
      EXPECT_EQ(f.hop.followed, 0u);
      EXPECT_EQ(url_text(f.url), "http://h:80/start") << "the URL is left alone";
    }
  }
}

TEST(RedirectFollowTest, LoopsAreDetectedByRequestKey) {
  // The hop number in the message is that of the redirect being tried, one more than those already
  // followed. Going straight back to the start is therefore hop 1, and A to B to A is hop 2.
  const char* const loop1 = "redirect loop: hop 1 returns to a URL this request already visited";
  const char* const loop2 = "redirect loop: hop 2 returns to a URL this request already visited";
  {
    SCOPED_TRACE("A to B to A");
    Flight f("http://a.example/x", "GET", 0, 0);
    ErrorInfo err{};
    EXPECT_EQ(f.follow(302, "http://b.example/y", &err), mv_ok);
    EXPECT_EQ(f.follow(302, "http://a.example/x", &err), mv_redirect_error);
    EXPECT_STREQ(err.message, loop2);
    EXPECT_EQ(err.phase, Phase::none);
  }
  {
    SCOPED_TRACE("straight back to the first request");
    Flight f("http://a.example/x", "GET", 0, 0);
    ErrorInfo err{};
    EXPECT_EQ(f.follow(307, "/x", &err), mv_redirect_error);
    EXPECT_STREQ(err.message, loop1);
  }
  {
    SCOPED_TRACE("POST A 303 to A continues as GET A");
    Flight f("http://a.example/x", "POST", 3, 0);
    ErrorInfo err{};
    // The key uses the method after rewriting. The list holds POST for this URL, and the 303 adds
    // GET for it, which is new. The next redirect to /x is GET again and so repeats a key.
    EXPECT_EQ(f.follow(303, "http://a.example/x", &err), mv_ok) << err.message;
    EXPECT_STREQ(f.hop.method, "GET");
    EXPECT_EQ(f.follow(302, "/x", &err), mv_redirect_error);
    EXPECT_STREQ(err.message, loop2);
  }
}

TEST(RedirectFollowTest, LimitOfOneFollowsOnce) {
  Flight f("http://h/0", "GET", 0, 0);
  ErrorInfo err{};
  EXPECT_EQ(f.follow(302, "/1", &err, 1), mv_ok);
  EXPECT_EQ(f.hop.followed, 1u);
  EXPECT_EQ(f.follow(302, "/2", &err, 1), mv_too_many_redirects);
  EXPECT_STREQ(err.message,
               "stopped after 1 redirects, and the server sent another; raise `redirects` if the "
               "chain is expected");
  EXPECT_EQ(err.phase, Phase::read);
  // The refused redirect to /2 leaves the URL at the last one followed.
  EXPECT_EQ(url_text(f.url), "http://h:80/1");
}

TEST(RedirectFollowTest, DefaultLimitFollowsTenAndRefusesTheEleventh) {
  Flight f("http://h/0", "GET", 0, 0);
  ErrorInfo err{};
  for (int i = 1; i <= 10; ++i) {
    // Each path is new, so the loop check cannot end the chain before the limit does.
    std::string location = "/" + std::to_string(i);
    ASSERT_EQ(f.follow(301, location.c_str(), &err), mv_ok) << i;
  }
  EXPECT_EQ(f.follow(301, "/11", &err), mv_too_many_redirects);
  EXPECT_EQ(f.hop.followed, 10u);
}

TEST(RedirectFollowTest, LocationResolution) {
  // Relative locations keep the base's scheme, host and port. "c?d=1" replaces the last path
  // segment, "../up" also climbs one level, and "?only" keeps the path but swaps the query.
  // "//other.example/x" keeps only the scheme, so the port becomes the default 443 and not the
  // base's 8443.
  struct Row {
    const char* base;
    const char* location;
    const char* expected;
  } rows[] = {
      {"https://h:8443/a/b?q", "/next", "https://h:8443/next"},
      {"https://h:8443/a/b?q", "c?d=1", "https://h:8443/a/c?d=1"},
      {"https://h:8443/a/b?q", "../up", "https://h:8443/up"},
      {"https://h:8443/a/b?q", "?only", "https://h:8443/a/b?only"},
      {"https://h:8443/a/b?q", "//other.example/x", "https://other.example:443/x"},
      {"http://h/a", "https://secure.example:9443/p", "https://secure.example:9443/p"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.base) + " + " + row.location);
    Flight f(row.base, "GET", 0, 0);
    ErrorInfo err{};
    EXPECT_EQ(f.follow(302, row.location, &err), mv_ok) << err.message;
    EXPECT_EQ(url_text(f.url), row.expected);
  }
}

TEST(RedirectFollowTest, UnusableLocationsAndAuthorities) {
  // Credentials in a Location return the same code as an unusable URL but have their own message,
  // which names the host. A null Location is treated as unusable, not as a bad argument.
  struct Row {
    const char* location;
    ErrorCode expected;
    const char* message_start;
  } rows[] = {
      {"http://[zz/", mv_url_error, "redirect Location is not a usable URL"},
      {"ftp://h/file", mv_url_error, "redirect Location is not a usable URL"},
      {"http:///nohost", mv_url_error, "redirect Location is not a usable URL"},
      {nullptr, mv_url_error, "redirect Location is not a usable URL"},
      {"http://u:p@other.example/", mv_url_error, "the URL for other.example carries credentials"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.location != nullptr ? row.location : "(null)");
    Flight f("http://h/a", "GET", 0, 0);
    ErrorInfo err{};
    EXPECT_EQ(f.follow(302, row.location, &err), row.expected);
    EXPECT_EQ(err.phase, Phase::none);
    // rfind with position 0 is a starts-with test, so wording after the fixed start is not
    // compared.
    EXPECT_EQ(std::string(err.message).rfind(row.message_start, 0), 0u) << err.message;
  }
  // A target past 65535 bytes is an unusable URL, not a memory failure.
  Flight f("http://h/a", "GET", 0, 0);
  std::string huge = "/" + std::string(70000, 'x');
  ErrorInfo err{};
  EXPECT_EQ(f.follow(302, huge.c_str(), &err), mv_url_error);
  EXPECT_STREQ(err.message, "redirect Location is not a usable URL");
}

TEST(RedirectFollowTest, DowngradeIsRefused) {
  // Host and path are the same on both sides, so the scheme alone must cause the refusal.
  Flight f("https://h/a", "GET", 0, 0);
  ErrorInfo err{};
  EXPECT_EQ(f.follow(301, "http://h/a", &err), mv_redirect_error);
  EXPECT_STREQ(err.message, "refusing HTTPS to HTTP redirect");
  EXPECT_EQ(err.phase, Phase::read);
  EXPECT_EQ(f.hop.followed, 0u);
}

TEST(RedirectFollowTest, StatusThatIsNoRedirectLeavesTheHopAlone) {
  Flight f("http://h/a", "POST", 4, 0);
  ErrorInfo err{};
  RedirectDecision d{};
  // A status that is not followed still returns mv_ok, so a caller has to read d.follow to tell
  // "nothing to do" from "send the next request".
  EXPECT_EQ(redirect_follow(&f.hop, 300, "/b", 10, &f.visited, &d, &err), mv_ok);
  EXPECT_EQ(d.follow, 0);
  EXPECT_STREQ(f.hop.method, "POST");
  EXPECT_EQ(f.hop.body_length, 4u);
  EXPECT_EQ(url_text(f.url), "http://h:80/a");
  EXPECT_EQ(redirect_follow(nullptr, 302, "/b", 10, &f.visited, &d, &err), mv_http_parse_error);
}

// The caller's secret fields as the next hops' heads carry them, and the Host they carry (the
// caller's own is "virtual.test").
std::vector<std::string> secret_fields_sent(const RedirectHop& hop, const ParsedUrl& url,
                                            std::string* host = nullptr) {
  static const char* names[] = {"Authorization", "Cookie",    "Proxy-Authorization",
                                "x-api-key",     "X-Session", "X-Plain", "Host"};
  static const char* values[] = {"Bearer t", "c=1", "Basic x", "k", "s", "p", "virtual.test"};
  static const char* extra[] = {"x-session", nullptr};
  static const SecretNames secrets{extra, nullptr};
  Request req{};
  req.header_names = names;
  req.header_values = values;
  req.header_count = 7;
  RequestOptions opts;
  request_options_init(&opts);
  opts.secret_names = &secrets;
  RequestHeadHop head_hop{};
  head_hop.method = hop.method;
  head_hop.body_length = hop.body_length;
  head_hop.drop_secret_headers = hop.drop_secret_headers;
  head_hop.drop_content_headers = hop.drop_content_headers;
  head_hop.drop_host_header = hop.drop_host_header;
  RequestHead head;
  std::vector<std::string> sent;
  const RequestHeadCaller head_caller = request_head_caller_of(&opts, &req);
  EXPECT_EQ(request_head_build(&head, &head_hop, &url, nullptr, &head_caller, nullptr), mv_ok);
  for (const char* name : names) {
    if (std::strcmp(name, "Host") != 0 && header_list_has(&head.headers, name)) {
      sent.emplace_back(name);
    }
  }
  if (host != nullptr) {
    const char* value = request_head_authority(&head);
    *host = value != nullptr ? value : "";
  }
  request_head_free(&head);
  return sent;
}

TEST(RedirectFollowTest, SecretFieldsAndHostStayBehindOnceTheOriginChanges) {
  const std::vector<std::string> all = {"Authorization", "Cookie",    "Proxy-Authorization",
                                        "x-api-key",     "X-Session", "X-Plain"};
  const std::vector<std::string> plain = {"X-Plain"};
  // The caller's Host follows the same rule.
  struct Step {
    const char* location;
    std::vector<std::string> sent;
    const char* host;
  };
  struct Row {
    const char* name;
    const char* start;
    std::vector<Step> steps;
  } rows[] = {
      {"same origin keeps them",
       "http://h/a",
       {{"/b", all, "virtual.test"}, {"http://h:80/c", all, "virtual.test"}}},
      {"another host", "http://h/a", {{"http://other/b", plain, "other"}}},
      {"another port", "http://h/a", {{"http://h:8080/b", plain, "h:8080"}}},
      {"another scheme", "http://h/a", {{"https://h/b", plain, "h"}}},
      {"coming back does not restore them",
       "http://h/a",
       {{"http://other/b", plain, "other"}, {"http://h/c", plain, "h"}, {"/d", plain, "h"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Flight f(row.start, "GET", 0, 0);
    for (const auto& step : row.steps) {
      SCOPED_TRACE(step.location);
      ErrorInfo err{};
      ASSERT_EQ(f.follow(302, step.location, &err), mv_ok) << err.message;
      std::string host;
      EXPECT_EQ(secret_fields_sent(f.hop, f.url, &host), step.sent);
      EXPECT_EQ(host, step.host);
    }
  }
}

TEST(RedirectFollowTest, PostTurnedGetSendsNoContentFieldsOrFraming) {
  Flight f("http://h/form", "POST", 9, 0);
  ErrorInfo err{};
  ASSERT_EQ(f.follow(302, "/done", &err), mv_ok);
  const char* names[] = {"Content-Type", "X-Plain"};
  const char* values[] = {"application/x-www-form-urlencoded", "p"};
  Request req{};
  req.header_names = names;
  req.header_values = values;
  req.header_count = 2;
  RequestHeadHop head_hop{};
  head_hop.method = f.hop.method;
  head_hop.body_length = f.hop.body_length;
  head_hop.drop_content_headers = f.hop.drop_content_headers;
  RequestHead head;
  const RequestHeadCaller head_caller = request_head_caller_of(nullptr, &req);
  ASSERT_EQ(request_head_build(&head, &head_hop, &f.url, nullptr, &head_caller, nullptr), mv_ok);
  ByteBuffer buf{};
  ASSERT_EQ(request_head_serialize(&head, &buf, nullptr), mv_ok);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data), buf.length),
            "GET /done HTTP/1.1\r\nX-Plain: p\r\nHost: h\r\nUser-Agent: morvel\r\n"
            "Accept: */*\r\nAccept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: close\r\n\r\n");
  buffer_free(&buf);
  request_head_free(&head);
}

TEST(RedirectFollowTest, SurvivesEveryAllocationFailure) {
  const char* first = "http://h/a";
  test::for_each_allocation_failure([&] {
    // The URL is zeroed and the list initialised before anything can fail, so the two frees at the
    // end are valid whichever step stopped the chain.
    ParsedUrl url{};
    VisitedList visited;
    visited_init(&visited);
    RedirectHop hop{};
    hop.method = "POST";
    hop.url = &url;
    hop.body_length = 3;
    ErrorInfo err{};
    ErrorCode rc = url_parse(&url, first, first + std::strlen(first));
    if (rc == mv_ok) rc = visited_add(&visited, "POST", &url);
    // The 303 turns POST into GET and resolves to /b/c?d; the 308 then keeps GET and moves to
    // another origin, which sets the secret flag. The list ends with three keys: the POST for /a
    // and one GET for each target.
    if (rc == mv_ok) rc = redirect_follow(&hop, 303, "../b/c?d", 10, &visited, nullptr, &err);
    if (rc == mv_ok) rc = redirect_follow(&hop, 308, "https://o.example/e", 10, &visited, nullptr,
                                          &err);
    if (rc == mv_ok) {
      EXPECT_EQ(url_text(url), "https://o.example:443/e");
      EXPECT_EQ(hop.followed, 2u);
      EXPECT_EQ(visited.count, 3u);
      EXPECT_EQ(hop.drop_secret_headers, 1);
    } else {
      // Running out of memory while resolving a Location must come back as mv_memory_error, not as
      // an unusable URL or a loop.
      EXPECT_EQ(rc, mv_memory_error);
    }
    visited_free(&visited);
    url_free(&url);
  });
}

}  // namespace
}  // namespace mv
