// The dry run's head is the head the perform loop writes: each case performs the request against
// the scripted server and compares what arrived with the dry run of the same request.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/cookie_store.h"
#include "engine/dry_run.h"
#include "engine/perform.h"
#include "engine/records.h"
#include "http/content_decoder.h"
#include "http/cookie_jar.h"
#include "net/url.h"
#include "support/alloc_check.h"
#include "support/script_server.h"
#include "support/upload_source.h"

namespace mv {
namespace {

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string head_of(const std::string& bytes) {
  size_t end = bytes.find("\r\n\r\n");
  return end == std::string::npos ? bytes : bytes.substr(0, end + 4);
}

std::string dry_run_text(const std::string& url, const Request* req, const RequestOptions* opts,
                         ErrorCode* out_rc = nullptr, ErrorInfo* out_err = nullptr) {
  ByteBuffer out;
  ErrorInfo err{};
  ErrorCode rc = dry_run_head(url.c_str(), req, opts, &out, &err);
  if (out_rc != nullptr) *out_rc = rc;
  if (out_err != nullptr) *out_err = err;
  if (rc != mv_ok) return "";
  std::string text(reinterpret_cast<const char*>(out.data), out.length);
  buffer_free(&out);
  return text;
}

struct Case {
  const char* name;
  const char* method;  // null: GET
  std::vector<const char*> names;
  std::vector<const char*> values;
  const char* body;      // raw body, or null
  int streamed;          // 1: chunked upload, 2: sized upload
  int via_proxy;         // the server plays an HTTP proxy with credentials
  int cookies;           // a jar holding a cookie for the URL
  const char* user_agent;
  int no_decode;
};

TEST(DryRun, TheHeadIsWhatThePerformLoopSends) {
  const Case cases[] = {
      {"plain GET", nullptr, {}, {}, nullptr, 0, 0, 0, nullptr, 0},
      {"caller fields keep their order and replace defaults", "GET",
       {"X-B", "Accept", "X-A", "User-Agent"}, {"2", "text/plain", "1", "mine/1"}, nullptr, 0, 0,
       0, nullptr, 0},
      {"POST with a raw body and its type", "POST", {"Content-Type"}, {"application/json"},
       "{\"a\":1}", 0, 0, 0, nullptr, 0},
      {"empty POST says Content-Length 0", "POST", {}, {}, nullptr, 0, 0, 0, nullptr, 0},
      {"a caller Content-Length goes out once, as the framing", "PUT", {"Content-Length"}, {"3"},
       "abc", 0, 0, 0, nullptr, 0},
      {"streamed body of unknown length is chunked", "POST", {}, {}, nullptr, 1, 0, 0, nullptr, 0},
      {"streamed body of known length", "POST", {}, {}, nullptr, 2, 0, 0, nullptr, 0},
      {"plain http through a proxy with credentials", nullptr, {"Authorization"},
       {"Bearer tok"}, nullptr, 0, 1, 0, nullptr, 0},
      {"cookies from the jar join the caller's", nullptr, {"Cookie"}, {"own=1"}, nullptr, 0, 0,
       1, nullptr, 0},
      {"user agent and identity coding from the options", nullptr, {}, {}, nullptr, 0, 0, 0,
       "agent/2", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptServer server(test::Script().read_request().send(kOk));
    ASSERT_TRUE(server.ok());
    std::string port = std::to_string(server.port());
    std::string proxy = "http://ann:s3cret@127.0.0.1:" + port;
    // Through the proxy the origin's name is never looked up: the proxy is the peer.
    std::string url = c.via_proxy ? "http://origin.invalid:8080/p?q=1"
                                  : "http://127.0.0.1:" + port + "/p?q=1";
    test::Upload upload;
    upload.pieces = {"hello ", "world"};
    RequestOptions opts;
    request_options_init(&opts);
    opts.proxy_set = 1;
    if (c.via_proxy) opts.proxy = proxy.c_str();
    opts.user_agent = c.user_agent;
    opts.no_decode = c.no_decode;
    CookieStore* store = nullptr;
    if (c.cookies) {
      ErrorInfo open_err{};
      ASSERT_EQ(cookie_store_open(&store, nullptr, cookie_store_now(), nullptr, &open_err), mv_ok);
      ParsedUrl u;
      ASSERT_EQ(url_parse(&u, url.c_str(), url.c_str() + url.size()), mv_ok);
      HeaderList set;
      header_list_init_bounded(&set);
      ASSERT_EQ(header_list_add_cstr(&set, "Set-Cookie", "jar=2; Path=/"), mv_ok);
      ASSERT_EQ(cookie_jar_store_response(&store->jar, &u, &set, cookie_store_now()), mv_ok);
      header_list_free(&set);
      url_free(&u);
      opts.cookies = store;
    }
    Request req{};
    req.method = c.method;
    req.header_names = c.names.data();
    req.header_values = c.values.data();
    req.header_count = c.names.size();
    if (c.body != nullptr) {
      req.body = reinterpret_cast<const uint8_t*>(c.body);
      req.body_length = std::strlen(c.body);
    }
    if (c.streamed) upload.attach(&req);
    if (c.streamed == 2) {
      req.body_sized = 1;
      req.body_size = 11;
    }

    std::string dry = dry_run_text(url, &req, &opts);
    EXPECT_EQ(upload.calls, 0) << "a dry run reads no body";
    Response resp{};
    ErrorInfo err{};
    ASSERT_EQ(perform_request(&resp, url.c_str(), &req, &opts, &err), mv_ok) << err.message;
    response_free(&resp);
    cookie_store_free(store);
    EXPECT_EQ(dry, head_of(server.received(0)));
  }
}

TEST(DryRun, OpensNoConnection) {
  // Nothing could answer for this name; a dry run does not look it up.
  RequestOptions opts;
  request_options_init(&opts);
  opts.proxy_set = 1;
  EXPECT_EQ(dry_run_text("https://nowhere.invalid/a%20b?x=1", nullptr, &opts),
            "GET /a%20b?x=1 HTTP/1.1\r\nHost: nowhere.invalid\r\nUser-Agent: morvel\r\n"
            "Accept: */*\r\nAccept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: close\r\n\r\n");
}

TEST(DryRun, RefusesWhatThePerformLoopRefuses) {
  struct Refusal {
    const char* name;
    const char* url;
    const char* method;
    const char* field_name;
    const char* field_value;
    const char* body;
    ErrorCode code;
    const char* message_part;
  };
  const Refusal refusals[] = {
      {"unusable URL, redacted", "ftp://u:pw@host/x?token=t", nullptr, "X-A", "v", nullptr,
       mv_url_error, "not a usable URL"},
      {"method that is no token", "http://127.0.0.1:9/", "GE T", "X-A", "v", nullptr,
       mv_http_parse_error, ""},
      {"field value with a line break", "http://127.0.0.1:9/", nullptr, "X-A", "a\r\nb", nullptr,
       mv_http_parse_error, ""},
      {"Content-Length that is not the body's", "http://127.0.0.1:9/", "POST", "Content-Length",
       "99", "abc", mv_http_parse_error, "does not match"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    test::LiveBlocks live;
    const char* names[] = {r.field_name};
    const char* values[] = {r.field_value};
    Request req{};
    req.method = r.method;
    req.header_names = names;
    req.header_values = values;
    req.header_count = 1;
    if (r.body != nullptr) {
      req.body = reinterpret_cast<const uint8_t*>(r.body);
      req.body_length = std::strlen(r.body);
    }
    ErrorCode rc = mv_ok;
    ErrorInfo err{};
    dry_run_text(r.url, &req, nullptr, &rc, &err);
    EXPECT_EQ(rc, r.code);
    EXPECT_NE(std::strstr(err.message, r.message_part), nullptr) << err.message;
    EXPECT_EQ(std::strstr(err.message, "pw"), nullptr) << err.message;
    EXPECT_TRUE(live.leak_free());
  }
}

TEST(DryRun, AllocationFailures) {
  const char* names[] = {"Cookie", "X-A"};
  const char* values[] = {"own=1", "1"};
  Request req{};
  req.method = "POST";
  req.header_names = names;
  req.header_values = values;
  req.header_count = 2;
  req.body = reinterpret_cast<const uint8_t*>("abc");
  req.body_length = 3;
  RequestOptions opts;
  request_options_init(&opts);
  opts.proxy_set = 1;
  opts.proxy = "http://ann:pw@127.0.0.1:9";
  test::for_each_allocation_failure([&] {
    ByteBuffer out;
    ErrorInfo err{};
    if (dry_run_head("http://example.invalid/x", &req, &opts, &out, &err) == mv_ok) {
      buffer_free(&out);
    } else {
      EXPECT_NE(err.code, 0u);
    }
  });
}

}  // namespace
}  // namespace mv
