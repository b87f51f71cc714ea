#include "http1/request_head.h"

#include <cstdio>
#include <cstring>

#include "http/content_decoder.h"
#include "http/field_rules.h"
#include "trace/redact.h"

namespace mv {

namespace {

// Representation metadata of the body: a redirect that drops the body leaves these behind too,
// since they would describe content that is no longer sent (RFC 9110 section 15.4).
constexpr const char* kContentHeaderNames[] = {
    "Content-Type",     "Content-Encoding", "Content-Language", "Content-Location",
    "Content-MD5",      "Content-Digest",   "Repr-Digest",      "Digest",
};

// Content-Length is not in the table because copy_caller_fields drops it before asking here.
bool is_content_header(const char* name) {
  for (const char* listed : kContentHeaderNames) {
    if (ascii_casecmp(name, listed) == 0) return true;
  }
  return false;
}

// RFC 9112 section 3.2: a request target is visible ASCII; bytes 0x80 to 0xFF pass through as the
// caller wrote them.
bool target_usable(const char* target) {
  // The bytes are read as unsigned, otherwise 0x80 to 0xFF could turn negative and fail the <=
  // 0x20 test. Refusing spaces, CR and LF keeps the target from ending early or splitting the
  // request line.
  if (target == nullptr || target[0] == '\0') return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(target); *p != 0; ++p) {
    if (*p <= 0x20 || *p == 0x7F) return false;
  }
  return true;
}

// Only the presence of the name counts, so a caller's field with an empty value also suppresses
// the default.
ErrorCode add_default(HeaderList* list, const char* name, const char* value) {
  if (header_list_has(list, name)) return mv_ok;
  return header_list_add_cstr(list, name, value);
}

bool method_is_body_method(const char* method) {
  // Case-sensitive on purpose: RFC 9110 section 9.1 makes method names case-sensitive, so "post"
  // is some other method.
  return std::strcmp(method, "POST") == 0 || std::strcmp(method, "PUT") == 0 ||
         std::strcmp(method, "PATCH") == 0;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port's. For http, "::1" with port 8080 gives "[::1]:8080", and with port 80 just "[::1]".
ErrorCode format_host_value(RequestHead* head, const ParsedUrl* url, ErrorInfo* err) {
  const char* host = url->host != nullptr ? url->host : "";
  bool ipv6 = std::strchr(host, ':') != nullptr;
  const char* open = ipv6 ? "[" : "";
  const char* shut = ipv6 ? "]" : "";
  int n;
  if (url->port != url_default_port(url->scheme)) {
    n = std::snprintf(head->host_text, sizeof head->host_text, "%s%s%s:%u", open, host, shut,
                      static_cast<unsigned>(url->port));
  } else {
    n = std::snprintf(head->host_text, sizeof head->host_text, "%s%s%s", open, host, shut);
  }
  // snprintf returns the length it wanted to write, so 300 or more means the text was cut. At most
  // 299 bytes fit beside the terminator.
  if (n <= 0 || static_cast<uint64_t>(n) > kHostValueBytes - 1) {
    head->host_text[0] = '\0';
    error_set(err, mv_url_error, Phase::none, "host name too long");
    return mv_url_error;
  }
  head->host_value = head->host_text;
  return mv_ok;
}

void choose_framing(RequestHead* head, const RequestHeadHop* hop, const char* method) {
  if (hop->streamed && hop->streamed_sized) {
    // Many servers refuse a chunked upload (411, 501); a body whose length is known says it.
    head->body_mode = kBodyModeLength;
    head->body_length = hop->streamed_length;
  } else if (hop->streamed) {
    head->body_mode = kBodyModeChunked;
  } else if (hop->body_length > 0) {
    head->body_mode = kBodyModeLength;
    head->body_length = hop->body_length;
  } else if (method_is_body_method(method)) {
    // RFC 9110 section 8.6: a request that normally carries content says so even when empty.
    head->body_mode = kBodyModeLength;
    head->body_length = 0;
  } else {
    head->body_mode = kBodyModeNone;
  }
}

ErrorCode copy_caller_fields(RequestHead* head, const RequestHeadHop* hop,
                             const RequestHeadCaller* caller, ErrorInfo* err) {
  if (caller == nullptr) return mv_ok;
  const SecretNames* secrets = caller->secret_names;
  for (uint64_t i = 0; i < caller->header_count; ++i) {
    const char* name = caller->header_names != nullptr ? caller->header_names[i] : nullptr;
    const char* value = caller->header_values != nullptr ? caller->header_values[i] : nullptr;
    if (name != nullptr) {
      if (ascii_casecmp(name, "Content-Length") == 0) continue;
      if (hop->drop_secret_headers && is_secret_header(secrets, name, std::strlen(name))) continue;
      if (hop->drop_content_headers && is_content_header(name)) continue;
      if (hop->drop_host_header && ascii_casecmp(name, "Host") == 0) continue;
    }
    ErrorCode rc = header_list_add_cstr(&head->headers, name, value);
    if (rc != mv_ok) {
      error_set(err, rc, Phase::none, "request header %llu could not be added",
                static_cast<unsigned long long>(i + 1));
      return rc;
    }
  }
  return mv_ok;
}

}  // namespace

void request_head_init(RequestHead* head) {
  if (head == nullptr) return;
  // Zero is a meaningful start for the fields: origin-form target, no body and no Host value.
  // Nothing is freed here, so a head that still owns a list must go through request_head_free
  // first.
  std::memset(head, 0, sizeof *head);
  header_list_init(&head->headers, 0, 0, 0, 0);
}

void request_head_free(RequestHead* head) {
  if (head == nullptr) return;
  header_list_free(&head->headers);
}

ErrorCode request_head_add_defaults(RequestHead* head, const char* user_agent) {
  if (head == nullptr) return mv_http_parse_error;
  HeaderList* list = &head->headers;
  ErrorCode rc = mv_ok;
  if (head->host_value != nullptr) rc = add_default(list, "Host", head->host_value);
  if (rc == mv_ok) {
    rc = add_default(list, "User-Agent", user_agent != nullptr ? user_agent : "morvel");
  }
  if (rc == mv_ok) rc = add_default(list, "Accept", "*/*");
  if (rc == mv_ok) rc = add_default(list, "Accept-Encoding", MV_ACCEPTED_CODINGS);
  if (rc == mv_ok) rc = add_default(list, "Connection", head->close ? "close" : "keep-alive");
  return rc;
}

ErrorCode request_head_write(const RequestHead* head, ByteBuffer* buf) {
  if (head == nullptr || buf == nullptr) return mv_http_parse_error;
  const char* method = head->method;
  // All checks run before the first append, so a rejected head leaves buf untouched.
  if (method == nullptr ||
      !is_token(reinterpret_cast<const uint8_t*>(method), std::strlen(method))) {
    return mv_http_parse_error;
  }
  if (!target_usable(head->target)) return mv_http_parse_error;
  const HeaderList* list = &head->headers;
  if (head->target_form != kTargetAuthorityForm && !header_list_has(list, "Host")) {
    return mv_http_parse_error;
  }
  bool has_length = header_list_has(list, "Content-Length");
  bool has_coding = header_list_has(list, "Transfer-Encoding");
  // RFC 9112 section 6.3: both at once is a smuggling vector; never send it.
  if (has_length && has_coding) return mv_http_parse_error;

  // The chain stops at the first failed append, and the bytes written up to then remain in buf.
  bool ok = buffer_append_str(buf, method) && buffer_append_byte(buf, ' ') &&
            buffer_append_str(buf, head->target) && buffer_append_str(buf, " HTTP/1.1\r\n") &&
            header_list_write(list, buf);
  if (ok && head->body_mode == kBodyModeLength && !has_length) {
    ok = buffer_append_str(buf, "Content-Length: ") && buffer_append_u64(buf, head->body_length) &&
         buffer_append_str(buf, "\r\n");
  } else if (ok && head->body_mode == kBodyModeChunked && !has_coding) {
    ok = buffer_append_str(buf, "Transfer-Encoding: chunked\r\n");
  }
  // The empty line ends the head, so it has to follow the framing field.
  ok = ok && buffer_append_str(buf, "\r\n");
  return ok ? mv_ok : mv_memory_error;
}

ErrorCode request_head_serialize(const RequestHead* head, ByteBuffer* buf, ErrorInfo* err) {
  if (buf == nullptr) return mv_http_parse_error;
  // This starting value is what gets reported when buffer_init itself fails.
  ErrorCode rc = mv_memory_error;
  if (buffer_init(buf, kRequestHeadInitialBytes, kRequestHeadLimitBytes)) {
    rc = request_head_write(head, buf);
  }
  if (rc == mv_ok) return mv_ok;
  // The limit is queried before buffer_free, while the buffer still holds its state. It separates
  // a head that is too large from a real allocation failure, as request_head_write returns the
  // same code for both.
  if (rc == mv_memory_error && buffer_limit_hit(buf)) {
    rc = mv_overflow_error;
    error_set(err, rc, Phase::none, "request headers exceed the 64 KiB limit");
  } else if (err == nullptr || err->code == mv_ok) {
    error_set(err, rc, Phase::none, "could not build the request");
  }
  buffer_free(buf);
  return rc;
}

ErrorCode request_head_build(RequestHead* head, const RequestHeadHop* hop, const ParsedUrl* url,
                             const RequestHeadProxy* proxy, const RequestHeadCaller* caller,
                             ErrorInfo* err) {
  if (head == nullptr) return mv_http_parse_error;
  request_head_init(head);
  if (hop == nullptr || url == nullptr || url->scheme == nullptr) {
    error_set(err, mv_http_parse_error, Phase::none, "could not build the request");
    return mv_http_parse_error;
  }
  const char* method = hop->method != nullptr ? hop->method : "GET";
  head->method = method;
  head->target = url->target != nullptr ? url->target : "/";
  head->close = (caller == nullptr || caller->keep_alive == 0) ? 1 : 0;

  ErrorCode rc = format_host_value(head, url, err);
  if (rc != mv_ok) return rc;

  if (proxy != nullptr && !url->is_https) {
    if (proxy->absolute_target != nullptr) {
      head->target = proxy->absolute_target;
      head->target_form = kTargetAbsoluteForm;
    }
    if (proxy->authorization != nullptr) {
      rc = header_list_add_cstr(&head->headers, "Proxy-Authorization", proxy->authorization);
      if (rc != mv_ok) {
        error_set(err, rc, Phase::none, "could not build the request");
        return rc;
      }
    }
  }

  choose_framing(head, hop, method);

  if (caller != nullptr && caller->no_decode) {
    rc = header_list_add_cstr(&head->headers, "Accept-Encoding", "identity");
    if (rc != mv_ok) {
      error_set(err, rc, Phase::none, "could not build the request");
      return rc;
    }
  }

  rc = copy_caller_fields(head, hop, caller, err);
  if (rc != mv_ok) return rc;

  rc = request_head_add_defaults(head, caller != nullptr ? caller->user_agent : nullptr);
  if (rc != mv_ok) {
    error_set(err, rc, Phase::none, "could not build the request");
    return rc;
  }

  bool sized_stream = hop->streamed && hop->streamed_sized;
  if (hop->http2 && ((!hop->streamed && hop->body_length > 0) || sized_stream)) {
    char length_text[24];
    std::snprintf(length_text, sizeof length_text, "%llu",
                  static_cast<unsigned long long>(sized_stream ? hop->streamed_length
                                                               : hop->body_length));
    rc = header_list_add_cstr(&head->headers, "Content-Length", length_text);
    if (rc != mv_ok) {
      error_set(err, rc, Phase::none, "could not build the request");
      return rc;
    }
  }
  return mv_ok;
}

// Reads the list rather than host_value, because a caller's Host replaces that default. The
// pointer is valid only until request_head_free.
const char* request_head_authority(const RequestHead* head) {
  if (head == nullptr) return nullptr;
  return header_list_get(&head->headers, "Host");
}

}  // namespace mv
