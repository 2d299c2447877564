/*
 * Checks decoding of valid and invalid sequences, encoding round trips at each length boundary,
 * and the validity test and replacement.
 */
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(Utf8, DecodeOneSequence) {
  struct Case {
    std::string bytes;
    char32_t code;
    std::size_t length;  // 0: invalid
  } cases[] = {
      {"A", 'A', 1},
      {std::string("\0", 1), 0, 1},
      {"\xc3\xa9", 0xe9, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\xc0\xaf", 0, 0},              // overlong
      {"\xe0\x80\xaf", 0, 0},          // overlong
      {"\xed\xa0\x80", 0, 0},          // surrogate
      {"\xf4\x90\x80\x80", 0, 0},      // past U+10FFFF
      {"\xe2\x80", 0, 0},              // cut short
      {"\xe2\x28\xa1", 0, 0},          // not a continuation byte
      {"\x80", 0, 0},                  // continuation byte alone
      {"\xf8\x88\x80\x80\x80", 0, 0},  // five-byte form
  };
  for (const auto& c : cases) {
    const Utf8Rune r = DecodeUtf8(c.bytes, 0);
    EXPECT_EQ(r.length, c.length) << testing::PrintToString(c.bytes);
    // The code point is compared only for valid sequences, since an invalid decode leaves it 0.
    if (c.length) {
      EXPECT_EQ(uint32_t(r.code), uint32_t(c.code)) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Utf8, EncodeReadsBack) {
  // The values sit at each length boundary: U+07FF and U+0800, U+FFFF and U+10000, and the
  // largest, U+10FFFF.
  for (char32_t cp :
       {U'\0', U'A', U'\u00e9', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
    std::string s;
    AppendUtf8(s, cp);
    const Utf8Rune r = DecodeUtf8(s, 0);
    EXPECT_EQ(r.length, s.size()) << uint32_t(cp);
    EXPECT_EQ(uint32_t(r.code), uint32_t(cp));
  }
}

TEST(Utf8, ValidityAndReplacement) {
  EXPECT_TRUE(IsValidUtf8("plain ascii beyond eight bytes \xc3\xa9"));
  // The first eight bytes are ASCII and pass the word scan; the ninth, 0xff, is caught byte by
  // byte.
  EXPECT_FALSE(IsValidUtf8("eight by\xff"));
  // 0xff is one bad byte; 0xe2 0x80 is cut short by b, which gives one replacement for each of its
  // two bytes.
  EXPECT_EQ(ToValidUtf8("a\xff\xe2\x80"
                        "b"),
            "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
            "b");
  EXPECT_EQ(ToValidUtf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace tessary
