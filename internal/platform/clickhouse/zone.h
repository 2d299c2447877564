// Time zones of the system's zoneinfo files, read by cctz (private to the package).
#pragma once

#include <cctz/time_zone.h>

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace tessary::platform::clickhouse {

class Zone {
 public:
  explicit Zone(cctz::time_zone tz) : tz_(tz) {}

  // The zone of that name: UTC for "UTC" and its aliases, the zoneinfo file's zone otherwise
  // (its listed changes, then the rule the file closes with). An unknown name, or one no zone
  // file can have, is an error.
  static Result<std::shared_ptr<const Zone>> Find(const std::string& name);
  static std::shared_ptr<const Zone> Utc();
  // Seconds east of UTC at the instant (seconds since the epoch).
  int OffsetAt(int64_t unix_seconds) const;

 private:
  cctz::time_zone tz_;
};

}  // namespace tessary::platform::clickhouse
