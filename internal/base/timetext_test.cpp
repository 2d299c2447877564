#include "internal/base/timetext.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(TimeText, RoundTrips) {
  const char* cases[] = {
      "2026-08-24T12:30:00Z",
      "2026-08-24T12:30:00.5+02:00",
      "1969-12-31T23:59:59.999999999-05:30",
      "2000-02-29T00:00:00.000000001Z",
  };
  for (const char* c : cases) {
    auto t = ParseRFC3339(c);
    ASSERT_TRUE(t) << c;
    EXPECT_EQ(FormatRFC3339(*t), c);
  }
}

TEST(TimeText, TrimsFractionAndKeepsInstant) {
  auto t = ParseRFC3339("2026-08-24T14:30:00.120+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339(*t), "2026-08-24T14:30:00.12+02:00");
  EXPECT_EQ(FormatRFC3339(t->instant), "2026-08-24T12:30:00.12Z");
}

TEST(TimeText, RejectsBadText) {
  const char* bad[] = {"",
                       "2026-08-24",
                       "2026-13-01T00:00:00Z",
                       "2026-02-30T00:00:00Z",
                       "2026-08-24T12:30:00",
                       "2026-08-24T12:30:00.Z",
                       "2026-08-24T25:00:00Z",
                       "2026-08-24T12:30:00Zjunk"};
  for (const char* b : bad) EXPECT_FALSE(ParseRFC3339(b)) << b;
}

}  // namespace
}  // namespace tessary
