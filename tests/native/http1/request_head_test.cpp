#include "http1/request_head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/alloc.h"
#include "core/buffer.h"
#include "engine/records.h"
#include "http/content_decoder.h"
#include "net/url.h"
#include "support/alloc_check.h"
#include "support/owners.h"

namespace mv {
namespace {

using test::UrlOwner;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Stands in for a pool: the head only asks whether there is one.
int g_pool_marker;
// Only its being non-null matters. It points at an int, so nothing may read a pool through it.
ConnectionPool* const kSomePool = reinterpret_cast<ConnectionPool*>(&g_pool_marker);

struct HeadOwner {
  RequestHead head{};
  // The head is initialized here, so a test can fill it by hand without calling the builder, and
  // the destructor can free it even if a build failed.
  HeadOwner() { request_head_init(&head); }
  ~HeadOwner() { request_head_free(&head); }
};

// The buffer is only zeroed, not initialized. The tests that serialize pass it on like this, while
// those that call request_head_write directly run buffer_init first.
struct BufferOwner {
  ByteBuffer buf{};
  ~BufferOwner() { buffer_free(&buf); }
  std::string text() const {
    // The pointer is still null when nothing was allocated. The length bounds the copy, so no
    // terminator is needed.
    return buf.data == nullptr ? std::string()
                               : std::string(reinterpret_cast<const char*>(buf.data), buf.length);
  }
};

// The caller's fields as the Request carries them: parallel arrays of C strings.
struct CallerFields {
  // These pointers borrow from the Fields passed to the constructor, which therefore has to
  // outlive this object.
  std::vector<const char*> names;
  std::vector<const char*> values;
  explicit CallerFields(const Fields& fields) {
    for (const auto& f : fields) {
      names.push_back(f.first.c_str());
      values.push_back(f.second.c_str());
    }
  }
  // The request receives pointers into the two vectors, so this object must stay alive and
  // unchanged until the head has been built.
  void fill(Request* r) const {
    r->header_names = names.data();
    r->header_values = values.data();
    r->header_count = names.size();
  }
};

// Rows are filled by position, so a new member has to be added to each initializer in the same
// place. build_wire does not read the expected text; tests that look for an error leave it empty.
struct HeadCase {
  const char* name;
  const char* url;
  const char* method;  // null: GET
  uint64_t body_length;
  int32_t streamed;
  int32_t no_decode;
  bool pool;
  const char* user_agent;
  Fields fields;
  const char* expected;
};

// Builds and serializes one head; the wire text, or "" with the code in *rc_out.
std::string build_wire(const HeadCase& c, ErrorCode* rc_out, ErrorInfo* err) {
  UrlOwner url(c.url);
  RequestOptions opts;
  request_options_init(&opts);
  opts.no_decode = c.no_decode;
  opts.pool = c.pool ? kSomePool : nullptr;
  opts.user_agent = c.user_agent;
  CallerFields caller(c.fields);
  Request req{};
  caller.fill(&req);
  RequestHeadHop hop{};
  hop.method = c.method;
  hop.body_length = c.body_length;
  hop.streamed = c.streamed;

  HeadOwner head;
  BufferOwner buf;
  const RequestHeadCaller head_caller = request_head_caller_of(&opts, &req);
  ErrorCode rc = request_head_build(&head.head, &hop, &url.url, nullptr, &head_caller, err);
  if (rc == mv_ok) rc = request_head_serialize(&head.head, &buf.buf, err);
  *rc_out = rc;
  return rc == mv_ok ? buf.text() : std::string();
}

TEST(RequestHeadTest, BuildsTheDefaultFieldsInOrder) {
  const HeadCase cases[] = {
      {"get keep-alive", "http://h/", nullptr, 0, 0, 0, true, nullptr, {},
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n"},
      {"get without pool closes", "http://h/a?b=1", "GET", 0, 0, 0, false, nullptr, {},
       "GET /a?b=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: close\r\n\r\n"},
      {"head has no framing", "http://h/", "HEAD", 0, 0, 0, true, nullptr, {},
       "HEAD / HTTP/1.1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n"},
      {"post without body says 0", "http://h/", "POST", 0, 0, 0, true, nullptr, {},
       "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {"put without body says 0", "http://h/", "PUT", 0, 0, 0, true, nullptr, {},
       "PUT / HTTP/1.1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {"patch without body says 0", "http://h/", "PATCH", 0, 0, 0, true, nullptr, {},
       "PATCH / HTTP/1.1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"},
      {"delete without body has none", "http://h/", "DELETE", 0, 0, 0, true, nullptr, {},
       "DELETE / HTTP/1.1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n"},
      {"lower-case post is another method", "http://h/", "post", 0, 0, 0, true, nullptr, {},
       "post / HTTP/1.1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n"},
      {"raw body length", "http://h/", "POST", 12345, 0, 0, true, nullptr, {},
       "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\nContent-Length: 12345\r\n\r\n"},
      {"streamed body is chunked", "http://h/", "POST", 0, 1, 0, true, nullptr, {},
       "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"streamed GET is chunked too", "http://h/", nullptr, 0, 1, 0, true, nullptr, {},
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"user agent option", "http://h/", nullptr, 0, 0, 0, true, "probe/1.0", {},
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: probe/1.0\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n"},
      {"port 8080", "http://h:8080/", nullptr, 0, 0, 0, true, nullptr, {},
       "GET / HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n"},
      {"explicit default port is not written", "http://h:80/", nullptr, 0, 0, 0, true, nullptr, {},
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n"},
      {"https port 80 is not its default", "https://h:80/", nullptr, 0, 0, 0, true, nullptr, {},
       "GET / HTTP/1.1\r\nHost: h:80\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n"},
      {"ipv6 with port", "http://[::1]:8080/", nullptr, 0, 0, 0, true, nullptr, {},
       "GET / HTTP/1.1\r\nHost: [::1]:8080\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n"},
      {"ipv6 on the default port", "https://[::1]/", nullptr, 0, 0, 0, true, nullptr, {},
       "GET / HTTP/1.1\r\nHost: [::1]\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n"},
      {"caller host replaces the default in its own place", "http://h/", nullptr, 0, 0, 0, true,
       nullptr, {{"X-First", "1"}, {"host", "virtual.example"}},
       "GET / HTTP/1.1\r\nX-First: 1\r\nhost: virtual.example\r\nUser-Agent: morvel\r\n"
       "Accept: */*\r\nAccept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n"},
      {"caller user-agent, two accepts", "http://h/", nullptr, 0, 0, 0, true, "ignored",
       {{"user-agent", "mine"}, {"Accept", "text/html"}, {"Accept", "application/json"}},
       "GET / HTTP/1.1\r\nuser-agent: mine\r\nAccept: text/html\r\nAccept: application/json\r\n"
       "Host: h\r\nAccept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n"},
      {"caller connection", "http://h/", nullptr, 0, 0, 0, true, nullptr,
       {{"Connection", "close"}},
       "GET / HTTP/1.1\r\nConnection: close\r\nHost: h\r\nUser-Agent: morvel\r\n"
       "Accept: */*\r\nAccept-Encoding: " MV_ACCEPTED_CODINGS "\r\n\r\n"},
      {"no_decode asks for identity first", "http://h/", nullptr, 0, 0, 1, true, nullptr,
       {{"X-A", "1"}},
       "GET / HTTP/1.1\r\nAccept-Encoding: identity\r\nX-A: 1\r\nHost: h\r\n"
       "User-Agent: morvel\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n"},
      {"no_decode keeps a caller accept-encoding", "http://h/", nullptr, 0, 0, 1, true, nullptr,
       {{"accept-encoding", "br"}},
       "GET / HTTP/1.1\r\nAccept-Encoding: identity\r\naccept-encoding: br\r\nHost: h\r\n"
       "User-Agent: morvel\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n"},
      {"caller content-length never copied", "http://h/", "POST", 3, 0, 0, true, nullptr,
       {{"content-length", "3"}, {"Content-Type", "text/plain"}},
       "POST / HTTP/1.1\r\nContent-Type: text/plain\r\nHost: h\r\nUser-Agent: morvel\r\n"
       "Accept: */*\r\nAccept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n"
       "Content-Length: 3\r\n\r\n"},
      {"GET with a matching 0 sends no length", "http://h/", nullptr, 0, 0, 0, true, nullptr,
       {{"Content-Length", "0"}},
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
       "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorInfo err{};
    ErrorCode rc = mv_ok;
    EXPECT_EQ(build_wire(c, &rc, &err), c.expected);
    EXPECT_EQ(rc, mv_ok) << err.message;
  }
}

TEST(RequestHeadTest, HopFlagsLeaveCallerFieldsOut) {
  const char* extra[] = {"X-Session", nullptr};
  SecretNames secrets{extra, nullptr};
  const Fields fields = {
      {"Authorization", "Bearer t"}, {"cookie", "a=1"},       {"X-Api-Key", "k"},
      {"x-session", "s"},            {"Content-Type", "a/b"}, {"content-encoding", "gzip"},
      {"Content-Language", "en"},    {"Content-Location", "/x"}, {"Content-MD5", "m"},
      {"Content-Digest", "d"},       {"Repr-Digest", "r"},    {"Digest", "g"},
      {"X-Keep", "1"},
  };
  struct Row {
    const char* name;
    int32_t drop_secret;
    int32_t drop_content;
    std::vector<std::string> kept;
  } rows[] = {
      {"nothing dropped", 0, 0,
       {"Authorization", "cookie", "X-Api-Key", "x-session", "Content-Type", "content-encoding",
        "Content-Language", "Content-Location", "Content-MD5", "Content-Digest", "Repr-Digest",
        "Digest", "X-Keep"}},
      {"secrets dropped", 1, 0,
       {"Content-Type", "content-encoding", "Content-Language", "Content-Location", "Content-MD5",
        "Content-Digest", "Repr-Digest", "Digest", "X-Keep"}},
      {"content dropped", 0, 1, {"Authorization", "cookie", "X-Api-Key", "x-session", "X-Keep"}},
      {"both dropped", 1, 1, {"X-Keep"}},
  };
  UrlOwner url("http://h/");
  CallerFields caller(fields);
  Request req{};
  caller.fill(&req);
  RequestOptions opts;
  request_options_init(&opts);
  opts.secret_names = &secrets;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RequestHeadHop hop{};
    hop.drop_secret_headers = row.drop_secret;
    hop.drop_content_headers = row.drop_content;
    HeadOwner head;
    const RequestHeadCaller head_caller = request_head_caller_of(&opts, &req);
    ASSERT_EQ(request_head_build(&head.head, &hop, &url.url, nullptr, &head_caller, nullptr), mv_ok);
    std::vector<std::string> names;
    for (uint64_t i = 0; i + 5 < head.head.headers.count; ++i) {
      names.emplace_back(head.head.headers.fields[i].name);
    }
    EXPECT_EQ(names, row.kept);
    EXPECT_EQ(head.head.headers.count, row.kept.size() + 5) << "the five defaults follow";
  }
}

TEST(RequestHeadTest, ProxySeamGivesAbsoluteFormForPlainHttpOnly) {
  RequestHeadProxy proxy{"http://h:8080/p?q", "Basic dTpw"};
  const Fields fields = {{"X-A", "1"}};
  CallerFields caller(fields);
  Request req{};
  caller.fill(&req);
  {
    UrlOwner url("http://h:8080/p?q");
    HeadOwner head;
    BufferOwner buf;
    RequestHeadHop hop{};
    const RequestHeadCaller head_caller = request_head_caller_of(nullptr, &req);
    ASSERT_EQ(request_head_build(&head.head, &hop, &url.url, &proxy, &head_caller, nullptr),
              mv_ok);
    EXPECT_EQ(head.head.target_form, kTargetAbsoluteForm);
    ASSERT_EQ(request_head_serialize(&head.head, &buf.buf, nullptr), mv_ok);
    EXPECT_EQ(buf.text(),
              "GET http://h:8080/p?q HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\nX-A: 1\r\n"
              "Host: h:8080\r\nUser-Agent: morvel\r\nAccept: */*\r\nAccept-Encoding: " MV_ACCEPTED_CODINGS "\r\n"
              "Connection: close\r\n\r\n");
  }
  {
    UrlOwner url("https://h/p");
    HeadOwner head;
    BufferOwner buf;
    RequestHeadHop hop{};
    const RequestHeadCaller head_caller = request_head_caller_of(nullptr, &req);
    ASSERT_EQ(request_head_build(&head.head, &hop, &url.url, &proxy, &head_caller, nullptr),
              mv_ok);
    EXPECT_EQ(head.head.target_form, kTargetOriginForm);
    ASSERT_EQ(request_head_serialize(&head.head, &buf.buf, nullptr), mv_ok);
    EXPECT_EQ(buf.text(),
              "GET /p HTTP/1.1\r\nX-A: 1\r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
              "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: close\r\n\r\n");
  }
}

TEST(RequestHeadTest, Http2HeadCarriesTheRawBodyLength) {
  UrlOwner url("https://h/");
  const Fields fields = {{"Host", "other.example"}};
  CallerFields caller(fields);
  Request req{};
  caller.fill(&req);
  struct Row {
    const char* name;
    uint64_t body_length;
    int32_t streamed;
    int32_t sized;       // the streamed body's length is known: 5 bytes
    const char* length;  // null: no Content-Length field
  } rows[] = {
      {"raw body", 17, 0, 0, "17"},
      {"no body", 0, 0, 0, nullptr},
      {"streamed", 0, 1, 0, nullptr},
      {"streamed with a known length", 0, 1, 1, "5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RequestHeadHop hop{};
    hop.method = "PUT";
    hop.body_length = row.body_length;
    hop.streamed = row.streamed;
    hop.streamed_sized = row.sized;
    hop.streamed_length = 5;
    hop.http2 = 1;
    HeadOwner head;
    const RequestHeadCaller head_caller = request_head_caller_of(nullptr, &req);
    ASSERT_EQ(request_head_build(&head.head, &hop, &url.url, nullptr, &head_caller, nullptr),
              mv_ok);
    const char* length = header_list_get(&head.head.headers, "Content-Length");
    if (row.length == nullptr) {
      EXPECT_EQ(length, nullptr);
    } else {
      ASSERT_NE(length, nullptr);
      EXPECT_STREQ(length, row.length);
    }
    // The caller's Host is the authority, whatever the protocol.
    EXPECT_STREQ(request_head_authority(&head.head), "other.example");
    EXPECT_STREQ(head.head.host_value, "h");
  }
}

TEST(RequestHeadTest, AuthorityIsTheDefaultHostWithoutACallerHost) {
  UrlOwner url("http://h:81/");
  RequestHeadHop hop{};
  HeadOwner head;
  const RequestHeadCaller head_caller = request_head_caller_of(nullptr, nullptr);
  ASSERT_EQ(request_head_build(&head.head, &hop, &url.url, nullptr, &head_caller, nullptr),
            mv_ok);
  EXPECT_STREQ(request_head_authority(&head.head), "h:81");
  EXPECT_EQ(request_head_authority(nullptr), nullptr);
}

TEST(RequestHeadTest, WriteRefusesHeadsThatBreakTheRules) {
  // The target forms are plain numbers here: 0 is origin-form, 1 absolute-form and 2
  // authority-form. The first two need a Host field and the third does not. Two framing fields
  // together are refused because they would give the body two conflicting lengths.
  struct Row {
    const char* name;
    const char* method;
    const char* target;
    int32_t target_form;
    Fields fields;
    ErrorCode expected;
  } rows[] = {
      {"valid", "GET", "/", 0, {{"Host", "h"}}, mv_ok},
      {"high bytes pass in the target", "GET", "/\x80\xff", 0, {{"Host", "h"}}, mv_ok},
      {"authority-form needs no host", "CONNECT", "h:443", 2, {}, mv_ok},
      {"method with a space", "GE T", "/", 0, {{"Host", "h"}}, mv_http_parse_error},
      {"method with CRLF", "GET\r\nX: y", "/", 0, {{"Host", "h"}}, mv_http_parse_error},
      {"empty method", "", "/", 0, {{"Host", "h"}}, mv_http_parse_error},
      {"null method", nullptr, "/", 0, {{"Host", "h"}}, mv_http_parse_error},
      {"empty target", "GET", "", 0, {{"Host", "h"}}, mv_http_parse_error},
      {"null target", "GET", nullptr, 0, {{"Host", "h"}}, mv_http_parse_error},
      {"space in target", "GET", "/a b", 0, {{"Host", "h"}}, mv_http_parse_error},
      {"LF in target", "GET", "/a\nb", 0, {{"Host", "h"}}, mv_http_parse_error},
      {"DEL in target", "GET", "/a\x7f", 0, {{"Host", "h"}}, mv_http_parse_error},
      {"origin-form without host", "GET", "/", 0, {}, mv_http_parse_error},
      {"absolute-form without host", "GET", "http://h/", 1, {}, mv_http_parse_error},
      {"both framing fields", "POST", "/", 0,
       {{"Host", "h"}, {"Content-Length", "1"}, {"transfer-encoding", "chunked"}},
       mv_http_parse_error},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HeadOwner head;
    // The head is filled directly, so these values meet the writer without having passed through
    // the builder. The pointers are borrowed from string literals, and freeing the head must leave
    // them alone.
    head.head.method = row.method;
    head.head.target = row.target;
    head.head.target_form = row.target_form;
    for (const auto& f : row.fields) {
      ASSERT_EQ(header_list_add_cstr(&head.head.headers, f.first.c_str(), f.second.c_str()), mv_ok);
    }
    BufferOwner buf;
    ASSERT_TRUE(buffer_init(&buf.buf, 512, 65536));
    EXPECT_EQ(request_head_write(&head.head, &buf.buf), row.expected);
    if (row.expected != mv_ok) {
      // The checks have to finish before the first append, so a refused head leaves no partial
      // request in the buffer.
      EXPECT_EQ(buf.buf.length, 0u) << "nothing written";
    }
  }
}

TEST(RequestHeadTest, CallerFramingFieldWinsOverTheBodyMode) {
  // The builder never does this (validation refuses Transfer-Encoding and the builder drops
  // Content-Length), but the writer must still not add a second framing field.
  HeadOwner head;
  head.head.method = "POST";
  head.head.target = "/";
  head.head.body_mode = kBodyModeLength;
  // The length of 9 differs from the caller's 4, so the output shows which one was used. The
  // caller's name is in lower case, so the writer's search for an existing framing field has to
  // ignore case.
  head.head.body_length = 9;
  ASSERT_EQ(header_list_add_cstr(&head.head.headers, "Host", "h"), mv_ok);
  ASSERT_EQ(header_list_add_cstr(&head.head.headers, "content-length", "4"), mv_ok);
  BufferOwner buf;
  ASSERT_TRUE(buffer_init(&buf.buf, 512, 65536));
  ASSERT_EQ(request_head_write(&head.head, &buf.buf), mv_ok);
  EXPECT_EQ(buf.text(), "POST / HTTP/1.1\r\nHost: h\r\ncontent-length: 4\r\n\r\n");
}

TEST(RequestHeadTest, SerializeReportsBadMethodAsCouldNotBuild) {
  const HeadCase c{"space", "http://h/", "GE T", 0, 0, 0, true, nullptr, {}, ""};
  ErrorInfo err{};
  ErrorCode rc = mv_ok;
  // The returned text is empty on failure and is not looked at; the outcome is read from rc and
  // err.
  build_wire(c, &rc, &err);
  EXPECT_EQ(rc, mv_http_parse_error);
  EXPECT_EQ(err.code, mv_http_parse_error);
  EXPECT_EQ(err.phase, Phase::none);
  EXPECT_STREQ(err.message, "could not build the request");
}

// A GET to http://h/ with one caller field "X-Pad" whose value makes the head exactly total bytes.
std::string padded_head(uint64_t total, ErrorCode* rc, ErrorInfo* err) {
  const std::string frame =
      "GET / HTTP/1.1\r\nX-Pad: \r\nHost: h\r\nUser-Agent: morvel\r\nAccept: */*\r\n"
      "Accept-Encoding: " MV_ACCEPTED_CODINGS "\r\nConnection: keep-alive\r\n\r\n";
  HeadCase c{"pad", "http://h/", nullptr, 0, 0, 0, true, nullptr,
             {{"X-Pad", std::string(total - frame.size(), 'p')}}, ""};
  return build_wire(c, rc, err);
}

TEST(RequestHeadTest, HeadOfExactly64KiBIsSentAndOneByteMoreIsRefused) {
  ErrorInfo err{};
  ErrorCode rc = mv_ok;
  // The limit covers the whole head, including the request line and the closing empty line, and
  // 65536 bytes still fit.
  EXPECT_EQ(padded_head(65536, &rc, &err).size(), 65536u);
  EXPECT_EQ(rc, mv_ok) << err.message;

  // Clears what the first call may have left, so the assertions below see the second call's error
  // alone.
  error_clear(&err);
  EXPECT_EQ(padded_head(65537, &rc, &err), "");
  EXPECT_EQ(rc, mv_overflow_error);
  EXPECT_EQ(err.code, mv_overflow_error);
  EXPECT_EQ(err.phase, Phase::none);
  EXPECT_STREQ(err.message, "request headers exceed the 64 KiB limit");
}

TEST(RequestHeadTest, OverlongHostValueIsRefused) {
  struct Row {
    const char* name;
    size_t host_len;
    uint16_t port;
    ErrorCode expected;
  } rows[] = {
      {"299 bytes on the default port", 299, 80, mv_ok},
      {"300 bytes", 300, 80, mv_url_error},
      {"294 bytes and a port make 299", 294, 8080, mv_ok},
      {"295 bytes and a port make 300", 295, 8080, mv_url_error},
      {"empty host", 0, 80, mv_url_error},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string host(row.host_len, 'a');
    ParsedUrl url{};
    url.scheme = const_cast<char*>("http");
    url.host = const_cast<char*>(host.c_str());
    url.target = const_cast<char*>("/");
    url.port = row.port;
    RequestHeadHop hop{};
    HeadOwner head;
    ErrorInfo err{};
    const RequestHeadCaller head_caller = request_head_caller_of(nullptr, nullptr);
    EXPECT_EQ(request_head_build(&head.head, &hop, &url, nullptr, &head_caller, &err),
              row.expected);
    if (row.expected != mv_ok) {
      EXPECT_STREQ(err.message, "host name too long");
      EXPECT_EQ(err.phase, Phase::none);
    } else {
      EXPECT_EQ(std::strlen(head.head.host_value), row.host_len + (row.port == 80 ? 0 : 5));
    }
  }
}

TEST(RequestHeadTest, CallerFieldThatCannotBeAddedNamesItsPosition) {
  // Validation normally refuses such fields first; the builder still reports them by position.
  const Fields fields = {{"X-Ok", "1"}, {"bad name", "2"}};
  // The first field is valid and the second has a blank in its name, so the error can be tied to
  // one position.
  HeadCase c{"bad", "http://h/", nullptr, 0, 0, 0, true, nullptr, fields, ""};
  ErrorInfo err{};
  ErrorCode rc = mv_ok;
  build_wire(c, &rc, &err);
  EXPECT_EQ(rc, mv_http_parse_error);
  // Positions in the message count from 1, so index 1 is reported as 2.
  EXPECT_STREQ(err.message, "request header 2 could not be added");
  EXPECT_EQ(err.phase, Phase::none);
}

TEST(RequestHeadTest, DefaultsNeedAHead) {
  EXPECT_EQ(request_head_add_defaults(nullptr, nullptr), mv_http_parse_error);
  request_head_free(nullptr);
  HeadOwner head;
  // The head is only initialized and has no host value. Host is then left out rather than sent
  // empty, which leaves User-Agent, Accept, Accept-Encoding and Connection.
  ASSERT_EQ(request_head_add_defaults(&head.head, nullptr), mv_ok);
  EXPECT_FALSE(header_list_has(&head.head.headers, "Host")) << "no host_value, no Host";
  EXPECT_EQ(head.head.headers.count, 4u);
}

TEST(RequestHeadTest, BuildAndSerializeSurviveEveryAllocationFailure) {
  UrlOwner url("http://[::1]:8080/x?y");
  const char* extra[] = {"X-Session", nullptr};
  SecretNames secrets{extra, nullptr};
  RequestOptions opts;
  request_options_init(&opts);
  opts.no_decode = 1;
  opts.secret_names = &secrets;
  const Fields fields = {{"Authorization", "a"}, {"X-A", "1"}, {"Content-Type", "t"}};
  CallerFields caller(fields);
  Request req{};
  caller.fill(&req);
  RequestHeadProxy proxy{"http://[::1]:8080/x?y", "Basic eA=="};
  test::for_each_allocation_failure([&] {
    RequestHeadHop hop{};
    hop.method = "POST";
    hop.body_length = 4;
    hop.drop_secret_headers = 1;
    hop.http2 = 1;
    RequestHead head;
    ByteBuffer buf{};
    ErrorInfo err{};
    const RequestHeadCaller head_caller = request_head_caller_of(&opts, &req);
    ErrorCode rc = request_head_build(&head, &hop, &url.url, &proxy, &head_caller, &err);
    if (rc == mv_ok) rc = request_head_serialize(&head, &buf, &err);
    if (rc == mv_ok) {
      std::string wire(reinterpret_cast<const char*>(buf.data), buf.length);
      EXPECT_EQ(wire,
                "POST http://[::1]:8080/x?y HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\n"
                "Accept-Encoding: identity\r\nX-A: 1\r\nContent-Type: t\r\nHost: [::1]:8080\r\n"
                "User-Agent: morvel\r\nAccept: */*\r\nConnection: close\r\n"
                "Content-Length: 4\r\n\r\n");
    } else {
      EXPECT_EQ(rc, mv_memory_error);
      EXPECT_NE(err.code, mv_ok);
    }
    buffer_free(&buf);
    request_head_free(&head);
  });
}

}  // namespace
}  // namespace mv
