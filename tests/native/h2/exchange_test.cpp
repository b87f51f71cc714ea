// One request over an HTTP/2 session: the header block that goes out, request bodies raw and
// streamed within flow control, response heads, bodies and trailers, resets, limits, cancelling a
// stream, and the same against nginx (cleartext by prior knowledge, and over TLS with ALPN h2)
// when MORVEL_PEERS_DIR names the loopback peers.
#include "h2/exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/alloc.h"
#include "h2/h2_test_server.h"
#include "h2/session.h"
#include "http1/request_head.h"
#include "net/tcp.h"
#include "support/alloc_check.h"
#include "support/test_bytes.h"
#include "support/test_certs.h"
#include "tls/options.h"
#include "tls/session.h"

namespace mv {
namespace {

using test::Fields;
using test::H2Script;
using test::H2ServerOptions;
using test::H2TestServer;
using test::incompressible;
using test::Outcome;

// A streamed request body from a list of pieces; optionally failing at a given call.
struct Pieces {
  // The strings must stay unchanged during the exchange, because pieces_read hands out pointers
  // into them.
  std::vector<std::string> pieces;
  // Index of the piece to hand out next. It stops at the end of the list, while calls goes on
  // counting.
  size_t next = 0;
  int fail_at = -1;           // the call (0-based) that fails; -1: never
  const char* fail_message = nullptr;  // null: fail with an empty ErrorInfo
  int calls = 0;
};

// Hands out one piece per call as a view into the Pieces object. A zero length with mv_ok tells
// the caller that the body is complete, so an empty list is a body of 0 bytes.
ErrorCode pieces_read(void* state, const uint8_t** out, uint64_t* len, const Deadline*,
                      ErrorInfo* err) {
  auto* p = static_cast<Pieces*>(state);
  // Counted before the check, so fail_at is zero-based. With fail_at 2 and the pieces "one", "two"
  // and "three", two calls succeed and the third fails before "three" is handed out.
  int call = p->calls++;
  if (call == p->fail_at) {
    // With a message the error is recorded here. Without one only the code is returned, and the
    // exchange has to supply the text.
    if (p->fail_message != nullptr) {
      error_set(err, mv_body_not_replayable, Phase::write, "%s", p->fail_message);
      return mv_body_not_replayable;
    }
    return mv_io_error;
  }
  if (p->next >= p->pieces.size()) {
    *out = nullptr;
    *len = 0;
    return mv_ok;
  }
  const std::string& piece = p->pieces[p->next++];
  *out = reinterpret_cast<const uint8_t*>(piece.data());
  *len = piece.size();
  return mv_ok;
}

BodySource source_of(Pieces* p) {
  BodySource source{};
  source.body_read = pieces_read;
  source.body_state = p;
  return source;
}

// The request borrows raw's bytes: raw must outlive the exchange.
void set_raw_body(H2Request* req, const std::string& raw) {
  req->body = reinterpret_cast<const uint8_t*>(raw.data());
  req->body_length = raw.size();
}

// Takes a named string on purpose: the request points into raw, and a temporary would be gone
// before the request is sent.
H2Request raw_upload(const std::string& raw) {
  H2Request req = test::h2_get("/upload");
  req.method = "POST";
  set_raw_body(&req, raw);
  return req;
}

// What h2_exchange hands back for the head; the body stays on the session for the test to
// drive. The headers and the stream are freed by hand (done) because some tests must free them
// before a leak check.
struct HeadOnly {
  int32_t status = 0;
  int32_t no_body = 0;
  HeaderList headers;
  H2Stream* stream = nullptr;
  ErrorInfo err;

