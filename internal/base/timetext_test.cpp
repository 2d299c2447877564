/*
 * Checks RFC 3339 round trips, years beyond the reach of 64-bit nanoseconds, carrying in UnixTime
 * arithmetic, and the rejection of malformed text.
 */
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
      // Past the years 1677 to 2262 that nanoseconds since 1970 in 64 bits hold.
      "0001-01-01T00:00:00Z",
      "1000-01-01T00:00:00Z",
      "1677-09-21T00:12:43.145224191Z",
      "2262-04-11T23:47:16.854775808Z",
      "9999-12-31T23:59:59.999999999Z",
      "0001-01-01T00:00:00+14:00",
      "9999-12-31T23:59:59.999999-12:00",
  };
  // Each text must come back byte for byte, so the offset and the fraction digits both survive a
  // round trip.
  for (const char* c : cases) {
    auto t = ParseRFC3339(c);
    // ASSERT ends the test at the first text that fails to parse, with that text in the message.
    ASSERT_TRUE(t) << c;
    EXPECT_EQ(FormatRFC3339(*t), c);
  }
}

TEST(TimeText, TrimsFractionAndKeepsInstant) {
  auto t = ParseRFC3339("2026-08-24T14:30:00.120+02:00");
  ASSERT_TRUE(t);
  // The trailing zero of .120 is trimmed; the same instant in UTC reads two hours earlier.
  EXPECT_EQ(FormatRFC3339(*t), "2026-08-24T14:30:00.12+02:00");
  EXPECT_EQ(FormatRFC3339(t->instant), "2026-08-24T12:30:00.12Z");
}

// Times outside the years 1 to 9999 are no engine's text; they are written, never wrapped.
TEST(TimeText, FarTimesKeepTheirDateAndClock) {
  // Each row ties one instant and offset to its calendar fields, its text and its range result.
  struct Case {
    UnixTime at;
    int offset;
    CivilTime civil;
    std::string text;
    bool in_range;
  } cases[] = {
      {UnixTime::FromParts(-62135596800, 0),
       0,
       {1, 1, 1, 0, 0, 0, 0},
       "0001-01-01T00:00:00Z",
       true},
      {UnixTime::FromParts(-62135596801, 999'999'999),
       0,
       {0, 12, 31, 23, 59, 59, 999'999'999},
       "0000-12-31T23:59:59.999999999Z",
       false},
      {UnixTime::FromParts(-62135596800, 0),
       3600,
       {1, 1, 1, 1, 0, 0, 0},
       "0001-01-01T01:00:00+01:00",
       true},
      {UnixTime::FromParts(-62135596800, 0),
       -3600,
       {0, 12, 31, 23, 0, 0, 0},
       "0000-12-31T23:00:00-01:00",
       false},
      {UnixTime::FromParts(253402300799, 999'999'000),
       0,
       {9999, 12, 31, 23, 59, 59, 999'999'000},
       "9999-12-31T23:59:59.999999Z",
       true},
      {UnixTime::FromParts(253402300800, 0),
       0,
       {10000, 1, 1, 0, 0, 0, 0},
       "10000-01-01T00:00:00Z",
       false},
      {UnixTime::FromParts(-63549360000, 0),
       0,
       {-44, 3, 15, 0, 0, 0, 0},
       "-0044-03-15T00:00:00Z",
       false},
      // ClickHouse DateTime64(3) and DuckDB TIMESTAMP extremes: every count fits.
      {UnixTime::FromCount(INT64_MIN, 1000),
       0,
       {-292275055, 5, 16, 16, 47, 4, 192'000'000},
       "-292275055-05-16T16:47:04.192Z",
       false},
      {UnixTime::FromCount(INT64_MAX, 1'000'000),
       0,
       {294247, 1, 10, 4, 0, 54, 775'807'000},
       "294247-01-10T04:00:54.775807Z",
       false},
      {UnixTime::FromCount(-1, 1'000'000'000),
       0,
       {1969, 12, 31, 23, 59, 59, 999'999'999},
       "1969-12-31T23:59:59.999999999Z",
       true},
  };
  // Each case checks both directions of the calendar conversion, the text and the range test at
  // once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ZonedTime t{c.at, c.offset};
    EXPECT_EQ(LocalCivil(t), c.civil);
    EXPECT_EQ(FromCivil(c.civil, c.offset), t);
    EXPECT_EQ(FormatRFC3339(t), c.text);
    EXPECT_EQ(InTextRange(t), c.in_range);
  }
  // 2000 is a leap year, while 1900 and 2023 are not; second 60 is rejected.
  EXPECT_FALSE(FromCivil({2023, 2, 29}));
  EXPECT_TRUE(FromCivil({2000, 2, 29}));
  EXPECT_FALSE(FromCivil({1900, 2, 29}));
  EXPECT_FALSE(FromCivil({2024, 1, 1, 23, 59, 60}));
}

TEST(TimeText, ArithmeticCarriesNanosIntoSeconds) {
  const UnixTime t = UnixTime::FromParts(10, 999'999'999);
  EXPECT_EQ(t + std::chrono::nanoseconds(1), UnixTime::FromParts(11, 0));
  // 10.999999999 seconds less 60 is -49.000000001, held as -50 seconds plus 999999999 nanoseconds.
  EXPECT_EQ(t - std::chrono::minutes(1), UnixTime::FromParts(-50, 999'999'999));
  // A negative nanosecond borrows from the seconds: -1 nanoseconds becomes -1 second plus
  // 999999999.
  EXPECT_EQ(UnixTime::FromParts(0, -1), UnixTime::FromParts(-1, 999'999'999));
  EXPECT_LT(UnixTime::FromParts(-1, 999'999'999), UnixTime());
  const UnixNanos now = NowUnixNanos();
  // Adding an hour must agree with the system clock's own arithmetic.
  EXPECT_EQ(UnixTime(now) + std::chrono::hours(1), UnixTime(now + std::chrono::hours(1)));
}

TEST(TimeText, RejectsBadText) {
  // Each text fails a different check: too short, month 13, February 30, no zone, empty fraction,
  // hour 25, trailing text.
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
