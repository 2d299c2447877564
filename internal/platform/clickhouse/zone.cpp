#include "internal/platform/clickhouse/zone.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace tessary::platform::clickhouse {

namespace {

uint32_t Be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
int64_t Be64(const unsigned char* p) {
  return static_cast<int64_t>(uint64_t{Be32(p)} << 32 | Be32(p + 4));
}

}  // namespace

// Reads a TZif file (version 2 or later: its 64-bit part; version 1: the 32-bit one).
std::shared_ptr<const Zone> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  auto bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t size = data.size();
  auto parse = [&](size_t at, int time_size, Zone& z) -> size_t {
    if (at + 44 > size || data.compare(at, 4, "TZif") != 0) return 0;
    const unsigned char* h = bytes + at + 20;
    uint32_t isut = Be32(h), isstd = Be32(h + 4), leap = Be32(h + 8), timecnt = Be32(h + 12),
             typecnt = Be32(h + 16), charcnt = Be32(h + 20);
    size_t p = at + 44;
    size_t need =
        timecnt * (time_size + 1) + typecnt * 6 + charcnt + leap * (time_size + 4) + isstd + isut;
    if (p + need > size || typecnt == 0) return 0;
    std::vector<int64_t> times(timecnt);
    for (uint32_t i = 0; i < timecnt; ++i) {
      times[i] =
          time_size == 8 ? Be64(bytes + p + i * 8) : static_cast<int32_t>(Be32(bytes + p + i * 4));
    }
    p += timecnt * time_size;
    std::vector<uint8_t> idx(bytes + p, bytes + p + timecnt);
    p += timecnt;
    std::vector<int> type_offsets(typecnt);
    std::vector<bool> dst(typecnt);
    for (uint32_t i = 0; i < typecnt; ++i) {
      type_offsets[i] = static_cast<int32_t>(Be32(bytes + p + i * 6));
      dst[i] = bytes[p + i * 6 + 4] != 0;
    }
    z.transitions_ = std::move(times);
    z.offsets_.clear();
    for (uint8_t t : idx) z.offsets_.push_back(t < typecnt ? type_offsets[t] : 0);
    z.base_ = type_offsets[0];
    for (uint32_t i = 0; i < typecnt; ++i) {
      if (!dst[i]) {
        z.base_ = type_offsets[i];
        break;
      }
    }
    return 44 + need;
  };
  auto zone = std::make_shared<Zone>();
  size_t v1 = parse(0, 4, *zone);
  if (v1 == 0) return nullptr;
  if (size > 4 && data[4] >= '2') {
    Zone z64;
    if (parse(v1, 8, z64)) *zone = std::move(z64);
  }
  return zone;
}

std::shared_ptr<const Zone> Zone::Find(const std::string& name) {
  static const auto utc = std::make_shared<const Zone>();
  if (name.empty() || name == "UTC" || name == "Etc/UTC" || name == "Etc/UCT" || name == "UCT" ||
      name == "Zulu" || name == "Etc/Zulu" || name == "Universal" || name == "Etc/Universal" ||
      name == "GMT" || name == "Etc/GMT") {
    return utc;
  }
  // Only names a zone file can have are looked up (and remembered): a server cannot make the
  // client read other files or keep every name it sends.
  constexpr size_t kMaxName = 64;
  const bool plausible = name.size() <= kMaxName && name.find("..") == std::string::npos &&
                         name.front() != '/' && std::all_of(name.begin(), name.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '/' ||
                                  c == '_' || c == '-' || c == '+';
                         });
  if (!plausible) return utc;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>> cache;
  std::lock_guard l(mu);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  std::shared_ptr<const Zone> zone = Load("/usr/share/zoneinfo/" + name);
  if (!zone) return utc;
  cache.emplace(name, zone);
  return zone;
}

int Zone::OffsetAt(int64_t t) const {
  if (transitions_.empty()) return offsets_.empty() ? base_ : offsets_.back();
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  if (it == transitions_.begin()) return base_;
  return offsets_[static_cast<size_t>(it - transitions_.begin()) - 1];
}

}  // namespace tessary::platform::clickhouse
