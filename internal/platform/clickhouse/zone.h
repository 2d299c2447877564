// Time zones read from the system's zoneinfo files (private to the package).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessary::platform::clickhouse {

class Zone {
 public:
  // The zone of that name; UTC for an empty or unknown name and for "UTC" and its aliases.
  static std::shared_ptr<const Zone> Find(const std::string& name);
  // Seconds east of UTC at the instant (seconds since the epoch).
  int OffsetAt(int64_t unix_seconds) const;
  bool IsUtc() const { return transitions_.empty() && offsets_.size() <= 1 && base_ == 0; }

 private:
  std::vector<int64_t> transitions_;  // sorted instants
  std::vector<int> offsets_;          // the offset from each transition on
  int base_ = 0;                      // before the first transition
  friend std::shared_ptr<const Zone> Load(const std::string& path);
};

}  // namespace tessary::platform::clickhouse
