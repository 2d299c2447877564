// Time zones read from the system's zoneinfo files (private to the package).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessary::platform::clickhouse {

class Zone {
 public:
  // The zone of that name: UTC for "UTC" and its aliases, the zoneinfo file's zone otherwise.
  // An unknown name (or one no zone file can have) is an error.
  static Result<std::shared_ptr<const Zone>> Find(const std::string& name);
  static std::shared_ptr<const Zone> Utc();
  // The zone that a POSIX TZ text ("EST5EDT,M3.2.0,M11.1.0") describes for every instant.
  static Result<std::shared_ptr<const Zone>> FromRule(std::string_view tz);
  // Seconds east of UTC at the instant (seconds since the epoch).
  int OffsetAt(int64_t unix_seconds) const;

  // A POSIX TZ rule: standard time, and summer time between two changes a year.
  struct Rule {
    // A day of the year: Jn (1-365, February 29 not counted), n (0-365), or Mm.w.d (day d,
    // 0 being Sunday, of week w, 5 being the last, of month m); at time seconds of local time.
    struct Change {
      char kind = 'M';  // 'J', 'D' (the zero-based form) or 'M'
      int month = 0, week = 0, day = 0;
      int time = 7200;
    };
    int std_offset = 0;  // seconds east of UTC
    int dst_offset = 0;
    bool has_dst = false;
    Change start, end;
  };

 private:
  int RuleOffsetAt(int64_t t) const;

  std::vector<int64_t> transitions_;  // sorted instants
  std::vector<int> offsets_;          // the offset from each transition on
  int base_ = 0;                      // before the first transition
  std::optional<Rule> rule_;          // after the last transition (the file's footer)
  friend Result<std::shared_ptr<const Zone>> Load(const std::string& path);
};

}  // namespace tessary::platform::clickhouse