  HeadOnly() {
    header_list_init_bounded(&headers);
    error_clear(&err);
  }
  ErrorCode exchange(ByteStream* h2, const H2Request& req, int timeout_ms) {
    return h2_exchange(h2, &req, &status, &headers, &no_body, &stream,
                       deadline_after_ms(timeout_ms), &err);
  }
  void done() {
    h2_stream_free(&stream);
    header_list_free(&headers);
  }
};

// Gives each test a connection helper, a runner for a single request, and a count of live
// allocations. Tests that check for leaks must first drop their session and free their header
// lists by hand.
class H2Exchange : public ::testing::Test {
 protected:
  ByteStream* connect(H2TestServer& server) {
    ErrorInfo err;
    error_clear(&err);
    ByteStream* h2 = test::h2_connect(server.port(), &err);
    EXPECT_NE(h2, nullptr) << err.message;
    return h2;
  }
  // One request on a fresh connection to a server playing script.
  Outcome run_once(const H2Script& script, const H2Request& req, int timeout_ms = 3000,
                   H2ServerOptions opts = {}, std::vector<test::ReceivedRequest>* seen = nullptr) {
    // Destroyed when run_once returns, so everything the caller wants to know about the request
    // must be copied out through seen before that.
    H2TestServer server({script}, opts);
    ByteStream* h2 = connect(server);
    if (h2 == nullptr) return Outcome{};
    Outcome o = test::h2_run(h2, req, deadline_after_ms(timeout_ms));
    // The session is released before the caller makes its leak check, and the outcome keeps its
    // own results.
    test::h2_drop(h2);
    if (seen != nullptr) {
      // Gives the server up to 500 ms to record the request. Without the wait, the copy below
      // could be taken too early.
      server.wait_requests(1, 500);
      *seen = server.requests();
    }
    return o;
  }
  // Built with the fixture, before the test body runs, so what a test allocates counts against it
  // until freed.
  test::LiveBlocks live_;
};

TEST_F(H2Exchange, HeaderBlockCarriesPseudoHeadersAndDropsConnectionFields) {
  HeaderList fields;
  header_list_init(&fields, 0, 0, 0, 0);
  // Host gives way to the request's authority, and fields that belong to a single HTTP/1.1
  // connection must not appear in HTTP/2. TE stays only because its value is trailers, compared
  // without regard to case.
  const char* pairs[][2] = {
      {"Host", "example.test"}, {"Connection", "keep-alive"}, {"Accept", "*/*"},
      {"Keep-Alive", "timeout=5"}, {"Proxy-Connection", "x"}, {"Transfer-Encoding", "chunked"},
      {"Upgrade", "h2c"}, {"TE", "Trailers"}, {"X-Mixed-Case", "Value"},
  };
  for (auto& p : pairs) ASSERT_EQ(header_list_add_cstr(&fields, p[0], p[1]), mv_ok);
  H2Request req = test::h2_get("/search?q=1", "example.test:8080");
  req.scheme = "https";
  req.headers = &fields;
  std::vector<test::ReceivedRequest> seen;
  Outcome o = run_once(H2Script().head("200", {}, true), req, 3000, {}, &seen);
  // Freed only after the run, because the request points to this list, and before the leak check,
  // which would count it.
  header_list_free(&fields);
  ASSERT_EQ(o.rc, mv_ok) << o.err.message;
  ASSERT_EQ(seen.size(), 1u);
  // The order is part of the check: pseudo-headers have to come before regular fields. Names go
  // out in lower case while values keep theirs, as "Trailers" and "Value" show. The authority is
  // the one with port 8080, not the value of the Host field.
  Fields expected = {{":method", "GET"},   {":scheme", "https"},
                     {":authority", "example.test:8080"}, {":path", "/search?q=1"},
                     {"accept", "*/*"},    {"te", "Trailers"},
                     {"x-mixed-case", "Value"}};
  EXPECT_EQ(seen[0].headers, expected);
  EXPECT_TRUE(live_.leak_free());
}

// Every field with a secret name, built in or the request's own, arrives as a never-indexed
// literal; nghttp2 alone would mark only authorization and short cookies.
TEST_F(H2Exchange, SecretFieldsGoOutNeverIndexed) {
  const char* const extra[] = {"X-Session", nullptr};
  const SecretNames extra_names{extra, nullptr};
  struct Case {
    const char* label;
    const SecretNames* names;
    std::vector<std::string> never_indexed;
  };
  const Case cases[] = {
      {"built-in names", nullptr,
       {"authorization", "cookie", "proxy-authorization", "x-api-key", "private-token",
        "x-amz-security-token"}},
      {"with the request's own", &extra_names,
       {"authorization", "cookie", "proxy-authorization", "x-api-key", "private-token",
        "x-amz-security-token", "x-session"}},
  };
  const char* pairs[][2] = {
      {"Authorization", "Bearer a-token"}, {"Cookie", "sid=0123456789abcdef0123456789abcdef"},
      {"Proxy-Authorization", "Basic cHc="}, {"X-Api-Key", "k"}, {"Accept", "*/*"},
      {"Private-Token", "p"}, {"X-Amz-Security-Token", "s"}, {"X-Session", "x"},
      {"X-Other", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HeaderList fields;
    header_list_init(&fields, 0, 0, 0, 0);
    for (auto& p : pairs) ASSERT_EQ(header_list_add_cstr(&fields, p[0], p[1]), mv_ok);
    H2Request req = test::h2_get("/");
    req.headers = &fields;
    req.secret_names = c.names;
    std::vector<test::ReceivedRequest> seen;
    Outcome o = run_once(H2Script().head("200", {}, true), req, 3000, {}, &seen);
    header_list_free(&fields);
    ASSERT_EQ(o.rc, mv_ok) << o.err.message;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].never_indexed, c.never_indexed);
    EXPECT_EQ(seen[0].get("x-session"), "x");  // what is sent stays the same
  }
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2Exchange, EmptyOrMissingPathSendsSlash) {
  // The cast gives both elements the type const char*. A bare nullptr has a type of its own, and
  // the list could not be deduced.
  for (const char* path : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(path == nullptr ? "null" : "empty");
    std::vector<test::ReceivedRequest> seen;
    Outcome o = run_once(H2Script().head("204", {}, true), test::h2_get(path), 3000, {}, &seen);
    ASSERT_EQ(o.rc, mv_ok) << o.err.message;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].get(":path"), "/");
    EXPECT_EQ(o.status, 204);
    // A head that carries END_STREAM is reported as having no body, so the caller need not wait
    // for DATA.
    EXPECT_EQ(o.no_body, 1);
  }
}

TEST_F(H2Exchange, CallerHostFieldBecomesTheAuthority) {
  RequestHead head;
  request_head_init(&head);
  head.method = "GET";
  head.target = "/vhost";
  ASSERT_EQ(header_list_add_cstr(&head.headers, "Host", "vhost.example:8443"), mv_ok);
  ASSERT_EQ(header_list_add_cstr(&head.headers, "Accept", "text/plain"), mv_ok);
  H2Request req;
  // No authority is given on its own here, so the value has to come from the Host field among the
  // head's headers.
  h2_request_from_head(&req, &head, "https", nullptr, 0, nullptr);
  std::vector<test::ReceivedRequest> seen;
  Outcome o = run_once(H2Script().head("200", {}, true), req, 3000, {}, &seen);
  // The request was built from head, so head is kept until the run has finished with it.
  request_head_free(&head);
  ASSERT_EQ(o.rc, mv_ok) << o.err.message;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].get(":authority"), "vhost.example:8443");
  EXPECT_EQ(seen[0].get(":path"), "/vhost");
  // The value must move, not be copied: sending both would name the host twice.
  EXPECT_FALSE(seen[0].has("host"));
}

