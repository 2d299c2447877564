#include "internal/platform/clickhouse/zone.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>

namespace tessary::platform::clickhouse {

namespace {

constexpr std::array<std::string_view, 10> kUtcNames = {
    "UTC",      "Etc/UTC",   "Etc/UCT",       "UCT", "Zulu",
    "Etc/Zulu", "Universal", "Etc/Universal", "GMT", "Etc/GMT"};

// Only names a zone file can have are looked up: a server cannot make the client read other
// files (cctz takes a name starting with "/" for a path, and "Fixed/UTC+1" for an offset).
bool PlausibleName(const std::string& name) {
  constexpr size_t kMaxName = 64;
  return !name.empty() && name.size() <= kMaxName && name.find("..") == std::string::npos &&
         name.front() != '/' && std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' ||
                  c == '+';
         });
}

// The folder cctz reads zone files from.
std::filesystem::path ZoneFolder() {
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

}  // namespace

std::shared_ptr<const Zone> Zone::Utc() {
  static const auto utc = std::make_shared<const Zone>(cctz::utc_time_zone());
  return utc;
}

Result<std::shared_ptr<const Zone>> Zone::Find(const std::string& name) {
  if (std::find(kUtcNames.begin(), kUtcNames.end(), name) != kUtcNames.end()) return Utc();
  auto unknown = [&] { return Fail(Errorf("clickhouse: unknown time zone \"{}\"", name)); };
  if (!PlausibleName(name)) return unknown();
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>> found;
  std::lock_guard l(mu);
  if (auto it = found.find(name); it != found.end()) return it->second;
  // cctz keeps every name it was asked for, found or not; only names of existing files reach
  // it, so what it keeps is bounded by the zone folder.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(ZoneFolder() / name, ec)) return unknown();
  cctz::time_zone tz;
  if (!cctz::load_time_zone(name, &tz)) return unknown();
  auto zone = std::make_shared<const Zone>(tz);
  found.emplace(name, zone);
  return zone;
}

int Zone::OffsetAt(int64_t unix_seconds) const {
  const cctz::time_point<cctz::seconds> at{cctz::seconds(unix_seconds)};
  return tz_.lookup(at).offset;
}

}  // namespace tessary::platform::clickhouse
