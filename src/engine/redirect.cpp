#include "engine/redirect.h"

#include <cinttypes>
#include <cstring>

#include "core/alloc.h"
#include "http/field_rules.h"

namespace mv {

namespace {

constexpr uint64_t kVisitedFirstSlots = 8;

// RFC 9110 sections 15.4.2 to 15.4.4: a POST answered by 301 or 302 is repeated as GET, which is
// what every browser does; 303 always means "GET the other resource", except that HEAD stays HEAD.
// 307 and 308 (sections 15.4.8, 15.4.9) forbid any change.
void rewrite_method(int32_t status, const char* method, RedirectDecision* out) {
  // A 303 drops the body even for HEAD, which only keeps its method. Any other pairing leaves both
  // flags 0: a PUT answered by 301, for example, goes out again as PUT with its body.
  if (status == 303) {
    out->drop_body = 1;
    if (ascii_casecmp(method, "HEAD") != 0) out->to_get = 1;
  } else if ((status == 301 || status == 302) && ascii_casecmp(method, "POST") == 0) {
    out->to_get = 1;
    out->drop_body = 1;
  }
}

// Capacity runs 8, 16, 32 and so on. The list's fields change only after the reallocation has
// succeeded, so on failure the old array stays owned and usable.
ErrorCode visited_grow(VisitedList* list) {
  uint64_t slots = list->capacity == 0 ? kVisitedFirstSlots : 0;
  // slots is 0 here only when the list already has storage; the checked multiplication then sets
  // it to twice the capacity.
  if (slots == 0 && !safe_mul(list->capacity, 2, &slots)) return mv_memory_error;
  uint64_t bytes = 0;
  if (!safe_mul(slots, sizeof(char*), &bytes)) return mv_memory_error;
  void* grown = counted_realloc(list->keys, bytes);
  if (grown == nullptr) return mv_memory_error;
  list->keys = static_cast<char**>(grown);
  list->capacity = slots;
  return mv_ok;
}

}  // namespace

void redirect_policy_init(RedirectPolicy* policy) {
  if (policy != nullptr) policy->max_redirects = kRedirectPolicyDefaultMax;
}

bool redirect_is_status(int32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

ErrorCode redirect_decide(const RedirectPolicy* policy, int32_t status, const char* method,
                          const ParsedUrl* current, const ParsedUrl* next, uint64_t followed,
                          RedirectDecision* out, ErrorInfo* err) {
  // Cleared before the argument checks, so out reads as "do not follow" on every early return.
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  if (policy == nullptr || method == nullptr || current == nullptr || next == nullptr ||
      out == nullptr) {
    return mv_http_parse_error;
  }
  // A status that is no redirect is a success with follow 0, so callers must test follow as well
  // as the return code.
  if (!redirect_is_status(status)) return mv_ok;
  // Written as a plain comparison so that a limit of 0 stops at once instead of wrapping to an
  // unlimited chain (the perform loop never asks with 0, but the policy must not depend on that).
  if (followed >= policy->max_redirects) {
    error_set(err, mv_too_many_redirects, Phase::read,
              "stopped after %" PRIu64
              " redirects, and the server sent another; raise `redirects` if the chain is expected",
              policy->max_redirects);
    return mv_too_many_redirects;
  }
  // Only the step from https down to http is refused; http to https passes and is judged by the
  // origin comparison below.
  if (current->is_https && !next->is_https) {
    error_set(err, mv_redirect_error, Phase::read, "refusing HTTPS to HTTP redirect");
    return mv_redirect_error;
  }
  rewrite_method(status, method, out);
  out->cross_origin = url_same_origin(current, next) ? 0 : 1;
  out->follow = 1;
  return mv_ok;
}

void visited_init(VisitedList* list) {
  if (list != nullptr) std::memset(list, 0, sizeof *list);
}

void visited_free(VisitedList* list) {
  if (list == nullptr) return;
  for (uint64_t i = 0; i < list->count; ++i) counted_free(list->keys[i]);
  counted_free(list->keys);
  std::memset(list, 0, sizeof *list);
}

// The list takes ownership of the key only when it is stored; on the duplicate and out-of-memory
// paths it is freed here.
ErrorCode visited_add(VisitedList* list, const char* method, const ParsedUrl* url) {
  if (list == nullptr || method == nullptr || url == nullptr) return mv_http_parse_error;
  char* key = url_request_key(method, url);
  if (key == nullptr) return mv_memory_error;
  // A linear scan is enough because the redirect limit keeps the list short. It runs before any
  // growth, so a duplicate never costs an allocation.
  for (uint64_t i = 0; i < list->count; ++i) {
    if (std::strcmp(list->keys[i], key) == 0) {
      counted_free(key);
      return mv_redirect_error;
    }
  }
  if (list->count == list->capacity) {
    ErrorCode rc = visited_grow(list);
    if (rc != mv_ok) {
      counted_free(key);
      return rc;
    }
  }
  list->keys[list->count++] = key;
  return mv_ok;
}

ErrorCode redirect_resolve_location(ParsedUrl* out, const ParsedUrl* base, const char* location,
                                    ErrorInfo* err) {
  // out is zeroed before resolving, and a null base or location skips the resolver and keeps the
  // preset mv_url_error.
  if (out == nullptr) return mv_url_error;
  std::memset(out, 0, sizeof *out);
  ErrorCode rc = mv_url_error;
  if (base != nullptr && location != nullptr) {
    rc = url_resolve(out, base, location, location + std::strlen(location));
  }
  if (rc == mv_ok) return mv_ok;
  if (rc == mv_memory_error) {
    error_set(err, mv_memory_error, Phase::none, "out of memory");
    return mv_memory_error;
  }
  error_set(err, mv_url_error, Phase::none, "redirect Location is not a usable URL");
  return mv_url_error;
}

ErrorCode redirect_follow(RedirectHop* hop, int32_t status, const char* location,
                          uint64_t max_redirects, VisitedList* visited, RedirectDecision* out,
                          ErrorInfo* err) {
  RedirectDecision decision{};
  if (out != nullptr) std::memset(out, 0, sizeof *out);
  if (hop == nullptr || hop->url == nullptr || visited == nullptr) return mv_http_parse_error;
  const char* method = hop->method != nullptr ? hop->method : "GET";

  ParsedUrl next{};
  ErrorCode rc = redirect_resolve_location(&next, hop->url, location, err);
  if (rc != mv_ok) return rc;

  RedirectPolicy policy;
  redirect_policy_init(&policy);
  policy.max_redirects = max_redirects;
  rc = redirect_decide(&policy, status, method, hop->url, &next, hop->followed, &decision, err);
  if (out != nullptr) *out = decision;
  if (rc != mv_ok || !decision.follow) {
    url_free(&next);
    return rc;
  }

  if (decision.to_get) method = "GET";
  if (decision.drop_body) {
    hop->body_length = 0;
    hop->drop_content_headers = 1;
    hop->streamed = 0;
  } else if (hop->streamed && !hop->rewindable) {
    // The pieces already went out and the source cannot rewind; resending would need a body
    // that no longer exists.
    url_free(&next);
    error_set(err, mv_body_not_replayable, Phase::none,
              "a %d redirect would resend a streamed request body, which cannot be replayed",
              static_cast<int>(status));
    return mv_body_not_replayable;
  }
  hop->method = method;

  url_free(hop->url);
  *hop->url = next;
  hop->followed += 1;

  rc = url_check_authority(hop->url->host, hop->url->userinfo, err);
  if (rc != mv_ok) return rc;

  rc = visited_add(visited, method, hop->url);
  if (rc == mv_redirect_error) {
    error_set(err, mv_redirect_error, Phase::none,
              "redirect loop: hop %" PRIu64 " returns to a URL this request already visited",
              hop->followed);
    return rc;
  }
  if (rc != mv_ok) {
    error_set(err, rc, Phase::none, "out of memory");
    return rc;
  }
  // Credentials meant for one origin must not leak to another (RFC 9110 section 15.4), and a chain
  // that comes back keeps them out: the flag is never cleared.
  // A caller's Host names the first origin's virtual host; sent to another origin it would
  // address a site the redirect never named (and over HTTP/2 become its :authority).
  if (decision.cross_origin) {
    hop->drop_secret_headers = 1;
    hop->drop_host_header = 1;
  }
  return mv_ok;
}

}  // namespace mv
