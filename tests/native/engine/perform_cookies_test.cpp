// Cookies through the perform loop: every hop of a redirect chain sends what the jar holds for its
// URL and stores what its response sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cookie_store.h"
#include "engine/perform.h"
#include "engine/records.h"
#include "h2/h2_test_server.h"
#include "net/tcp.h"
#include "support/alloc_check.h"
#include "support/script_server.h"

namespace mv {
namespace {

using test::for_each_allocation_failure;
using test::LiveBlocks;
using test::Script;
using test::ScriptServer;

std::string port_of(const ScriptServer& server) { return std::to_string(server.port()); }

// The Cookie field of a recorded request head, or "(none)".
std::string cookie_sent(const std::string& request) {
  size_t at = request.find("\r\nCookie: ");
  if (at == std::string::npos) return "(none)";
  at += 10;
  return request.substr(at, request.find("\r\n", at) - at);
}

// Every host name reaches the loopback server on the URL's port, so that hops can cross sites.
ErrorCode connect_loopback(void*, const char*, uint16_t port, ByteStream** out, ErrorInfo* err) {
  ConnectOptions copts;
  std::memset(&copts, 0, sizeof copts);
  return tcp_connect(out, "127.0.0.1", port, deadline_after_ms(5000), &copts, err);
}

struct CookieCall {
  CookieStore* store = nullptr;
  RequestOptions opts{};
  Request req{};
  Response resp{};
  ErrorInfo err{};
  std::vector<const char*> names;
  std::vector<const char*> values;

  CookieCall() {
    request_options_init(&opts);
    ErrorInfo open_err{};
    EXPECT_EQ(cookie_store_open(&store, nullptr, cookie_store_now(), nullptr, &open_err), mv_ok);
    opts.cookies = store;
    opts.connect = connect_loopback;
  }
  ~CookieCall() {
    response_free(&resp);
    cookie_store_free(store);
  }
  ErrorCode run(const std::string& url, const char* method = "GET") {
    req.method = method;
    req.header_names = names.data();
    req.header_values = values.data();
    req.header_count = names.size();
    return perform_request(&resp, url.c_str(), &req, &opts, &err);
  }
};

std::string redirect(const std::string& location, const std::string& set_cookies) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\n" + set_cookies +
         "Content-Length: 0\r\n\r\n";
}

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(PerformCookies, LoginKeepsTheCookiesOfEveryHop) {
  LiveBlocks live;
  {
    ScriptServer server(std::vector<Script>{
        Script().read_request().send(
            redirect("/step", "Set-Cookie: sid=abc; Path=/; HttpOnly\r\n")),
        Script().read_request().send(redirect("/home", "Set-Cookie: step=2; Path=/\r\n")),
        Script().read_request().send(kOk)});
    ASSERT_TRUE(server.ok());
    CookieCall c;
    // The caller's own Cookie field stays on same-origin hops and is joined by the jar's.
    c.names = {"Cookie"};
    c.values = {"own=1"};
    ASSERT_EQ(c.run("http://127.0.0.1:" + port_of(server) + "/login", "POST"), mv_ok)
        << c.err.message;
    EXPECT_EQ(c.resp.status, 200);
    EXPECT_EQ(cookie_sent(server.received(0)), "own=1");
    EXPECT_EQ(cookie_sent(server.received(1)), "own=1; sid=abc");
    EXPECT_EQ(cookie_sent(server.received(2)), "own=1; sid=abc; step=2");
    EXPECT_EQ(c.store->jar.count, 2u);
  }
  EXPECT_TRUE(live.leak_free());
}

TEST(PerformCookies, HopsToOtherHostsGetOnlyTheirCookies) {
  // Servers made last to first, so that each Location can name the next one's port.
  ScriptServer last(Script().read_request().send(kOk));
  ScriptServer back(Script().read_request().send(
      redirect("http://app.test:" + port_of(last) + "/done", "")));
  ScriptServer other(Script().read_request().send(
      redirect("http://app.test:" + port_of(back) + "/back", "Set-Cookie: theirs=5\r\n")));
  ScriptServer api(Script().read_request().send(
      redirect("http://other.test:" + port_of(other) + "/", "")));
  ScriptServer app(Script().read_request().send(redirect(
      "http://api.app.test:" + port_of(api) + "/v1",
      "Set-Cookie: host=1; Path=/\r\nSet-Cookie: wide=2; Domain=app.test; Path=/\r\n"
      "Set-Cookie: foreign=3; Domain=other.test\r\nSet-Cookie: suffix=4; Domain=test\r\n"
      "Set-Cookie: notsecure=6; Secure\r\n")));
  for (const ScriptServer* server : {&last, &back, &other, &api, &app}) {
    ASSERT_TRUE(server->ok());
  }
  CookieCall c;
  // A Secure cookie already in the jar never goes over http.
  Cookie secure{};
  char name[] = "sec", value[] = "s", domain[] = "app.test", path[] = "/";
  secure.name = name;
  secure.value = value;
  secure.domain = domain;
  secure.path = path;
  secure.host_only = 1;
  secure.secure = 1;
  ASSERT_EQ(cookie_jar_put(&c.store->jar, &secure, cookie_store_now()), mv_ok);
  ASSERT_EQ(c.run("http://app.test:" + port_of(app) + "/"), mv_ok) << c.err.message;
  EXPECT_EQ(c.resp.redirects, 4);
  EXPECT_EQ(cookie_sent(app.received(0)), "(none)");
  // Ports play no part (RFC 6265 section 8.5); hosts and Domain do.
  EXPECT_EQ(cookie_sent(api.received(0)), "wide=2");
  EXPECT_EQ(cookie_sent(other.received(0)), "(none)");
  EXPECT_EQ(cookie_sent(back.received(0)), "host=1; wide=2");
  EXPECT_EQ(cookie_sent(last.received(0)), "host=1; wide=2");
  // sec, host, wide and the other site's own.
  EXPECT_EQ(c.store->jar.count, 4u);
}

// Over HTTP/2 the jar's cookies go out as one cookie field too, and a response's set-cookie
// fields are kept.
TEST(PerformCookies, Http2SendsAndStores) {
  LiveBlocks live;
  {
    test::H2TestServer server({test::H2Script().head("200", {{"set-cookie", "h2=yes; Path=/"},
                                                              {"set-cookie", "more=1; Path=/"}})
                                   .data("ok", true)});
    ASSERT_NE(server.port(), 0);
    CookieCall c;
    c.opts.http_version = HttpVersion::required;
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    ASSERT_EQ(c.run(url), mv_ok) << c.err.message;
    response_free(&c.resp);
    ASSERT_EQ(c.run(url), mv_ok) << c.err.message;
    ASSERT_TRUE(server.wait_requests(2, 2000));
    std::vector<test::ReceivedRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].has("cookie"));
    EXPECT_EQ(seen[1].get("cookie"), "h2=yes; more=1");
  }
  EXPECT_TRUE(live.leak_free());
}

