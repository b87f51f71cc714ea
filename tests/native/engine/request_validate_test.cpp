#include "engine/request_validate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/alloc.h"
#include "core/buffer.h"
#include "http1/request_head.h"
#include "net/url.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------------------------
// request_validate

struct CallerFields {
  std::vector<std::string> storage_names;
  std::vector<std::string> storage_values;
  std::vector<const char*> names;
  std::vector<const char*> values;
  explicit CallerFields(const Fields& fields) {
    for (const auto& f : fields) {
      storage_names.push_back(f.first);
      storage_values.push_back(f.second);
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      names.push_back(storage_names[i].c_str());
      values.push_back(storage_values[i].c_str());
    }
  }
  void fill(Request* r) const {
    r->header_names = names.data();
    r->header_values = values.data();
    r->header_count = names.size();
  }
};

const char* const kBadName =
    "request header 2 has an invalid name: a name must be an RFC 7230 token (§17.1)";

std::string length_mismatch(const std::string& value, const std::string& body_length) {
  return "a Content-Length header of '" + value + "' does not match the " + body_length +
         "-byte body";
}

std::string bad_value(const std::string& which) {
  return "request header " + which +
         " has an invalid value: a value must not contain CR, LF, NUL or other control "
         "characters (§17.1)";
}

struct ValidateCase {
  const char* name;
  Fields fields;
  uint64_t body_length;
  int32_t streamed;
  const char* method;
  std::string message;  // empty: passes
};

