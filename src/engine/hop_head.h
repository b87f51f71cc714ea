// The head one hop of a request sends: built from the request, its options and the state the
// perform loop carries from hop to hop. The perform loop sends it; a dry run shows it instead, so
// what is shown is what would go out.
#pragma once

#include <cstdint>

#include "core/buffer.h"
#include "core/error.h"
#include "engine/records.h"
#include "engine/redirect.h"
#include "http/body_source.h"
#include "http1/request_head.h"
#include "net/proxy.h"
#include "net/url.h"

namespace mv {

// Everything is borrowed for the call.
struct HopHeadInput {
  const Request* request;      // may be null
  const RequestOptions* opts;  // never null
  const ParsedUrl* url;        // the hop's URL
  const RedirectHop* hop;      // method, body length and the fields later hops leave out
  const BodySource* source;    // the request's body source (slots null without one)
  const ProxyConfig* proxy;    // the hop's proxy decision; may be null (direct)
  int32_t http2;               // the head goes to an HTTP/2 exchange
  const ByteBuffer* digest_answer;  // the Authorization answering a Digest challenge; may be null
};

// What a proxy adds to a plain-HTTP head: the absolute-form target and, with credentials, the
// Proxy-Authorization value. The head borrows them; the credentials are wiped before they are
// freed.
struct ProxyHeadParts {
  ByteBuffer target;
  ByteBuffer authorization;
};

// A built head and the storage it borrows from. Must not be copied once built.
struct HopHead {
  RequestHead head;
  ProxyHeadParts parts;
};

// Builds the hop's head into out (uninitialised before): request_head_build with the proxy's
// parts for plain HTTP/1.1 through an HTTP proxy, then the jar's cookies for the URL joined into
// one Cookie field, then the Digest answer in place of any Authorization (unless secret fields are
// dropped). hop_head_free must follow in every case. Failures as request_head_build, plus
// mv_memory_error "out of memory" for the proxy's parts and "could not add the jar's cookies".
ErrorCode hop_head_build(HopHead* out, const HopHeadInput* in, ErrorInfo* err);

// Frees the head and the proxy's parts (the credentials wiped); null is accepted.
void hop_head_free(HopHead* hh);

}  // namespace mv
