/*
 * Checks that Base64Encode and Base64Decode map each sample pair both ways, that line breaks
 * inside the text are skipped, and that every malformed text fails with the illegal-byte message.
 */
#include "internal/base/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tessary {
namespace {

using ::testing::HasSubstr;

TEST(Base64, StandardWithPadding) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [bytes, text] : pairs) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text).value_or("?"), bytes) << text;
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==").value_or("?"), "foob");
  // These cover missing padding, padding that is too short or too long, a quantum after padding,
  // and bytes outside the alphabet such as '!', '-' and '_'.
  for (std::string bad : {"Zg", "Zg=", "Zm9", "Z===", "Zg==Zg==", "Zm9v!", "Zm-_", "Zg=a"}) {
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Message(), HasSubstr("illegal base64 data at input byte")) << bad;
  }
}

}  // namespace
}  // namespace tessary
