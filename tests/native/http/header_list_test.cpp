#include "http/header_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/alloc.h"
#include "core/buffer.h"
#include "support/alloc_check.h"

namespace mv {
namespace {

// Owns a HeaderList for one test so a failing assertion cannot leak its fields.
struct ListOwner {
  HeaderList list{};
  ListOwner() { header_list_init(&list, 0, 0, 0, 0); }
  ~ListOwner() { header_list_free(&list); }
};

ErrorCode add(HeaderList* list, const std::string& name, const std::string& value) {
  return header_list_add(list, name.data(), name.size(), value.data(), value.size());
}

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fields_of(const HeaderList& list) {
  Fields out;
  for (uint64_t i = 0; i < list.count; ++i) {
    out.emplace_back(std::string(list.fields[i].name, list.fields[i].name_len),
                     std::string(list.fields[i].value, list.fields[i].value_len));
  }
  return out;
}

class HeaderListTest : public ::testing::Test {
 protected:
  void TearDown() override { alloc_fail_after(-1); }
};

TEST_F(HeaderListTest, NullValueIsStoredAsEmptyString) {
  ListOwner o;
  ASSERT_EQ(header_list_add(&o.list, "X-Empty", 7, nullptr, 0), mv_ok);
  ASSERT_EQ(header_list_add_cstr(&o.list, "X-Null", nullptr), mv_ok);
  ASSERT_EQ(o.list.count, 2u);
  for (uint64_t i = 0; i < 2; ++i) {
    ASSERT_NE(o.list.fields[i].value, nullptr);
    EXPECT_STREQ(o.list.fields[i].value, "");
    EXPECT_EQ(o.list.fields[i].value_len, 0u);
  }
  EXPECT_EQ(o.list.bytes, 7u + 32u + 6u + 32u);
  EXPECT_EQ(header_list_add(&o.list, "X-Bad", 5, nullptr, 3), mv_http_parse_error);
  EXPECT_EQ(o.list.count, 2u);
}

TEST_F(HeaderListTest, CopiesAreOwnedAndTerminated) {
  ListOwner o;
  char name[] = "X-Copy-Me";
  char value[] = "value-and-more";
  // Only a prefix of each is added: the copies must end where the lengths say.
  ASSERT_EQ(header_list_add(&o.list, name, 6, value, 5), mv_ok);
  name[0] = 'Z';
  value[0] = 'Z';
  const char* n = nullptr;
  const char* v = nullptr;
  ASSERT_TRUE(header_list_at(&o.list, 0, &n, &v));
  EXPECT_STREQ(n, "X-Copy");
  EXPECT_STREQ(v, "value");
}

TEST_F(HeaderListTest, RefusedFieldsLeaveTheListUnchanged) {
  struct Case {
    const char* name;
    std::string field_name;
    std::string field_value;
    ErrorCode expected;
  };
  const Case cases[] = {
      {"empty name", "", "v", mv_http_parse_error},
      {"space in name", "X Bad", "v", mv_http_parse_error},
      {"colon in name", "X-Bad:", "v", mv_http_parse_error},
      {"slash in name", "X/Bad", "v", mv_http_parse_error},
      {"at sign in name", "X@Bad", "v", mv_http_parse_error},
      {"brace in name", "X{Bad}", "v", mv_http_parse_error},
      {"high byte in name", "X-B\xc3\xa4" "d", "v", mv_http_parse_error},
      {"CR in value", "X-Ok", "a\rb", mv_http_parse_error},
      {"LF in value", "X-Ok", "a\nSet-Cookie: evil", mv_http_parse_error},
      {"NUL in value", "X-Ok", std::string("a\0b", 3), mv_http_parse_error},
      {"DEL in value", "X-Ok", "a\x7f", mv_http_parse_error},
  };
  ListOwner o;
  ASSERT_EQ(add(&o.list, "Accept", "*/*"), mv_ok);
  const uint64_t bytes_before = o.list.bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add(&o.list, c.field_name, c.field_value), c.expected);
    EXPECT_EQ(o.list.count, 1u);
    EXPECT_EQ(o.list.bytes, bytes_before);
  }
  EXPECT_EQ(add(&o.list, "X-Ok", "tab\there, obs-text \x80\xff"), mv_ok);
  EXPECT_EQ(header_list_add(nullptr, "X-Ok", 4, "v", 1), mv_http_parse_error);
  EXPECT_EQ(header_list_add(&o.list, nullptr, 0, "v", 1), mv_http_parse_error);
  EXPECT_EQ(header_list_add_cstr(&o.list, nullptr, "v"), mv_http_parse_error);
  EXPECT_EQ(o.list.count, 2u);
}

