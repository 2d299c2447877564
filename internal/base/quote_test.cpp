/*
 * Table-driven test of QuoteString in which each pair holds an input and its exact quoted form.
 * The cases cover empty, plain and multibyte text, short escapes, controls, non-printing
 * characters, invalid UTF-8, and <&> left unescaped.
 */
#include "internal/base/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tessary {
namespace {

TEST(QuoteString, EscapesWhatDoesNotPrintAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"Oracle", R"("Oracle")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"é中文🙂", "\"é中文🙂\""},
      {"\u0085\u00a0\u00ad\u200b\u2028\ufeff", R"("\u0085\u00a0\u00ad\u200b\u2028\ufeff")"},
      {"\U0010fffd", R"("\U0010fffd")"},
      {"a\xff"
       "b\xc3",
       R"("a\xffb\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is no UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},          // nor an overlong form
      {"<&>", R"("<&>")"},
  };
  // The expected text goes into the failure message to show which case failed.
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteString(in), want) << want;
}

}  // namespace
}  // namespace tessary
