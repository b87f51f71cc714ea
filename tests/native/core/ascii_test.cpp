#include "core/ascii.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace mv {
namespace {

TEST(AsciiTest, AsciiCaseCompareFoldsOnlyAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", 0},
      {"HOST", "host", 0},
      {"", "", 0},
      {"abc", "abd", -1},
      {"ABD", "abc", 1},
      {"ab", "abc", -1},   // shorter first, whatever the bytes
      {"zz", "abc", -1},
      {"abc", "ab", 1},
      {"@", "`", -1},      // neighbours of the letter ranges are not folded
      {"[", "{", -1},
      {"\xc3\x89", "\xc3\xa9", -1},  // no folding beyond ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(ascii_casecmp(c.a, c.b), c.expected);
    EXPECT_EQ(ascii_casecmp_n(c.a, std::strlen(c.a), c.b, std::strlen(c.b)), c.expected);
    EXPECT_EQ(ascii_casecmp(c.b, c.a), -c.expected);
  }
  // Lengths, not terminators, bound the _n form.
  EXPECT_EQ(ascii_casecmp_n("Hostname", 4, "HOST", 4), 0);
  EXPECT_EQ(ascii_casecmp_n("a\0b", 3, "A\0B", 3), 0);
  EXPECT_EQ(ascii_casecmp_n("a\0b", 3, "A\0c", 3), -1);
}

}  // namespace
}  // namespace mv