// A received field has no cap of its own: only the accounted total of the set bounds it.
TEST_F(HeaderListTest, BoundedListHasNoCapOnOneField) {
  const uint64_t largest_value = kReceivedMaxAccountedBytes - 1 - kFieldOverheadBytes;
  struct Case {
    const char* name;
    std::string field_name;
    std::string field_value;
    ErrorCode expected;
  };
  const Case cases[] = {
      {"a 16 KiB value", "X-Long", std::string(16384, 'v'), mv_ok},
      {"a 4096-byte name", std::string(4096, 'n'), "v", mv_ok},
      {"a value as large as a whole head", "X", std::string(kReceivedHeadLimitBytes, 'v'), mv_ok},
      {"a value that fills the accounted size", "X", std::string(largest_value, 'v'), mv_ok},
      {"a value one byte past it", "X", std::string(largest_value + 1, 'v'), mv_body_limit_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList list;
    header_list_init_bounded(&list);
    EXPECT_EQ(add(&list, c.field_name, c.field_value), c.expected);
    EXPECT_EQ(list.count, c.expected == mv_ok ? 1u : 0u);
    EXPECT_FALSE(header_list_full(&list));
    header_list_free(&list);
  }
}

TEST_F(HeaderListTest, BoundedListHoldsAThousandFields) {
  ListOwner o;
  header_list_init_bounded(&o.list);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(header_list_full(&o.list)) << "field " << i;
    ASSERT_EQ(add(&o.list, "X-N", std::to_string(i)), mv_ok) << "field " << i;
  }
  const uint64_t bytes_before = o.list.bytes;
  EXPECT_TRUE(header_list_full(&o.list));
  EXPECT_EQ(add(&o.list, "X-N", "1000"), mv_body_limit_error);
  EXPECT_EQ(o.list.count, 1000u);
  EXPECT_EQ(o.list.bytes, bytes_before);
  // The name rule is checked before the limits, so a bad name is still a parse error.
  EXPECT_EQ(add(&o.list, "Bad Name", "v"), mv_http_parse_error);
  EXPECT_EQ(header_list_get_nth(&o.list, "x-n", 999), std::string("999"));
  // A list without a field limit is never full.
  HeaderList unbounded;
  header_list_init(&unbounded, 0, 0, 0, 0);
  EXPECT_FALSE(header_list_full(&unbounded));
  EXPECT_FALSE(header_list_full(nullptr));
}

TEST_F(HeaderListTest, AccountedSizeIsBoundedAcrossFields) {
  // A thousand fields whose names and values make 256 KiB, as a head at both limits carries,
  // land exactly on the accounted limit.
  {
    ListOwner o;
    header_list_init_bounded(&o.list);
    const uint64_t each = kReceivedHeadLimitBytes / kReceivedMaxFields;  // 262 bytes
    const uint64_t last = kReceivedHeadLimitBytes - each * (kReceivedMaxFields - 1);
    for (uint64_t i = 0; i + 1 < kReceivedMaxFields; ++i) {
      ASSERT_EQ(add(&o.list, "A", std::string(each - 1, 'v')), mv_ok) << "field " << i;
    }
    ASSERT_EQ(add(&o.list, "A", std::string(last - 1, 'v')), mv_ok);
    EXPECT_EQ(o.list.bytes, kReceivedMaxAccountedBytes);
  }
  // Eight fields of 1 + 32768 + 32 bytes make 262408; a ninth would pass 294144 and is refused
  // by the size, not the count. What exactly fills the rest still fits.
  ListOwner o;
  header_list_init_bounded(&o.list);
  const std::string value32k(32768, 'v');
  for (int i = 0; i < 8; ++i) ASSERT_EQ(add(&o.list, "A", value32k), mv_ok);
  ASSERT_EQ(o.list.bytes, 8u * (1 + 32768 + 32));
  EXPECT_EQ(add(&o.list, "A", value32k), mv_body_limit_error);
  EXPECT_EQ(o.list.count, 8u);
  EXPECT_FALSE(header_list_full(&o.list));
  const uint64_t room = kReceivedMaxAccountedBytes - o.list.bytes;
  EXPECT_EQ(add(&o.list, "A", std::string(room - 1 - 32 + 1, 'v')), mv_body_limit_error);
  EXPECT_EQ(add(&o.list, "A", std::string(room - 1 - 32, 'v')), mv_ok);
  EXPECT_EQ(o.list.bytes, kReceivedMaxAccountedBytes);
  // With the size exhausted, even an empty value (charged 32 + name) fails.
  EXPECT_EQ(add(&o.list, "B", ""), mv_body_limit_error);
}