// An IPv6 host keeps its brackets in :authority (RFC 3986 section 3.2.2), as in Host over
// HTTP/1.1: "::1:8443" would read as another address on the default port.
TEST_F(H2Exchange, IpLiteralAuthorityIsBracketed) {
  ParsedUrl url{};
  const std::string text = "https://[::1]:8443/v6";
  ASSERT_EQ(url_parse(&url, text.data(), text.data() + text.size()), mv_ok);
  RequestHeadHop hop{};
  hop.http2 = 1;
  RequestHead head;
  ErrorInfo err{};
  ASSERT_EQ(request_head_build(&head, &hop, &url, nullptr, nullptr, &err), mv_ok) << err.message;
  H2Request req;
  h2_request_from_head(&req, &head, "https", nullptr, 0, nullptr);
  std::vector<test::ReceivedRequest> seen;
  Outcome o = run_once(H2Script().head("200", {}, true), req, 3000, {}, &seen);
  request_head_free(&head);
  url_free(&url);
  ASSERT_EQ(o.rc, mv_ok) << o.err.message;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].get(":authority"), "[::1]:8443");
  EXPECT_EQ(seen[0].get(":path"), "/v6");
}

TEST_F(H2Exchange, RequestsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    const char* method;
    const char* te;
    const char* message;
  };
  const Case cases[] = {
      {"TE other than trailers", "GET", "gzip",
       "a TE header other than 'trailers' cannot be sent over HTTP/2"},
      {"method with CR LF", "GET\r\nX: y", nullptr, "the request method is not an RFC 7230 token"},
      {"method with a space", "GE T", nullptr, "the request method is not an RFC 7230 token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList fields;
    header_list_init(&fields, 0, 0, 0, 0);
    // Cases without a TE value send an empty list, so the method alone is what gets them refused.
    if (c.te != nullptr) {
      ASSERT_EQ(header_list_add_cstr(&fields, "te", c.te), mv_ok);
    }
    H2Request req = test::h2_get("/");
    req.method = c.method;
    req.headers = &fields;
    // The server is set up to answer, so an exchange that wrongly sent the request would succeed
    // and fail the check on the code.
    H2TestServer server({H2Script().head("200", {}, true)});
    ByteStream* h2 = connect(server);
    ASSERT_NE(h2, nullptr);
    Outcome o = test::h2_run(h2, req, deadline_after_ms(2000));
    EXPECT_EQ(o.rc, mv_http_parse_error);
    // Phase none, because the request is turned down before any reading or writing starts.
    EXPECT_EQ(o.err.phase, Phase::none);
    EXPECT_STREQ(o.err.message, c.message);
    // The session was not touched: the next request goes through.
    Outcome next = test::h2_run(h2, test::h2_get("/"), deadline_after_ms(2000));
    EXPECT_EQ(next.rc, mv_ok) << next.err.message;
    // Two exchanges ran but the server saw one request, which shows that no part of the refused
    // one reached it.
    EXPECT_EQ(server.requests().size(), 1u);
    test::h2_drop(h2);
    header_list_free(&fields);
  }
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2Exchange, ResponseShapes) {
  // The extra 123 bytes keep the size from being a multiple of the usual 16384-byte frame, so the
  // last DATA frame is a partial one. Incompressible content makes lost or swapped parts visible.
  const std::string big = incompressible(5 * 1048576 + 123);
  struct Case {
    const char* name;
    H2Script script;
    int32_t status;
    int32_t no_body;
    std::string body;
    Fields expected_headers;
    Fields expected_trailers;
  };
  // The interim case gives each head a field of its own, so any field of a 100 or 103 left in the
  // result would show up in the comparison of headers. In the last case END_STREAM has completed
  // the response, so the reset after it must not turn it into a failure.
  Case cases[] = {
      {"head with END_STREAM", H2Script().head("204", {{"x-a", "1"}}, true), 204, 1, "",
       {{"x-a", "1"}}, {}},
      {"small body", H2Script().head("200", {{"content-type", "text/plain"}}).data("hello", true),
       200, 0, "hello", {{"content-type", "text/plain"}}, {}},
      {"empty DATA ends the body", H2Script().head("200").data("", true), 200, 0, "", {}, {}},
      // Past both 4 MiB receive windows: arrives only if credit goes back as the pipe takes it.
      {"5 MiB over many DATA frames", H2Script().head("200").data(big, true), 200, 0, big, {},
       {}},
      {"trailers after the body",
       H2Script().head("200", {{"trailer", "x-check"}}).data("body", false).trailers(
           {{"x-check", "done"}, {"x-sum", "42"}}),
       200, 0, "body", {{"trailer", "x-check"}}, {{"x-check", "done"}, {"x-sum", "42"}}},
      {"interim 100 and 103 are dropped",
       H2Script().head("100", {{"x-interim", "a"}}).head("103", {{"link", "</s>"}}).head(
           "200", {{"x-final", "b"}}).data("ok", true),
       200, 0, "ok", {{"x-final", "b"}}, {}},
      {"reset NO_ERROR after END_STREAM", H2Script().head("200").data("all", true).rst(0), 200, 0,
       "all", {}, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The long timeout is for the body of 5 MiB. The small cases end as soon as their response
    // does.
    Outcome o = run_once(c.script, test::h2_get("/"), 10000);
    ASSERT_EQ(o.rc, mv_ok) << o.err.message;
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.no_body, c.no_body);
    // Sizes are compared first and contents through a plain bool, so a mismatch prints two numbers
    // and not megabytes of binary data.
    EXPECT_EQ(o.body.size(), c.body.size());
    EXPECT_TRUE(o.body == c.body);
    EXPECT_EQ(o.wire_bytes, c.body.size());
    EXPECT_EQ(o.headers, c.expected_headers);
    EXPECT_EQ(o.trailers, c.expected_trailers);
  }
  EXPECT_TRUE(live_.leak_free());
}

// n fields "<prefix><i>" with values of value_len bytes that neither HPACK's Huffman code nor
// its table can shrink (obs-text), so the header block is as large on the wire as in the list.
Fields bulky_fields(int n, const std::string& prefix, size_t value_len) {
  Fields out;
  std::string bytes = incompressible(static_cast<size_t>(n) * value_len);
  for (char& c : bytes) c = static_cast<char>(static_cast<uint8_t>(c) | 0x80);
  for (int i = 0; i < n; ++i) {
    out.emplace_back(prefix + std::to_string(i), bytes.substr(i * value_len, value_len));
  }
  return out;
}

