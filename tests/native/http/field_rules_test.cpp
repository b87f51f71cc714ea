#include "http/field_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace mv {
namespace {

const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

struct ByteCase {
  const char* name;
  std::string input;
  bool expected;
};

TEST(FieldRulesTest, IsTokenAcceptsOnlyTchars) {
  const ByteCase cases[] = {
      {"letters and digits", "Content-Type09az", true},
      {"all fifteen punctuation tchars", "!#$%&'*+-.^_`|~", true},
      {"single byte", "x", true},
      {"empty", "", false},
      {"space", "Content Type", false},
      {"colon", "Host:", false},
      {"slash", "a/b", false},
      {"at sign", "a@b", false},
      {"open brace", "a{b", false},
      {"close brace", "a}b", false},
      {"double quote", "a\"b", false},
      {"HTAB", "a\tb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"DEL", "a\x7f", false},
      {"byte 0x80", "a\x80", false},
      {"byte 0xFF", "\xff", false},
  };
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_token(bytes_of(c.input), c.input.size()), c.expected);
  }
  EXPECT_FALSE(is_token(nullptr, 0));
  EXPECT_FALSE(is_token(nullptr, 3));
}

TEST(FieldRulesTest, IsTokenTableMatchesTcharDefinition) {
  const std::string punct = "!#$%&'*+-.^_`|~";
  for (int c = 0; c < 256; ++c) {
    bool tchar = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 (c != 0 && punct.find(static_cast<char>(c)) != std::string::npos);
    uint8_t b = static_cast<uint8_t>(c);
    EXPECT_EQ(is_token(&b, 1), tchar) << "byte " << c;
  }
}

TEST(FieldRulesTest, IsFieldValueRefusesControlsOtherThanTab) {
  const ByteCase cases[] = {
      {"empty", "", true},
      {"plain text", "text/html; charset=utf-8", true},
      {"HTAB and spaces", "a\tb  c", true},
      {"obs-text 0x80 to 0xFF", "caf\xc3\xa9 \x80\xff", true},
      {"CR", "a\rb", false},
      {"LF", "a\nb", false},
      {"CRLF at end", "a\r\n", false},
      {"NUL", std::string("a\0b", 3), false},
      {"DEL", "a\x7f", false},
      {"0x1F", "\x1f", false},
      {"0x01 first", "\x01z", false},
  };
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_field_value(bytes_of(c.input), c.input.size()), c.expected);
  }
  EXPECT_TRUE(is_field_value(nullptr, 0));
  EXPECT_FALSE(is_field_value(nullptr, 1));
}

TEST(FieldRulesTest, IsUtf8IsStrict) {
  const ByteCase cases[] = {
      {"empty", "", true},
      {"ASCII", "plain ascii", true},
      {"two bytes U+00E9", "\xc3\xa9", true},
      {"smallest two-byte U+0080", "\xc2\x80", true},
      {"three bytes U+20AC", "\xe2\x82\xac", true},
      {"smallest three-byte U+0800", "\xe0\xa0\x80", true},
      {"last before surrogates U+D7FF", "\xed\x9f\xbf", true},
      {"first after surrogates U+E000", "\xee\x80\x80", true},
      {"U+FFFF", "\xef\xbf\xbf", true},
      {"four bytes U+1F600", "\xf0\x9f\x98\x80", true},
      {"smallest four-byte U+10000", "\xf0\x90\x80\x80", true},
      {"largest U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"mixed", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", true},
      {"overlong C0 80", "\xc0\x80", false},
      {"overlong C1 BF", "\xc1\xbf", false},
      {"overlong E0 80 80", "\xe0\x80\x80", false},
      {"overlong E0 9F BF", "\xe0\x9f\xbf", false},
      {"overlong F0 8F BF BF", "\xf0\x8f\xbf\xbf", false},
      {"surrogate ED A0 80", "\xed\xa0\x80", false},
      {"surrogate ED BF BF", "\xed\xbf\xbf", false},
      {"past U+10FFFF F4 90 80 80", "\xf4\x90\x80\x80", false},
      {"lead F5", "\xf5\x80\x80\x80", false},
      {"lead FF", "\xff", false},
      {"lone continuation", "\x80", false},
      {"cut short E2 82", "\xe2\x82", false},
      {"cut short after ASCII", "ab\xf0\x9f\x98", false},
      {"lone lead C3", "\xc3", false},
      {"bad second continuation", "\xe2\x82\x41", false},
      {"bad third continuation", "\xf0\x9f\x98\xc0", false},
      {"ASCII where continuation expected", "\xc3z", false},
  };
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_utf8(bytes_of(c.input), c.input.size()), c.expected);
  }
  EXPECT_TRUE(is_utf8(nullptr, 0));
  EXPECT_FALSE(is_utf8(nullptr, 1));
}

TEST(FieldRulesTest, TrimOwsDropsSpacesAndTabsAtBothEnds) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"tab, digits, two spaces", "\t42  ", "42"},
      {"three spaces", "   ", ""},
      {"empty", "", ""},
      {"nothing to trim", "42", "42"},
      {"inner blanks kept", " 4 \t2 ", "4 \t2"},
      {"other whitespace kept", "\r42\n", "\r42\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* p = bytes_of(c.input);
    uint64_t len = c.input.size();
    trim_ows(&p, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), len), c.expected);
    EXPECT_GE(p, bytes_of(c.input));
    EXPECT_LE(p + len, bytes_of(c.input) + c.input.size());
  }
}

TEST(FieldRulesTest, ParseDecimalTakesPlainDigitsThatFit) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"zero", "0", true, 0},
      {"leading zeros", "007", true, 7},
      {"ordinary", "1234567890", true, 1234567890},
      {"largest", "18446744073709551615", true, UINT64_MAX},
      {"largest with leading zeros", "00018446744073709551615", true, UINT64_MAX},
      {"largest + 1", "18446744073709551616", false, 0},
      {"largest * 10", "184467440737095516150", false, 0},
      {"next decade", "18446744073709551620", false, 0},
      {"empty", "", false, 0},
      {"plus sign", "+7", false, 0},
      {"minus sign", "-7", false, 0},
      {"trailing space", "7 ", false, 0},
      {"leading space", " 7", false, 0},
      {"hex prefix", "0x1F", false, 0},
      {"decimal point", "1.5", false, 0},
      {"comma list", "5,5", false, 0},
      {"embedded NUL", std::string("1\0" "2", 3), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t out = 12345;
    EXPECT_EQ(parse_decimal(bytes_of(c.input), c.input.size(), &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : 12345u) << "a refused input leaves the output alone";
  }
  uint64_t out = 0;
  EXPECT_FALSE(parse_decimal(nullptr, 0, &out));
}

}  // namespace
}  // namespace mv