// Every allocation of a two-hop request with a jar fails in turn: the request fails with
// mv_memory_error and nothing leaks, or it succeeds with the jar's cookies sent.
TEST(PerformCookies, AllocationFailures) {
  int successes = 0;
  for_each_allocation_failure([&] {
    ScriptServer server(std::vector<Script>{
        Script().read_request().send(redirect("/b", "Set-Cookie: hop=1\r\n")),
        Script().read_request().send(
            "HTTP/1.1 200 OK\r\nSet-Cookie: last=2\r\nContent-Length: 2\r\n\r\nok")});
    if (!server.ok()) return;
    CookieStore* store = nullptr;
    ErrorInfo err{};
    if (cookie_store_open(&store, nullptr, cookie_store_now(), nullptr, &err) != mv_ok) return;
    RequestOptions opts;
    request_options_init(&opts);
    opts.cookies = store;
    opts.timeout_ms = 5000;
    Response resp{};
    ErrorCode rc = perform_request(&resp, ("http://127.0.0.1:" + port_of(server) + "/a").c_str(),
                                   nullptr, &opts, &err);
    if (rc == mv_ok) {
      successes += 1;
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(cookie_sent(server.received(1)), "hop=1");
      EXPECT_EQ(store->jar.count, 2u);
    } else {
      EXPECT_EQ(rc, mv_memory_error) << err.message;
      EXPECT_STRNE(err.message, "");
    }
    response_free(&resp);
    cookie_store_free(store);
  });
  EXPECT_GE(successes, 1);
}

// A jar kept in a file that cannot be written fails the request that changed it, with the file's
// error; a request that changed nothing does not touch the file.
TEST(PerformCookies, AFileThatCannotBeSavedFailsTheRequest) {
  LiveBlocks live;
  {
    ScriptServer server(std::vector<Script>{
        Script().read_request().send(kOk),
        Script().read_request().send(
            "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 2\r\n\r\nok")});
    ASSERT_TRUE(server.ok());
    const char* path = "/nonexistent-dir-for-morvel/cookies.txt";
    CookieStore* store = nullptr;
    ErrorInfo err{};
    ASSERT_EQ(cookie_store_open(&store, path, cookie_store_now(), nullptr, &err), mv_ok);
    CookieCall c;
    cookie_store_free(c.store);
    c.store = store;
    c.opts.cookies = store;
    std::string url = "http://127.0.0.1:" + port_of(server) + "/";
    EXPECT_EQ(c.run(url), mv_ok) << c.err.message;
    response_free(&c.resp);
    EXPECT_EQ(c.run(url), mv_io_error);
    EXPECT_EQ(std::string(c.err.message), std::string("cannot save the cookie file ") + path);
    EXPECT_EQ(c.store->jar.count, 1u);
  }
  EXPECT_TRUE(live.leak_free());
}

}  // namespace
}  // namespace mv
