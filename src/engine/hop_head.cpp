#include "engine/hop_head.h"

#include <cstring>

#include "engine/cookie_store.h"
#include "http/cookie_jar.h"
#include "net/socks5.h"

namespace mv {

namespace {

ErrorCode proxy_head_parts_build(const ProxyConfig& proxy, const ParsedUrl& url,
                                 ProxyHeadParts* parts, RequestHeadProxy* out, ErrorInfo* err) {
  std::memset(out, 0, sizeof *out);
  char* text = nullptr;
  bool ok = buffer_init(&parts->target, 512, 0) && proxy_absolute_target(&url, &parts->target) &&
            buffer_cstr(&parts->target, &text);
  if (ok) out->absolute_target = text;
  if (ok && proxy.user != nullptr) {
    char* auth = nullptr;
    ok = buffer_init(&parts->authorization, 64, kProxyCredentialsLimitBytes) &&
         proxy_basic_credentials(&proxy, &parts->authorization) &&
         buffer_cstr(&parts->authorization, &auth);
    if (ok) out->authorization = auth;
  }
  if (!ok) {
    error_set(err, mv_memory_error, Phase::none, "out of memory");
    return mv_memory_error;
  }
  return mv_ok;
}

// The jar's cookies for the hop's URL join the caller's own Cookie field, if it kept one, in a
// single field (RFC 6265 section 5.4: one Cookie header).
ErrorCode add_jar_cookies(const HopHeadInput* in, RequestHead* head, ErrorInfo* err) {
  CookieStore* store = in->opts->cookies;
  if (store == nullptr) return mv_ok;
  ByteBuffer value;
  uint64_t count = 0;
  char* text = nullptr;
  const char* own = header_list_get(&head->headers, "Cookie");
  // The caller's value comes first, copied before its field is replaced.
  bool ok = buffer_init(&value, 256, 0) &&
            (own == nullptr || (buffer_append_str(&value, own) && buffer_append_str(&value, "; "))) &&
            cookie_jar_header(&store->jar, in->url, cookie_store_now(), &value, &count);
  ErrorCode rc = mv_ok;
  if (ok && count > 0) {
    ok = buffer_cstr(&value, &text);
    if (ok) {
      header_list_remove(&head->headers, "Cookie");
      rc = header_list_add_cstr(&head->headers, "Cookie", text);
    }
  }
  buffer_free(&value);
  if (!ok) rc = mv_memory_error;
  if (rc != mv_ok) error_set(err, rc, Phase::none, "could not add the jar's cookies");
  return rc;
}

}  // namespace

ErrorCode hop_head_build(HopHead* out, const HopHeadInput* in, ErrorInfo* err) {
  std::memset(&out->parts, 0, sizeof out->parts);
  RequestHead* head = &out->head;
  request_head_init(head);
  const ProxyConfig* proxy = in->proxy;
  const ParsedUrl& url = *in->url;
  const RedirectHop& hop = *in->hop;
  RequestHeadProxy head_proxy;
  const RequestHeadProxy* proxy_for_head = nullptr;
  // Plain HTTP/1.1 through an HTTP proxy names the whole URL on the request line.
  if (proxy != nullptr && proxy->in_use && !proxy_is_socks(proxy) && !url.is_https &&
      !in->http2) {
    ErrorCode rc = proxy_head_parts_build(*proxy, url, &out->parts, &head_proxy, err);
    if (rc != mv_ok) return rc;
    proxy_for_head = &head_proxy;
  }
  RequestHeadHop hh;
  std::memset(&hh, 0, sizeof hh);
  hh.method = hop.method != nullptr ? hop.method : "GET";
  hh.body_length = hop.body_length;
  hh.streamed = hop.streamed;
  hh.streamed_sized = hop.streamed && body_source_sized(in->source) ? 1 : 0;
  hh.streamed_length = in->source->body_size;
  hh.drop_secret_headers = hop.drop_secret_headers;
  hh.drop_content_headers = hop.drop_content_headers;
  hh.drop_host_header = hop.drop_host_header;
  hh.http2 = in->http2;
  RequestHeadCaller caller = request_head_caller_of(in->opts, in->request);
  ErrorCode rc = request_head_build(head, &hh, &url, proxy_for_head, &caller, err);
  if (rc == mv_ok) rc = add_jar_cookies(in, head, err);
  const ByteBuffer* answer = in->digest_answer;
  if (rc != mv_ok || answer == nullptr || answer->length == 0 || hop.drop_secret_headers) {
    return rc;
  }
  // The answer to the challenge takes the place of any Authorization the caller set.
  header_list_remove(&head->headers, "Authorization");
  rc = header_list_add_cstr(&head->headers, "Authorization",
                            reinterpret_cast<const char*>(answer->data));
  if (rc != mv_ok) error_set(err, rc, Phase::none, "out of memory");
  return rc;
}

void hop_head_free(HopHead* hh) {
  if (hh == nullptr) return;
  request_head_free(&hh->head);
  buffer_free_wiped(&hh->parts.authorization);
  buffer_free(&hh->parts.target);
}

}  // namespace mv