TEST_F(HeaderListTest, ManyTinyFieldsReachTheSizeLimit) {
  ListOwner o;
  header_list_init(&o.list, 0, 0, 0, 33 * 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(add(&o.list, "a", ""), mv_ok);
  EXPECT_EQ(add(&o.list, "a", ""), mv_body_limit_error);
}

TEST_F(HeaderListTest, AccountedSizeOverflowIsReported) {
  ListOwner o;
  o.list.bytes = UINT64_MAX - 35;  // 3 + 1 + 32 more would wrap
  EXPECT_EQ(add(&o.list, "Abc", "v"), mv_overflow_error);
  EXPECT_EQ(o.list.count, 0u);
  EXPECT_EQ(o.list.bytes, UINT64_MAX - 35);
  EXPECT_EQ(add(&o.list, "Abc", ""), mv_ok);
  EXPECT_EQ(o.list.bytes, UINT64_MAX);
}

TEST_F(HeaderListTest, ArrayGrowsByDoublingFromEight) {
  ListOwner o;
  const uint64_t expected[] = {8, 8, 16, 32};
  const int adds[] = {1, 8, 9, 17};
  int done = 0;
  for (int k = 0; k < 4; ++k) {
    while (done < adds[k]) ASSERT_EQ(add(&o.list, "X", std::to_string(done++)), mv_ok);
    EXPECT_EQ(o.list.capacity, expected[k]) << "after " << adds[k] << " fields";
  }
  for (int i = 0; i < 17; ++i) EXPECT_EQ(std::string(o.list.fields[i].value), std::to_string(i));
}

TEST_F(HeaderListTest, LookupsIgnoreAsciiCaseAndKeepDuplicates) {
  ListOwner o;
  ASSERT_EQ(add(&o.list, "Set-Cookie", "a=1"), mv_ok);
  ASSERT_EQ(add(&o.list, "Content-Type", "text/plain"), mv_ok);
  ASSERT_EQ(add(&o.list, "set-cookie", "b=2"), mv_ok);

  EXPECT_EQ(header_list_count(&o.list, "SET-COOKIE"), 2u);
  EXPECT_STREQ(header_list_get(&o.list, "SET-COOKIE"), "a=1");
  EXPECT_STREQ(header_list_get_nth(&o.list, "Set-Cookie", 1), "b=2");
  EXPECT_EQ(header_list_get_nth(&o.list, "Set-Cookie", 2), nullptr);
  EXPECT_TRUE(header_list_has(&o.list, "content-type"));
  // Same letters, different length: no prefix or suffix match.
  EXPECT_FALSE(header_list_has(&o.list, "Content-Typ"));
  EXPECT_FALSE(header_list_has(&o.list, "Content-Types"));
  EXPECT_FALSE(header_list_has(&o.list, "Content_Type"));

  EXPECT_EQ(header_list_remove(&o.list, "SET-COOKIE"), 2u);
  EXPECT_EQ(fields_of(o.list), (Fields{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(o.list.bytes, 12u + 10u + 32u);
  EXPECT_EQ(header_list_remove(&o.list, "Set-Cookie"), 0u);
}

TEST_F(HeaderListTest, RemoveKeepsOrderAcrossAdjacentMatches) {
  ListOwner o;
  const Fields start = {{"A", "1"}, {"X", "2"}, {"x", "3"}, {"B", "4"}, {"X", "5"}, {"X", "6"}};
  for (const auto& f : start) ASSERT_EQ(add(&o.list, f.first, f.second), mv_ok);
  EXPECT_EQ(header_list_remove(&o.list, "x"), 4u);
  EXPECT_EQ(fields_of(o.list), (Fields{{"A", "1"}, {"B", "4"}}));
  EXPECT_EQ(o.list.bytes, 2u * (1 + 1 + 32));
  EXPECT_EQ(header_list_remove(&o.list, "A"), 1u);
  EXPECT_EQ(header_list_remove(&o.list, "B"), 1u);
  EXPECT_EQ(o.list.count, 0u);
  EXPECT_EQ(o.list.bytes, 0u);
  // The emptied list takes new fields in its existing array.
  EXPECT_EQ(add(&o.list, "C", "7"), mv_ok);
  EXPECT_EQ(fields_of(o.list), (Fields{{"C", "7"}}));
}

TEST_F(HeaderListTest, RemoveNeverTakesTheSizeBelowZero) {
  ListOwner o;
  ASSERT_EQ(add(&o.list, "Abc", "defg"), mv_ok);
  o.list.bytes = 5;  // less than the field's charge of 39
  EXPECT_EQ(header_list_remove(&o.list, "abc"), 1u);
  EXPECT_EQ(o.list.bytes, 0u);
}

TEST_F(HeaderListTest, NullListsAndNamesFindNothing) {
  ListOwner o;
  ASSERT_EQ(add(&o.list, "A", "1"), mv_ok);
  EXPECT_EQ(header_list_remove(nullptr, "A"), 0u);
  EXPECT_EQ(header_list_remove(&o.list, nullptr), 0u);
  EXPECT_EQ(header_list_count(nullptr, "A"), 0u);
  EXPECT_EQ(header_list_count(&o.list, nullptr), 0u);
  EXPECT_EQ(header_list_get(nullptr, "A"), nullptr);
  EXPECT_EQ(header_list_get(&o.list, nullptr), nullptr);
  EXPECT_FALSE(header_list_has(&o.list, nullptr));
  EXPECT_FALSE(header_list_has_connection_token(nullptr, "close"));
  EXPECT_FALSE(header_list_has_connection_token(&o.list, nullptr));
  EXPECT_EQ(header_list_size(nullptr), 0u);
  EXPECT_EQ(header_list_size(&o.list), 1u);
  header_list_free(nullptr);
}

TEST_F(HeaderListTest, AtReturnsBorrowedPointersInOrder) {
  ListOwner o;
  ASSERT_EQ(add(&o.list, "A", "1"), mv_ok);
  ASSERT_EQ(add(&o.list, "B", "2"), mv_ok);
  const char* name = nullptr;
  const char* value = nullptr;
  ASSERT_TRUE(header_list_at(&o.list, 1, &name, &value));
  EXPECT_STREQ(name, "B");
  EXPECT_STREQ(value, "2");
  EXPECT_TRUE(header_list_at(&o.list, 0, nullptr, &value));
  EXPECT_STREQ(value, "1");
  EXPECT_TRUE(header_list_at(&o.list, 0, &name, nullptr));
  EXPECT_STREQ(name, "A");
  EXPECT_FALSE(header_list_at(&o.list, 2, &name, &value));
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(value, nullptr);
  EXPECT_FALSE(header_list_at(nullptr, 0, &name, &value));
}

TEST_F(HeaderListTest, WriteEmitsFieldsVerbatimWithoutFinalLine) {
  ListOwner o;
  ASSERT_EQ(add(&o.list, "Host", "example.org"), mv_ok);
  ASSERT_EQ(add(&o.list, "X-Empty", ""), mv_ok);
  ASSERT_EQ(add(&o.list, "x-mixed", " Leading and\ttab "), mv_ok);
  ByteBuffer buf{};
  ASSERT_TRUE(buffer_init(&buf, 0, 0));
  ASSERT_TRUE(buffer_append_str(&buf, "GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(header_list_write(&o.list, &buf));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data), buf.length),
            "GET / HTTP/1.1\r\nHost: example.org\r\nX-Empty: \r\nx-mixed:  Leading and\ttab \r\n");

  ListOwner empty;
  buffer_clear(&buf);
  EXPECT_TRUE(header_list_write(&empty.list, &buf));
  EXPECT_EQ(buf.length, 0u);
  EXPECT_FALSE(header_list_write(&o.list, nullptr));
  buffer_free(&buf);
}

TEST_F(HeaderListTest, WriteFailsAtTheBufferLimit) {
  ListOwner o;
  ASSERT_EQ(add(&o.list, "Host", "example.org"), mv_ok);  // 19 bytes written
  for (uint64_t limit : {uint64_t{4}, uint64_t{6}, uint64_t{18}}) {
    SCOPED_TRACE(limit);
    ByteBuffer buf{};
    ASSERT_TRUE(buffer_init(&buf, 0, limit));
    EXPECT_FALSE(header_list_write(&o.list, &buf));
    EXPECT_EQ(buffer_limit_hit(&buf), 1);
    buffer_free(&buf);
  }
  ByteBuffer exact{};
  ASSERT_TRUE(buffer_init(&exact, 0, 19));
  EXPECT_TRUE(header_list_write(&o.list, &exact));
  EXPECT_EQ(exact.length, 19u);
  buffer_free(&exact);
}

TEST_F(HeaderListTest, ConnectionTokensAreCommaSeparatedAndCaseless) {
  struct Case {
    const char* name;
    Fields fields;
    const char* token;
    bool expected;
  };
  const Case cases[] = {
      {"first of two", {{"Connection", "Keep-Alive, Upgrade"}}, "keep-alive", true},
      {"second of two", {{"Connection", "Keep-Alive, Upgrade"}}, "upgrade", true},
      {"leading commas", {{"Connection", ",,close"}}, "close", true},
      {"longer element", {{"Connection", "closed"}}, "close", false},
      {"shorter element", {{"Connection", "clos"}}, "close", false},
      {"trailing blanks", {{"Connection", "close \t"}}, "close", true},
      {"blanks before comma", {{"Connection", "upgrade\t , close"}}, "close", true},
      {"blanks inside element", {{"Connection", "clo se"}}, "close", false},
      {"empty elements around", {{"Connection", " , ,close, ,"}}, "CLOSE", true},
      {"only separators, then a later field",
       {{"Connection", " ,\t, "}, {"connection", "close"}},
       "close",
       true},
      {"only separators", {{"Connection", ", ,"}}, "close", false},
      {"empty value", {{"Connection", ""}}, "close", false},
      {"other field lists it", {{"Proxy-Connection", "close"}, {"X", "close"}}, "close", false},
      {"name in any case", {{"CONNECTION", "close"}}, "close", true},
      {"token is not a substring test", {{"Connection", "keep-alive"}}, "alive", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListOwner o;
    for (const auto& f : c.fields) ASSERT_EQ(add(&o.list, f.first, f.second), mv_ok);
    EXPECT_EQ(header_list_has_connection_token(&o.list, c.token), c.expected);
  }
}

TEST_F(HeaderListTest, FreeEmptiesTheListAndKeepsItsLimits) {
  test::LiveBlocks live;
  HeaderList list;
  header_list_init_bounded(&list);
  ASSERT_EQ(add(&list, "A", "1"), mv_ok);
  ASSERT_EQ(add(&list, "B", "2"), mv_ok);
  header_list_free(&list);
  EXPECT_EQ(list.fields, nullptr);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.capacity, 0u);
  EXPECT_EQ(list.bytes, 0u);
  EXPECT_EQ(list.max_count, kReceivedMaxFields);
  EXPECT_EQ(list.max_name_len, 0u);
  EXPECT_EQ(list.max_value_len, 0u);
  EXPECT_EQ(list.max_bytes, kReceivedMaxAccountedBytes);
  EXPECT_TRUE(live.leak_free());
  // A freed list is usable again and free is idempotent.
  ASSERT_EQ(add(&list, "C", "3"), mv_ok);
  header_list_free(&list);
  header_list_free(&list);
  EXPECT_TRUE(live.leak_free());
}

TEST_F(HeaderListTest, FailedAllocationsLeaveTheListUnchanged) {
  // Nine adds cross the first growth (8 -> 16): every allocation of the array, the name copies
  // and the value copies fails in turn, and each failing add must leave the fields as they were.
  test::for_each_allocation_failure([] {
    HeaderList list;
    header_list_init(&list, 0, 0, 0, 0);
    for (int i = 0; i < 9; ++i) {
      const Fields before = fields_of(list);
      const uint64_t bytes_before = list.bytes;
      std::string value = "value-" + std::to_string(i);
      ErrorCode rc = add(&list, "X-Field", value);
      if (rc == mv_ok) continue;
      EXPECT_EQ(rc, mv_memory_error);
      EXPECT_EQ(fields_of(list), before);
      EXPECT_EQ(list.bytes, bytes_before);
      EXPECT_GE(list.capacity, list.count);
    }
    header_list_free(&list);
  });
}

TEST_F(HeaderListTest, FailedAllocationsWhileWritingReportFalse) {
  ListOwner o;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(add(&o.list, "X-Field", std::string(10, 'v')), mv_ok);
  test::for_each_allocation_failure([&o] {
    ByteBuffer buf{};
    if (buffer_init(&buf, 0, 0)) {
      bool ok = header_list_write(&o.list, &buf);
      if (ok) {
        EXPECT_EQ(buf.length, 20u * (7 + 2 + 10 + 2));
      }
    }
    buffer_free(&buf);
  });
}

}  // namespace
}  // namespace mv
