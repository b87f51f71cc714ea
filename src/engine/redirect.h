// The redirect policy: which responses are followed, how the method and body change, which
// fields stay behind, and the limits that stop downgrades, loops and endless chains.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "net/url.h"

namespace mv {

constexpr uint64_t kRedirectPolicyDefaultMax = 10;

struct RedirectPolicy {
  uint64_t max_redirects;
};

// The consequences of one redirect response; every flag is 0 unless set.
struct RedirectDecision {
  int32_t follow;        // the redirect is to be followed
  int32_t to_get;        // the next hop uses "GET"
  int32_t drop_body;     // the next hop carries no body, and content fields stay behind
  int32_t cross_origin;  // the new URL has another origin than the current one
};

// The request keys ("METHOD origin target") of every hop sent so far, all owned.
struct VisitedList {
  char** keys;
  uint64_t count;
  uint64_t capacity;
};

// The request state that following a redirect rewrites; the perform loop owns it.
struct RedirectHop {
  const char* method;      // current method, borrowed; becomes the literal "GET" on to_get
  ParsedUrl* url;          // the current URL; replaced in place by the new one
  uint64_t body_length;    // the raw body still carried; 0 once dropped
  int32_t streamed;        // a BodySource supplies the body; cleared when a redirect drops it
  int32_t rewindable;      // that source can start over, so a 307 or 308 may send it again
  uint64_t followed;       // redirects followed so far
  int32_t drop_secret_headers;   // set once for every later hop, never cleared
  int32_t drop_content_headers;  // set once for every later hop, never cleared
  int32_t drop_host_header;      // set once for every later hop, never cleared
};

// A policy holding the default of 10.
void redirect_policy_init(RedirectPolicy* policy);

// True for 301, 302, 303, 307 and 308 only.
bool redirect_is_status(int32_t status);

// Decides a response of status to method on current that points at next, after followed
// redirects. 0 (follow 0 for a status that is no redirect); mv_too_many_redirects when followed
// has reached max_redirects; mv_redirect_error for an https to http downgrade (both phase "read",
// with a message); mv_http_parse_error for a null argument (err may be null).
ErrorCode redirect_decide(const RedirectPolicy* policy, int32_t status, const char* method,
                          const ParsedUrl* current, const ParsedUrl* next, uint64_t followed,
                          RedirectDecision* out, ErrorInfo* err);

// An empty list with no storage.
void visited_init(VisitedList* list);
// Frees every key and the array, leaving an empty list; null is accepted.
void visited_free(VisitedList* list);
// Adds the request key of method and url. 0; mv_redirect_error when the key is already listed;
// mv_memory_error; mv_http_parse_error for a null argument. Records no message.
ErrorCode visited_add(VisitedList* list, const char* method, const ParsedUrl* url);

// Resolves a Location value against base into out (zeroed on failure). 0; mv_memory_error "out of
// memory"; mv_url_error "redirect Location is not a usable URL" for anything else, a null
// location included (phase "none").
ErrorCode redirect_resolve_location(ParsedUrl* out, const ParsedUrl* base, const char* location,
                                    ErrorInfo* err);

// Follows a redirect response of status with the given Location: resolves it, decides under
// max_redirects, rewrites the method and body, refuses to resend a streamed body that cannot start over, moves the new URL
// into hop->url, counts the redirect, checks the new authority and the visited list, and sets the
// hop's secret and content flags. out (may be null) receives the decision. 0 when followed (or,
// with out->follow 0, when status is no redirect and hop is unchanged); otherwise the failure's
// code with its message, and the request ends: mv_url_error, mv_too_many_redirects,
// mv_redirect_error (downgrade, or "redirect loop: hop %lu returns to a URL this request already
// visited"), mv_body_not_replayable, mv_memory_error.
ErrorCode redirect_follow(RedirectHop* hop, int32_t status, const char* location,
                          uint64_t max_redirects, VisitedList* visited, RedirectDecision* out,
                          ErrorInfo* err);

}  // namespace mv