TEST(RequestValidateTest, ChecksFramingNamesValuesAndMethod) {
  const std::string long_name(65, 'n');
  const std::string name64(64, 'n');
  const std::string long_value(60, '7');
  const char* const te =
      "a Transfer-Encoding header cannot be set: morvel frames the body itself, with "
      "Content-Length";
  const char* const streamed_length =
      "a Content-Length header cannot be set on a streamed body, which carries no length: "
      "morvel sends it chunked, or as HTTP/2 DATA";
  const ValidateCase cases[] = {
      {"no fields", {}, 0, 0, nullptr, ""},
      {"ordinary fields", {{"Accept", "*/*"}, {"X-A", ""}}, 0, 0, "GET", ""},
      {"transfer-encoding", {{"transfer-encoding", "gzip"}}, 0, 0, nullptr, te},
      {"transfer-encoding beats an earlier bad name",
       {{"bad name", "x"}, {"Transfer-Encoding", "chunked"}}, 0, 0, nullptr, te},
      {"transfer-encoding beats a mismatching length",
       {{"Content-Length", "9"}, {"Transfer-Encoding", "chunked"}}, 5, 0, nullptr,
       length_mismatch("9", "5")},
      {"length 5", {{"Content-Length", "5"}}, 5, 0, "POST", ""},
      {"length in spaces", {{"content-length", "  5  "}}, 5, 0, "POST", ""},
      {"length after a tab", {{"Content-Length", "\t5"}}, 5, 0, "POST", ""},
      {"leading zero", {{"Content-Length", "05"}}, 5, 0, "POST", ""},
      {"zero without a body", {{"Content-Length", "0"}}, 0, 0, "GET", ""},
      {"largest that fits the digit rule", {{"Content-Length", "18446744073709551609"}},
       UINT64_C(18446744073709551609), 0, "POST", ""},
      {"one past the digit rule", {{"Content-Length", "18446744073709551610"}},
       UINT64_C(18446744073709551610), 0, "POST",
       length_mismatch("18446744073709551610", "18446744073709551610")},
      {"trailing letter", {{"Content-Length", "5a"}}, 5, 0, "POST",
       length_mismatch("5a", "5")},
      {"plus sign", {{"Content-Length", "+5"}}, 5, 0, "POST",
       length_mismatch("+5", "5")},
      {"empty", {{"Content-Length", ""}}, 5, 0, "POST",
       length_mismatch("", "5")},
      {"only spaces", {{"Content-Length", "  "}}, 0, 0, "POST",
       length_mismatch("  ", "0")},
      {"six", {{"Content-Length", "6"}}, 5, 0, "POST",
       length_mismatch("6", "5")},
      {"list of fives", {{"Content-Length", "5,5"}}, 5, 0, "POST",
       length_mismatch("5,5", "5")},
      {"inner space", {{"Content-Length", "5 5"}}, 5, 0, "POST",
       length_mismatch("5 5", "5")},
      {"too large for 64 bits", {{"Content-Length", "99999999999999999999"}}, 0, 0, "POST",
       length_mismatch("99999999999999999999", "0")},
      {"wraps to the body length", {{"Content-Length", "18446744073709551621"}},
       UINT64_C(5), 0, "POST",
       length_mismatch("18446744073709551621", "5")},
      {"quotes 40 bytes", {{"Content-Length", long_value}}, 5, 0, "POST",
       "a Content-Length header of '7777777777777777777777777777777777777777' does not match "
       "the 5-byte body"},
      {"length on a streamed body", {{"Content-Length", "0"}}, 0, 1, "POST", streamed_length},
      {"any length on a streamed body", {{"Content-Length", "junk"}}, 0, 1, "POST",
       streamed_length},
      {"bad name", {{"Accept", "*/*"}, {"bad name", "x"}}, 0, 0, nullptr, kBadName},
      {"empty name", {{"Accept", "*/*"}, {"", "x"}}, 0, 0, nullptr, kBadName},
      {"colon in name", {{"Accept", "*/*"}, {"X:Y", "x"}}, 0, 0, nullptr, kBadName},
      {"tab and high bytes pass", {{"X-A", "a\tb\x80\xff"}}, 0, 0, nullptr, ""},
      {"CR in value", {{"X-A", "a\rb"}}, 0, 0, nullptr,
       bad_value("`X-A`")},
      {"LF in value", {{"X-Ok", "1"}, {"X-B", "a\nX-Injected: 1"}}, 0, 0, nullptr,
       bad_value("`X-B`")},
      {"DEL in value", {{"X-A", "a\x7f"}}, 0, 0, nullptr,
       bad_value("`X-A`")},
      {"64-byte name is quoted", {{name64, "\x01"}}, 0, 0, nullptr,
       bad_value("`" + name64 + "`")},
      {"65-byte name is counted", {{"X-Ok", "1"}, {long_name, "\x01"}}, 0, 0, nullptr,
       bad_value("2")},
      {"name checked before its value", {{"X-Ok", "1"}, {"bad name", "\r"}}, 0, 0, nullptr,
       kBadName},
      {"null method is GET", {}, 0, 0, nullptr, ""},
      {"extension method", {}, 0, 0, "PROPFIND", ""},
      {"method with CRLF", {}, 0, 0, "GET\r\nX: y", "could not build the request"},
      {"method with LF", {{"Accept", "*/*"}}, 0, 0, "GET\n", "could not build the request"},
      {"method with a space", {}, 0, 0, "GE T", "could not build the request"},
      {"empty method", {}, 0, 0, "", "could not build the request"},
      {"header errors come before the method", {{"Transfer-Encoding", "x"}}, 0, 0, "G T", te},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallerFields caller(c.fields);
    Request req{};
    caller.fill(&req);
    req.body_length = c.body_length;
    req.method = c.method;
    ErrorInfo err{};
    ErrorCode rc = request_validate(&req, c.streamed, &err);
    if (c.message.empty()) {
      EXPECT_EQ(rc, mv_ok) << err.message;
      EXPECT_EQ(err.code, mv_ok);
    } else {
      EXPECT_EQ(rc, mv_http_parse_error);
      EXPECT_EQ(err.code, mv_http_parse_error);
      EXPECT_EQ(err.phase, Phase::none);
      EXPECT_EQ(std::string(err.message), c.message);
    }
  }
}

TEST(RequestValidateTest, NullNamesAndValues) {
  const char* names[] = {"X-A", nullptr};
  const char* values[] = {nullptr, "v"};
  Request req{};
  req.header_names = names;
  req.header_values = values;
  req.header_count = 1;
  EXPECT_EQ(request_validate(&req, 0, nullptr), mv_ok) << "a null value passes";
  req.header_count = 2;
  ErrorInfo err{};
  EXPECT_EQ(request_validate(&req, 0, &err), mv_http_parse_error);
  EXPECT_STREQ(err.message, kBadName);
  EXPECT_EQ(request_validate(nullptr, 0, nullptr), mv_ok) << "no request: GET, no fields";
}

TEST(RequestValidateTest, BodySourceFromRequest) {
  int state = 0;
  Request req{};
  req.body_read = [](void*, const uint8_t**, uint64_t* out_len, const Deadline*, ErrorInfo*) {
    *out_len = 0;
    return mv_ok;
  };
  req.body_state = &state;
  BodySource source = body_source_from_request(&req);
  EXPECT_TRUE(body_source_streamed(&source));
  EXPECT_EQ(source.body_state, &state);
  BodySource none = body_source_from_request(nullptr);
  EXPECT_FALSE(body_source_streamed(&none));
  EXPECT_FALSE(body_source_streamed(nullptr));
}

}  // namespace
}  // namespace mv
