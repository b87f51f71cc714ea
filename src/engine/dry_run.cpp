#include "engine/dry_run.h"

#include <cstring>

#include "engine/hop_head.h"
#include "engine/request_validate.h"
#include "net/proxy.h"
#include "net/url.h"
#include "trace/redact.h"

namespace mv {

ErrorCode dry_run_head(const char* url, const Request* request, const RequestOptions* opts,
                       ByteBuffer* out, ErrorInfo* err) {
  ErrorInfo local_err;
  if (err == nullptr) err = &local_err;
  error_clear(err);
  std::memset(out, 0, sizeof *out);
  RequestOptions defaults;
  if (opts == nullptr) {
    request_options_init(&defaults);
    opts = &defaults;
  }
  ParsedUrl parsed;
  std::memset(&parsed, 0, sizeof parsed);
  ProxyConfig proxy;
  std::memset(&proxy, 0, sizeof proxy);
  HopHead head;
  bool head_begun = false;
  BodySource source = body_source_from_request(request);
  RedirectHop hop;
  std::memset(&hop, 0, sizeof hop);
  hop.url = &parsed;
  hop.method = request != nullptr ? request->method : nullptr;
  hop.streamed = body_source_streamed(&source) ? 1 : 0;
  if (request != nullptr && !hop.streamed) hop.body_length = request->body_length;

  // The checks perform_request makes before its first connection, in its order.
  ErrorCode rc = request_url_parse(&parsed, url, opts->secret_names, err);
  if (rc == mv_ok) rc = request_validate(request, hop.streamed, err);
  if (rc == mv_ok) {
    const EnvLookup* env = opts->env != nullptr ? opts->env : env_lookup_default();
    rc = proxy_select(&proxy, &parsed, env, opts->proxy, opts->proxy_set, err);
  }
  if (rc == mv_ok) {
    HopHeadInput in;
    std::memset(&in, 0, sizeof in);
    in.request = request;
    in.opts = opts;
    in.url = &parsed;
    in.hop = &hop;
    in.source = &source;
    in.proxy = &proxy;
    head_begun = true;
    rc = hop_head_build(&head, &in, err);
  }
  if (rc == mv_ok) rc = request_head_serialize(&head.head, out, err);

  if (head_begun) hop_head_free(&head);
  proxy_config_free(&proxy);
  url_free(&parsed);
  if (rc != mv_ok && err->code == 0) {
    error_set(err, rc, Phase::none, rc == mv_memory_error ? "out of memory" : "request failed");
  }
  return rc;
}

}  // namespace mv