// Heads and trailers as large as real servers send: a thousand fields, a single field of tens of
// KiB, and a head of about 250 KiB, which takes more CONTINUATION frames than nghttp2 allows by
// default.
TEST_F(H2Exchange, HeadsAndTrailersUpToTheLimits) {
  const Fields thousand = bulky_fields(1000, "x-f", 1);
  const Fields one_large = bulky_fields(1, "x-cookie", 60000);
  const Fields quarter_mib = bulky_fields(20, "x-fill", 12800);
  struct Case {
    const char* name;
    Fields head;
    Fields trailers;
  };
  const Case cases[] = {
      {"1000 fields in the head", thousand, {}},
      {"a single 60000-byte field", one_large, {}},
      {"a head of about 250 KiB", quarter_mib, {}},
      {"1000 trailer fields", {}, thousand},
      {"trailers of about 250 KiB", {}, quarter_mib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2Script script = H2Script().head("200", c.head);
    if (c.trailers.empty()) {
      script.data("ok", true);
    } else {
      script.data("ok", false).trailers(c.trailers);
    }
    Outcome o = run_once(script, test::h2_get("/"), 10000);
    ASSERT_EQ(o.rc, mv_ok) << o.err.message;
    EXPECT_EQ(o.body, "ok");
    EXPECT_TRUE(o.headers == c.head);
    EXPECT_TRUE(o.trailers == c.trailers);
  }
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2Exchange, ResponseFailures) {
  const Fields many = bulky_fields(1001, "x-f", 1);
  // 24 fields of 12800 bytes: about 300 KiB, past the 294144-byte header list limit.
  const Fields too_large = bulky_fields(24, "x-fill", 12800);
  struct Case {
    const char* name;
    H2Script script;
    ErrorCode code;
    const char* message;
    bool head_in;  // the failure comes while reading the body
  };
  Case cases[] = {
      {"reset NO_ERROR before END_STREAM", H2Script().head("200").data("part", false).rst(0),
       mv_io_error, "the server reset the HTTP/2 stream (NO_ERROR)", true},
      {"reset INTERNAL_ERROR after all DATA", H2Script().head("200").data("all", false).rst(2),
       mv_io_error, "the server reset the HTTP/2 stream (INTERNAL_ERROR)", true},
      {"reset NO_ERROR before any head", H2Script().rst(0), mv_io_error,
       "the server reset the HTTP/2 stream (NO_ERROR)", false},
      {"status 600", H2Script().head("600", {}, true), mv_http_parse_error,
       "invalid status code 600", false},
      {"status 099", H2Script().head("099", {}, true), mv_http_parse_error,
       "invalid status code 99", false},
      {"1001 fields in the head", H2Script().head("200", many, true), mv_http_parse_error,
       "the HTTP/2 response head has more than 1000 fields", false},
      {"a head past the size limit", H2Script().head("200", too_large, true), mv_http_parse_error,
       "the HTTP/2 response head exceeds the 294144-byte header list limit", false},
      {"1001 fields in the trailers", H2Script().head("200").data("b", false).pause(30).trailers(many),
       mv_http_parse_error, "the HTTP/2 trailer section has more than 1000 fields", true},
      {"trailers past the size limit",
       H2Script().head("200").data("b", false).pause(30).trailers(too_large), mv_http_parse_error,
       "the HTTP/2 trailer section exceeds the 294144-byte header list limit", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestServer server({c.script, H2Script().head("200").data("next", true)});
    ByteStream* h2 = connect(server);
    ASSERT_NE(h2, nullptr);
    Outcome o = test::h2_run(h2, test::h2_get("/"), deadline_after_ms(3000));
    EXPECT_EQ(o.rc, c.code);
    EXPECT_STREQ(o.err.message, c.message);
    EXPECT_EQ(o.err.phase, Phase::read);
    EXPECT_EQ(o.head_in, c.head_in);
    EXPECT_FALSE(o.retry_safe) << "the server saw the request";
    // Each failure is the stream's own: the session carries the next request.
    EXPECT_TRUE(h2_can_carry_another(h2));
    Outcome next = test::h2_run(h2, test::h2_get("/next"), deadline_after_ms(3000));
    EXPECT_EQ(next.rc, mv_ok) << next.err.message;
    EXPECT_EQ(next.body, "next");
    EXPECT_EQ(server.connections(), 1);
    test::h2_drop(h2);
  }
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2Exchange, RequestBodies) {
  // Far more than the 65535 bytes a server allows at first, so the upload finishes only if sending
  // resumes each time the server grants more credit.
  const std::string raw = incompressible(6 * 1048576 + 7);
  struct Case {
    const char* name;
    std::string raw;                  // sent raw when not empty
    std::vector<std::string> pieces;  // else streamed when not empty
    bool streamed;
  };
  std::vector<std::string> many_pieces;
  for (size_t at = 0, i = 0; at < raw.size(); ++i) {
    // Sizes jump about between 1 and 70000: the first three are 1, 7920 and 15839, and the tenth
    // is 1272, since 9 * 7919 = 71271 wraps at 70000. The minimum trims the last piece, so the
    // pieces join up to exactly raw.
    size_t n = std::min(raw.size() - at, static_cast<size_t>(1 + (i * 7919) % 70000));
    many_pieces.push_back(raw.substr(at, n));
    at += n;
  }
  // The streamed flag is separate because an empty list of pieces is a body too: the source is
  // asked and ends it at its first call. The last case has neither source nor bytes.
  Case cases[] = {
      {"raw 6 MiB", raw, {}, false},
      {"streamed 6 MiB in uneven pieces", "", many_pieces, true},
      {"streamed, first piece empty", "", {}, true},
      {"raw, 0 bytes", "", {}, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, since reading moves its position forward. Both it and the source
    // must outlive the run below.
    Pieces pieces{c.pieces};
    BodySource source = source_of(&pieces);
    H2Request req = test::h2_get("/upload");
    req.method = "POST";
    if (!c.raw.empty()) set_raw_body(&req, c.raw);
    if (c.streamed) req.source = &source;
    std::vector<test::ReceivedRequest> seen;
    Outcome o = run_once(H2Script().head("201", {}, true), req, 20000, {}, &seen);
    ASSERT_EQ(o.rc, mv_ok) << o.err.message;
    EXPECT_EQ(o.status, 201);
    ASSERT_EQ(seen.size(), 1u);
    // One branch makes a new string, so the conditional yields a temporary, and the const
    // reference keeps it alive to the end of the loop body. For the streamed case without pieces
    // the length is 0 and the expected body is empty.
    const std::string& expected = c.streamed ? raw.substr(0, c.pieces.empty() ? 0 : raw.size())
                                             : c.raw;
    EXPECT_EQ(seen[0].body.size(), expected.size());
    EXPECT_TRUE(seen[0].body == expected);
    EXPECT_TRUE(seen[0].ended);
    // body_sent counts body bytes only, without framing, so it must equal the size of the body for
    // raw and streamed uploads alike.
    EXPECT_EQ(o.body_sent, expected.size());
  }
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2Exchange, FailingBodyFunctionEndsTheRequestWithItsOwnError) {
  struct Case {
    const char* message;  // what body_read records; null: nothing
    ErrorCode code;
    const char* expected;
  };
  // A body function that records its own error keeps its code and message. One that returns only a
  // code gets a general message, so the caller is not left with an empty error.
  const Case cases[] = {
      {"the source broke", mv_body_not_replayable, "the source broke"},
      {nullptr, mv_io_error, "the request body function failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Pieces pieces{{"one", "two", "three"}};
    // The third call fails, so "one" and "two" have been taken by then. That makes the 6 bytes
    // expected in body_sent.
    pieces.fail_at = 2;
    pieces.fail_message = c.message;
    BodySource source = source_of(&pieces);
    H2Request req = test::h2_get("/upload");
    req.method = "PUT";
    req.source = &source;
    H2ServerOptions opts;
    // The script starts at the request headers, because the body never completes. Its pause of 500
    // ms holds the answer back, so that the failing source and not the response decides the
    // outcome.
    opts.respond_on_headers = true;
    Outcome o = run_once(H2Script().pause(500).head("200", {}, true), req, 3000, opts);
    EXPECT_EQ(o.rc, c.code);
    EXPECT_STREQ(o.err.message, c.expected);
    EXPECT_EQ(o.body_sent, 6u);
  }
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2Exchange, UploadIntoAWindowThatNeverOpensEndsAtTheDeadline) {
  // 1 MiB is well past the initial window, so the upload is certain to block once no more credit
  // comes.
  const std::string raw = incompressible(1048576);
  H2Request req = raw_upload(raw);
  H2ServerOptions opts;
  // The server never returns credit, so nothing but the deadline can end this exchange.
  opts.stall_uploads = true;
  auto t0 = std::chrono::steady_clock::now();
  Outcome o = run_once(H2Script().head("200", {}, true), req, 400, opts);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(o.rc, mv_timeout_error) << o.err.message;
  EXPECT_EQ(o.body_sent, 65535u) << "only the server's initial window may be sent";
  // The exchange must wait for most of its 400 ms and not give up at the first blocked write, but
  // it must also end soon after them.
  EXPECT_GE(ms, 350);
  EXPECT_LT(ms, 2000);
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2Exchange, ResponseWhileTheUploadIsStillGoingAndResetNoErrorIsSuccess) {
  // RFC 9113 section 8.1: the server answers in full, then stops the upload with NO_ERROR.
  const std::string raw = incompressible(1048576);
  H2Request req = raw_upload(raw);
  H2ServerOptions opts;
  // With uploads stalled and the answer triggered by the headers, the whole response arrives while
  // most of the body is still waiting for credit.
  opts.stall_uploads = true;
  opts.respond_on_headers = true;
  // The pause puts the reset after the complete response instead of right beside it.
  Outcome o = run_once(H2Script().head("413").data("too big", true).pause(30).rst(0), req, 3000,
                       opts);
  ASSERT_EQ(o.rc, mv_ok) << o.err.message;
  EXPECT_EQ(o.status, 413);
  EXPECT_EQ(o.body, "too big");
  // Success does not mean that the upload finished: the unsent rest is given up once the response
  // is complete.
  EXPECT_LT(o.body_sent, raw.size());
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2Exchange, SessionCarriesRequestsOneAfterAnother) {
  // The scripts answer the requests in order. The bodies differ, so an answer that reached the
  // wrong request would be noticed.
  H2TestServer server({H2Script().head("200").data("first", true),
                       H2Script().head("200").data("second", true)});
  ByteStream* h2 = connect(server);
  ASSERT_NE(h2, nullptr);
  EXPECT_TRUE(h2_can_carry_another(h2));
  Outcome a = test::h2_run(h2, test::h2_get("/a"), deadline_after_ms(2000));
  ASSERT_EQ(a.rc, mv_ok) << a.err.message;
  EXPECT_TRUE(h2_can_carry_another(h2));
  Outcome b = test::h2_run(h2, test::h2_get("/b"), deadline_after_ms(2000));
  ASSERT_EQ(b.rc, mv_ok) << b.err.message;
  EXPECT_EQ(a.body, "first");
  EXPECT_EQ(b.body, "second");
  // One connection for both answers proves that the second request reused the session.
  EXPECT_EQ(server.connections(), 1);
  test::h2_drop(h2);
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2Exchange, NotASessionOrNotUsable) {
  static const ByteStreamOps kOtherOps = {"other", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  ByteStream other{&kOtherOps, nullptr};
  H2Request req = test::h2_get("/");
  HeadOnly x;
  EXPECT_EQ(x.exchange(&other, req, 100), mv_io_error);
  EXPECT_STREQ(x.err.message, "not an HTTP/2 connection");
  EXPECT_EQ(x.stream, nullptr);
  bool done = true;
  EXPECT_EQ(h2_read_body_step(nullptr, nullptr, &done, deadline_after_ms(100), &x.err),
            mv_io_error);
  EXPECT_STREQ(x.err.message, "not an HTTP/2 stream");
  EXPECT_FALSE(done);

  H2TestServer server({H2Script().close()});
  ByteStream* h2 = connect(server);
  ASSERT_NE(h2, nullptr);
  Outcome failed = test::h2_run(h2, req, deadline_after_ms(2000));
  ASSERT_NE(failed.rc, mv_ok);
  error_clear(&x.err);
  EXPECT_EQ(x.exchange(h2, req, 100), mv_io_error);
  EXPECT_STREQ(x.err.message, "this HTTP/2 connection cannot carry another request");
  EXPECT_EQ(x.err.phase, Phase::write);
  test::h2_drop(h2);
  header_list_free(&x.headers);
  EXPECT_TRUE(live_.leak_free());
}

// A sink that takes up to limit bytes and then asks for the transfer to end.
struct StopSink {
  // The threshold is tested after a whole piece has been stored, so got can end up longer than
  // limit. With limit 20000 and pieces of 16384 bytes, the second piece brings it to 32768 and
  // stops the transfer.
  uint64_t limit;
  std::string got;
};

// Stores first and decides afterwards, so the piece that reaches the limit is kept. Stopping takes
// both the stopped mark on the sink and an error code, which the exchange then returns to its
// caller.
ErrorCode stop_sink_write(BodySink* sink, const uint8_t* bytes, uint64_t n, ErrorInfo* err) {
  auto* s = static_cast<StopSink*>(sink->ctx);
  s->got.append(reinterpret_cast<const char*>(bytes), n);
  if (s->got.size() >= s->limit) {
    sink->stopped = 1;
    error_set(err, mv_cancelled_error, Phase::read, "the sink stopped the transfer");
    return mv_cancelled_error;
  }
  return mv_ok;
}

TEST_F(H2Exchange, SinkThatStopsResetsTheStreamAndKeepsTheSession) {
  const std::string big = incompressible(3 * 1048576);
  H2TestServer server({H2Script().head("200").data(big, true),
                       H2Script().head("200").data(big, true)});
  ByteStream* h2 = connect(server);
  ASSERT_NE(h2, nullptr);
  StopSink stop{20000, {}};
  BodySink sink{stop_sink_write, nullptr, nullptr, nullptr, &stop, 0, 0};
  Outcome a = test::h2_run(h2, test::h2_get("/a"), deadline_after_ms(3000), &sink);
  EXPECT_EQ(a.rc, mv_cancelled_error);
  EXPECT_TRUE(a.cancelled);
  EXPECT_TRUE(h2_can_carry_another(h2));
  // The DATA still in flight for the reset stream must not eat the connection window: the next
  // 3 MiB body needs most of it.
  Outcome b = test::h2_run(h2, test::h2_get("/b"), deadline_after_ms(5000));
  ASSERT_EQ(b.rc, mv_ok) << b.err.message;
  EXPECT_TRUE(b.body == big);
  EXPECT_EQ(server.connections(), 1);
  test::h2_drop(h2);
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2Exchange, CancelWithBufferedDataReturnsItsCredit) {
  const std::string big = incompressible(4 * 1048576);
  H2TestServer server({H2Script().head("200").data(big, true),
                       H2Script().head("200").data(big, true)});
  ByteStream* h2 = connect(server);
  ASSERT_NE(h2, nullptr);
  // Named: the session may keep pointing into the request while its body is pumped.
  H2Request req = test::h2_get("/a");
  HeadOnly a;
  ASSERT_EQ(a.exchange(h2, req, 2000), mv_ok) << a.err.message;
  H2Session* s = h2_session_of(h2);
  H2Stream* st = a.stream;
  for (int i = 0; i < 100 && st->data.length == 0; ++i) {
    ASSERT_EQ(h2_pump(s, deadline_after_ms(2000), &a.err), mv_ok) << a.err.message;
  }
  ASSERT_GT(st->data.length, 0u);
  h2_cancel_stream(st, deadline_after_ms(1000));
  EXPECT_EQ(st->data.length, 0u);
  EXPECT_TRUE(st->stream_cancelled);
  EXPECT_TRUE(h2_can_carry_another(h2));
  h2_cancel_stream(st, deadline_after_ms(1000));  // a second cancel does nothing
  EXPECT_FALSE(s->broken);
  a.done();
  Outcome b = test::h2_run(h2, test::h2_get("/b"), deadline_after_ms(5000));
  ASSERT_EQ(b.rc, mv_ok) << b.err.message;
  EXPECT_TRUE(b.body == big);
  test::h2_drop(h2);
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2Exchange, DataLeftBufferedByAClosedStreamReturnsItsCreditWhenFreed) {
  // A streamed body given up after its whole DATA had arrived (the stream is closed, so there is
  // nothing to cancel) leaves the session reusable with that DATA never delivered. Enough such
  // bodies fill the connection window: unless freeing each stream returns its credit, the body
  // after them can never arrive in full.
  const std::string body = incompressible(1000000);
  const int rounds = kH2ConnectionWindowBytes / static_cast<int>(body.size()) + 1;
  H2TestServer server({H2Script().head("200").data(body, true)});
  ByteStream* h2 = connect(server);
  ASSERT_NE(h2, nullptr);
  H2Session* s = h2_session_of(h2);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    H2Request req = test::h2_get("/left");
    HeadOnly left;
    ASSERT_EQ(left.exchange(h2, req, 2000), mv_ok) << left.err.message;
    for (int i = 0; i < 1000 && !left.stream->stream_closed; ++i) {
      ASSERT_EQ(h2_pump(s, deadline_after_ms(2000), &left.err), mv_ok) << left.err.message;
    }
    ASSERT_TRUE(left.stream->stream_closed);
    ASSERT_EQ(left.stream->data.length, body.size());
    left.done();
    ASSERT_TRUE(h2_can_carry_another(h2));
  }
  Outcome last = test::h2_run(h2, test::h2_get("/read"), deadline_after_ms(3000));
  ASSERT_EQ(last.rc, mv_ok) << last.err.message;
  EXPECT_TRUE(last.body == body);
  EXPECT_EQ(server.connections(), 1);
  test::h2_drop(h2);
  EXPECT_TRUE(live_.leak_free());
}

TEST_F(H2Exchange, KeepRequestBodyCopiesWhatNghttp2HasNotTaken) {
  // A response arrives while the upload is stalled by flow control; the caller's body then goes
  // away and the rest must come from the private copy.
  std::string raw = incompressible(100000);
  const std::string expected = raw;
  H2ServerOptions opts;
  opts.respond_on_headers = true;
  opts.stall_uploads = true;
  H2TestServer server({H2Script().head("200", {}, true)}, opts);
  ByteStream* h2 = connect(server);
  ASSERT_NE(h2, nullptr);
  H2Request req = raw_upload(raw);
  HeadOnly upload;
  ASSERT_EQ(upload.exchange(h2, req, 2000), mv_ok) << upload.err.message;
  H2Stream* s = upload.stream;
  EXPECT_EQ(s->body_pos, 65535u);
  ASSERT_EQ(h2_keep_request_body(s, &upload.err), mv_ok);
  ASSERT_NE(s->body_copy, nullptr);
  EXPECT_EQ(s->body_length, 100000u - 65535u);
  EXPECT_EQ(s->body_pos, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s->body_copy), s->body_length),
            expected.substr(65535));
  raw.assign(raw.size(), 'x');
  EXPECT_EQ(h2_keep_request_body(s, &upload.err), mv_ok) << "a second call keeps the copy";
  EXPECT_EQ(s->body_length, 100000u - 65535u);
  upload.done();
  test::h2_drop(h2);
  EXPECT_TRUE(live_.leak_free());
}

// The main paths with every allocation failing in turn: each run ends as the untouched one did or
// in mv_memory_error, and nothing leaks, nghttp2's own memory included (it comes from the
// counting allocator).
TEST_F(H2Exchange, MainPathsUnderAllocationFailure) {
  const std::string body = incompressible(40000);
  struct Case {
    const char* name;
    H2Script script;
    bool post_raw;
    bool post_streamed;
  };
  Case cases[] = {
      {"GET with body and trailers",
       H2Script().head("200", {{"x-a", "b"}}).data(body, false).trailers({{"x-t", "1"}}), false,
       false},
      {"POST raw", H2Script().head("200").data("ok", true), true, false},
      {"POST streamed", H2Script().head("200").data("ok", true), false, true},
      {"reset mid-body", H2Script().head("200").data("part", false).rst(2), false, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    H2TestServer server({c.script});
    // One session, one request; *connect_rc is why there is no session, if there is none (a
    // memory failure of tcp_connect comes without a record).
    auto run = [&](ErrorCode* connect_rc) {
      Outcome o;
      ByteStream* tcp = nullptr;
      ByteStream* h2 = nullptr;
      *connect_rc = tcp_connect(&tcp, "127.0.0.1", server.port(), deadline_after_ms(2000),
                                nullptr, &o.err);
      if (*connect_rc == mv_ok) {
        *connect_rc = h2_session_start(&h2, tcp, 0, &o.err);
        if (*connect_rc != mv_ok) test::h2_drop(tcp);
      }
      if (*connect_rc != mv_ok) return o;
      Pieces pieces{{body.substr(0, 1000), body.substr(1000)}};
      BodySource source = source_of(&pieces);
      H2Request req = test::h2_get("/");
      if (c.post_raw) {
        req.method = "POST";
        set_raw_body(&req, body);
      }
      if (c.post_streamed) {
        req.method = "POST";
        req.source = &source;
      }
      o = test::h2_run(h2, req, deadline_after_ms(3000));
      test::h2_drop(h2);
      return o;
    };
    ErrorCode connect_rc = mv_ok;
    const Outcome untouched = run(&connect_rc);
    ASSERT_EQ(connect_rc, mv_ok) << untouched.err.message;
    ASSERT_TRUE(untouched.head_in) << untouched.err.message;
    test::for_each_allocation_failure([&] {
      Outcome o = run(&connect_rc);
      if (connect_rc != mv_ok) {
        EXPECT_EQ(connect_rc, mv_memory_error) << o.err.message;
        return;
      }
      if (o.rc == mv_memory_error) {
        EXPECT_EQ(o.err.code, mv_memory_error);
        EXPECT_STRNE(o.err.message, "");
        return;
      }
      EXPECT_EQ(o.rc, untouched.rc) << error_code_name(static_cast<uint32_t>(o.rc)) << " "
                                    << o.err.message;
      EXPECT_STREQ(o.err.message, untouched.err.message);
      EXPECT_EQ(o.status, untouched.status);
      EXPECT_EQ(o.headers, untouched.headers);
      EXPECT_TRUE(o.body == untouched.body) << o.body.size() << " body bytes";
      EXPECT_EQ(o.trailers, untouched.trailers);
    });
  }
}

// nginx from tools/peers/nginx.sh. Its directory comes from MORVEL_PEERS_DIR (tools/test.sh
// starts the peers and sets it before the native tests). Without that variable the nginx tests
// skip; with it, a peer that is missing, refuses or fails its handshake fails the test.
const char* peers_dir() {
  const char* dir = std::getenv("MORVEL_PEERS_DIR");
  return dir != nullptr && dir[0] != '\0' ? dir : nullptr;
}

constexpr char kNoPeers[] = "MORVEL_PEERS_DIR is not set (tools/test.sh starts nginx and sets it)";

// The port of a kind from the peer's port map, or 0 when the map does not list it.
int peer_port(const char* dir, const char* kind) {
  std::ifstream in(std::string(dir) + "/nginx-tls.ports");
  std::string line;
  std::string key = std::string(kind) + "=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoi(line.c_str() + key.size());
  }
  return 0;
}

// A TCP connection to the peer, or null with the reason in *err.
ByteStream* peer_tcp(int port, ErrorInfo* err) {
  ByteStream* tcp = nullptr;
  error_clear(err);
  if (tcp_connect(&tcp, "127.0.0.1", static_cast<uint16_t>(port), deadline_after_ms(1000), nullptr,
                  err) != mv_ok) {
    return nullptr;
  }
  return tcp;
}

// Sends five requests over one session, so each also checks that the one before left the
// connection in order. A failed ASSERT only leaves this helper, and the calling test still goes on
// to drop the session.
void nginx_conversation(ByteStream* h2, const char* scheme, const char* authority) {
  // The request points to the path and authority strings, which are literals in the calls here and
  // so outlive each run.
  auto get = [&](const char* path) {
    H2Request req = test::h2_get(path, authority);
    req.scheme = scheme;
    return req;
  };
  Outcome a = test::h2_run(h2, get("/hello.txt"), deadline_after_ms(5000));
  ASSERT_EQ(a.rc, mv_ok) << a.err.message;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello from nginx\n");
  EXPECT_TRUE(h2_can_carry_another(h2));

  Outcome b = test::h2_run(h2, get("/big.bin"), deadline_after_ms(20000));
  ASSERT_EQ(b.rc, mv_ok) << b.err.message;
  // 8 MiB is twice the 4 MiB receive window, so the body arrives in full only if credit keeps
  // going back to nginx.
  EXPECT_EQ(b.body.size(), 8u * 1048576u);

  Outcome t = test::h2_run(h2, get("/chunked"), deadline_after_ms(5000));
  ASSERT_EQ(t.rc, mv_ok) << t.err.message;
  EXPECT_EQ(test::field(t.trailers, "x-trailer-check"), "done");

  Outcome c = test::h2_run(h2, get("/no-such-file"), deadline_after_ms(5000));
  ASSERT_EQ(c.rc, mv_ok) << c.err.message;
  EXPECT_EQ(c.status, 404);

  // nginx answers a POST to a static file with 405, possibly before the whole body is in.
  const std::string upload = incompressible(2 * 1048576);
  H2Request post = get("/hello.txt");
  post.method = "POST";
  set_raw_body(&post, upload);
  Outcome d = test::h2_run(h2, post, deadline_after_ms(10000));
  ASSERT_EQ(d.rc, mv_ok) << d.err.message;
  EXPECT_EQ(d.status, 405);
  // The early 405 may or may not leave the session reusable, and both are accepted. The probe and
  // the session's own answer must agree, though: 1 from the probe exactly when no other request
  // can be carried.
  EXPECT_EQ(stream_probe(h2, 0) == 1, !h2_can_carry_another(h2));
}

TEST_F(H2Exchange, NginxCleartextByPriorKnowledge) {
  const char* dir = peers_dir();
  if (dir == nullptr) GTEST_SKIP() << kNoPeers;
  int port = peer_port(dir, "h2c");
  ASSERT_GT(port, 0) << "no h2c port in " << dir << "/nginx-tls.ports";
  ErrorInfo err;
  ByteStream* tcp = peer_tcp(port, &err);
  ASSERT_NE(tcp, nullptr) << "nginx h2c on port " << port << ": " << err.message;
  ByteStream* h2 = nullptr;
  ASSERT_EQ(h2_session_start(&h2, tcp, 65536, &err), mv_ok) << err.message;
  nginx_conversation(h2, "http", "127.0.0.1");
  test::h2_drop(h2);
  EXPECT_TRUE(live_.leak_free());
}

// An HTTP/2 session over TLS to the peer, or null with why in *why.
ByteStream* peer_tls_h2(int port, const std::string& ca, std::string* why) {
  ErrorInfo err;
  ByteStream* tcp = peer_tcp(port, &err);
  if (tcp == nullptr) {
    *why = "nginx h2 on port " + std::to_string(port) + ": " + err.message;
    return nullptr;
  }
  TlsOptions opts;
  tls_options_init(&opts);
  if (!test::trust_test_ca(&opts, ca)) {
    *why = "cannot trust the test CA";
    return nullptr;
  }
  opts.alpn = "h2,http/1.1";
  ByteStream* tls = nullptr;
  if (tls_connect(&tls, tcp, "localhost", &opts, deadline_after_ms(5000), &err) != mv_ok) {
    test::h2_drop(tcp);
    *why = err.message;
    return nullptr;
  }
  TlsInfo info;
  if (!tls_get_info(tls, &info) || !alpn_is_h2(info.alpn)) {
    test::h2_drop(tls);
    *why = "the peer did not negotiate h2";
    return nullptr;
  }
  ByteStream* h2 = nullptr;
  if (h2_session_start(&h2, tls, 65536, &err) != mv_ok) {
    test::h2_drop(tls);
    *why = err.message;
    return nullptr;
  }
  return h2;
}

TEST_F(H2Exchange, NginxOverTlsWithAlpnH2) {
  const char* dir = peers_dir();
  if (dir == nullptr) GTEST_SKIP() << kNoPeers;
  const std::string ca = std::string(dir) + "/certs/ca.pem";
  ASSERT_TRUE(std::ifstream(ca).good()) << "no peer CA at " << ca;
  int port = peer_port(dir, "h2");
  ASSERT_GT(port, 0) << "no h2 port in " << dir << "/nginx-tls.ports";
  std::string why;
  // The first connection fills the process-wide TLS context cache; count from the second.
  ByteStream* warm = peer_tls_h2(port, ca, &why);
  ASSERT_NE(warm, nullptr) << why;
  test::h2_drop(warm);
  test::LiveBlocks live;
  ByteStream* h2 = peer_tls_h2(port, ca, &why);
  ASSERT_NE(h2, nullptr) << why;
  EXPECT_STREQ(h2_transport(h2)->ops->name, "tls");
  nginx_conversation(h2, "https", "localhost");
  test::h2_drop(h2);
  EXPECT_TRUE(live.leak_free());
}

}  // namespace
}  // namespace mv
