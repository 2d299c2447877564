// Times as RFC 3339 text with up to nine fraction digits and the zone offset.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessary {

// The system clock's own reading; it spans only the years 1677 to 2262.
using UnixNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// A point in time as whole seconds since 1970-01-01T00:00:00Z and the nanoseconds past them. It
// spans every year an engine stores (nanoseconds in 64 bits reach only 1677 to 2262) and keeps
// nanosecond precision at any distance from 1970.
class UnixTime {
 public:
  static constexpr int32_t kNanosPerSecond = 1'000'000'000;

  constexpr UnixTime() = default;
  // From any system-clock time point: UnixNanos, sys_seconds, sys_days...
  template <typename Duration>
  constexpr UnixTime(std::chrono::sys_time<Duration> t) {  // NOLINT: converts implicitly
    const auto whole = std::chrono::floor<std::chrono::seconds>(t);
    seconds_ = whole.time_since_epoch().count();
    nanos_ = static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t - whole).count());
  }
  // seconds since 1970 plus nanos (any sign and size; carried into the seconds).
  static constexpr UnixTime FromParts(int64_t seconds, int64_t nanos) {
    UnixTime t;
    t.seconds_ = seconds + nanos / kNanosPerSecond;
    int64_t rest = nanos % kNanosPerSecond;
    if (rest < 0) {
      rest += kNanosPerSecond;
      --t.seconds_;
    }
    t.nanos_ = static_cast<int32_t>(rest);
    return t;
  }
  // count ticks of 1/per_second second since 1970; per_second is a power of ten up to 10^9.
  // No product is formed, so every count of an engine's 64-bit timestamp fits.
  static constexpr UnixTime FromCount(int64_t count, int64_t per_second) {
    UnixTime t;
    t.seconds_ = count / per_second;
    int64_t rest = count % per_second;
    if (rest < 0) {
      rest += per_second;
      --t.seconds_;
    }
    t.nanos_ = static_cast<int32_t>(rest * (kNanosPerSecond / per_second));
    return t;
  }

  constexpr int64_t seconds() const { return seconds_; }
  constexpr int32_t nanos() const { return nanos_; }  // 0 to 999'999'999

  template <typename Rep, typename Period>
  constexpr UnixTime operator+(std::chrono::duration<Rep, Period> d) const {
    const auto whole = std::chrono::floor<std::chrono::seconds>(d);
    return FromParts(
        seconds_ + whole.count(),
        nanos_ + std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole).count());
  }
  template <typename Rep, typename Period>
  constexpr UnixTime operator-(std::chrono::duration<Rep, Period> d) const {
    return *this + (-d);
  }

  friend constexpr auto operator<=>(const UnixTime&, const UnixTime&) = default;
  friend constexpr bool operator==(const UnixTime&, const UnixTime&) = default;

 private:
  int64_t seconds_ = 0;
  int32_t nanos_ = 0;
};

// A point in time with the zone offset it was read or shown in.
struct ZonedTime {
  UnixTime instant{};
  int offset_seconds = 0;  // east of UTC
  bool operator==(const ZonedTime&) const = default;
};

// A calendar date and wall clock, proleptic Gregorian; years before 1 count astronomically
// (0 is 1 BC, -1 is 2 BC).
struct CivilTime {
  int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  bool operator==(const CivilTime&) const = default;
};

// t's date and clock in its own zone.
CivilTime LocalCivil(const ZonedTime& t);
// The time whose date and clock at offset_seconds east of UTC are c; nullopt when c is no
// calendar date and clock (month 13, February 30, second 60, year beyond a billion).
std::optional<ZonedTime> FromCivil(const CivilTime& c, int offset_seconds = 0);
// Whether t's date in its own zone lies in the years 1 to 9999, which RFC 3339 text and every
// engine's time text share; an engine's time outside them is carried as the engine's own text.
bool InTextRange(const ZonedTime& t);

// "2026-08-24T12:30:00.5+02:00"; trailing fraction zeros are trimmed, a zero offset is "Z".
// A year outside 0 to 9999 takes the digits it needs and, before year 0, a minus sign.
std::string FormatRFC3339(const ZonedTime& t);
std::string FormatRFC3339(UnixTime utc);
// Reads the form above (a "T" or "t" between date and time, "Z"/"z" or ±hh:mm).
Result<ZonedTime> ParseRFC3339(std::string_view text);

UnixNanos NowUnixNanos();

}  // namespace tessary
