// The head observer of a perform: told of every hop's head as written and every final head as
// received, in order, while the request runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/perform.h"
#include "engine/records.h"
#include "h2/h2_test_server.h"
#include "http/header_list.h"
#include "support/script_server.h"

namespace mv {
namespace {

struct Seen {
  std::vector<std::string> lines;  // "> <head>" for a head sent, "< <status> <fields>" received
};

void on_sent(void* data, const uint8_t* head, uint64_t len) {
  static_cast<Seen*>(data)->lines.push_back(
      "> " + std::string(reinterpret_cast<const char*>(head), len));
}

void on_received(void* data, int32_t status, int32_t major, int32_t minor,
                 const HeaderList* headers) {
  std::string line = "< " + std::to_string(major) + "." + std::to_string(minor) + " " +
                     std::to_string(status);
  const char* location = header_list_get(headers, "Location");
  if (location != nullptr) line += std::string(" Location: ") + location;
  static_cast<Seen*>(data)->lines.push_back(line);
}

std::string head_of(const std::string& bytes) {
  size_t end = bytes.find("\r\n\r\n");
  return end == std::string::npos ? bytes : bytes.substr(0, end + 4);
}

TEST(PerformObserver, EveryHopsHeadsInOrder) {
  // Each hop on its own connection (no pool): a redirect, then an interim head before the final.
  test::ScriptServer server(std::vector<test::Script>{
      test::Script().read_request().send(
          "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"),
      test::Script().read_request().send(
          "HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n"
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
  });
  ASSERT_TRUE(server.ok());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/a";
  Seen seen;
  HeadObserver heads = {on_sent, on_received, &seen};
  RequestOptions opts;
  request_options_init(&opts);
  opts.proxy_set = 1;
  opts.heads = &heads;
  Response resp{};
  ErrorInfo err{};
  ASSERT_EQ(perform_request(&resp, url.c_str(), nullptr, &opts, &err), mv_ok) << err.message;
  response_free(&resp);
  ASSERT_EQ(seen.lines.size(), 4u);
  EXPECT_EQ(seen.lines[0], "> " + head_of(server.received(0)));
  EXPECT_EQ(seen.lines[1], "< 1.1 302 Location: /b");
  EXPECT_EQ(seen.lines[2], "> " + head_of(server.received(1)));
  EXPECT_EQ(seen.lines[3], "< 1.1 200");
}

// Over HTTP/2 the head is shown in the same form, its request line naming the protocol, and the
// response as HTTP/2.
TEST(PerformObserver, Http2HeadsInTheSameForm) {
  test::H2TestServer server({test::H2Script().head("200", {}).data("ok", true)});
  ASSERT_NE(server.port(), 0);
  std::string authority = "127.0.0.1:" + std::to_string(server.port());
  std::string url = "http://" + authority + "/h2?x=1";
  Seen seen;
  HeadObserver heads = {on_sent, on_received, &seen};
  RequestOptions opts;
  request_options_init(&opts);
  opts.proxy_set = 1;
  opts.http_version = HttpVersion::required;
  opts.heads = &heads;
  Response resp{};
  ErrorInfo err{};
  ASSERT_EQ(perform_request(&resp, url.c_str(), nullptr, &opts, &err), mv_ok) << err.message;
  response_free(&resp);
  ASSERT_EQ(seen.lines.size(), 2u);
  std::string start = "> GET /h2?x=1 HTTP/2\r\nHost: " + authority + "\r\n";
  EXPECT_EQ(seen.lines[0].substr(0, start.size()), start);
  EXPECT_EQ(seen.lines[0].substr(seen.lines[0].size() - 4), "\r\n\r\n");
  EXPECT_EQ(seen.lines[1], "< 2.0 200");
}

}  // namespace
}  // namespace mv
