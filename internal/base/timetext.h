// Times as RFC 3339 text with up to nine fraction digits and the zone offset.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessary {

using UnixNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// A point in time with the zone offset it was read or shown in.
struct ZonedTime {
  UnixNanos instant{};
  int offset_seconds = 0;  // east of UTC
  bool operator==(const ZonedTime&) const = default;
};

// "2026-08-24T12:30:00.5+02:00"; trailing fraction zeros are trimmed, a zero offset is "Z".
std::string FormatRFC3339(const ZonedTime& t);
std::string FormatRFC3339(UnixNanos utc);
// Reads the form above (a "T" or "t" between date and time, "Z"/"z" or ±hh:mm).
Result<ZonedTime> ParseRFC3339(std::string_view text);

UnixNanos NowUnixNanos();

}  // namespace tessary
