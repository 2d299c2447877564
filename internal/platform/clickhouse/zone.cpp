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

// ---- the calendar (proleptic Gregorian, days since 1970-01-01)

bool Leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int MonthDays(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t YearOfDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The day (since the epoch) on which a rule's change falls in year y.
int64_t ChangeDay(int64_t y, const Zone::Rule::Change& c) {
  const int64_t jan1 = DaysFromCivil(y, 1, 1);
  switch (c.kind) {
    case 'J':
      return jan1 + c.day - 1 + (Leap(y) && c.day >= 60 ? 1 : 0);
    case 'D':
      return jan1 + c.day;
    default: {
      const int64_t first = DaysFromCivil(y, c.month, 1);
      const int64_t weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
      int64_t day = first + (c.day - weekday + 7) % 7 + 7 * (c.week - 1);
      while (day >= first + MonthDays(y, c.month)) day -= 7;
      return day;
    }
  }
}

// ---- POSIX TZ text

class TzText {
 public:
  explicit TzText(std::string_view s) : s_(s) {}
  bool AtEnd() const { return i_ == s_.size(); }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  // "<+0330>" or three or more letters.
  bool Name() {
    if (Take('<')) {
      const size_t start = i_;
      while (i_ < s_.size() && s_[i_] != '>') {
        const char c = s_[i_];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') return false;
        ++i_;
      }
      return i_ - start >= 3 && Take('>');
    }
    const size_t start = i_;
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ - start >= 3;
  }
  bool StartsNumber() const {
    return i_ < s_.size() &&
           (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '+' || s_[i_] == '-');
  }
  // [+-]hh[:mm[:ss]] as seconds, hh at most max_hours.
  bool Seconds(int max_hours, int& out) {
    int sign = 1;
    if (Take('-')) {
      sign = -1;
    } else {
      Take('+');
    }
    int h = 0, m = 0, sec = 0;
    if (!Int(0, max_hours, h)) return false;
    if (Take(':')) {
      if (!Int(0, 59, m)) return false;
      if (Take(':') && !Int(0, 59, sec)) return false;
    }
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool Int(int lo, int hi, int& out) {
    const size_t start = i_;
    int64_t v = 0;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])) && i_ - start < 4) {
      v = v * 10 + (s_[i_++] - '0');
    }
    if (i_ == start || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
  }
  bool Change(Zone::Rule::Change& c) {
    if (Take('M')) {
      c.kind = 'M';
      if (!Int(1, 12, c.month) || !Take('.') || !Int(1, 5, c.week) || !Take('.') ||
          !Int(0, 6, c.day)) {
        return false;
      }
    } else if (Take('J')) {
      c.kind = 'J';
      if (!Int(1, 365, c.day)) return false;
    } else {
      c.kind = 'D';
      if (!Int(0, 365, c.day)) return false;
    }
    c.time = 7200;
    // Change times may reach past the day (up to 167 hours either way).
    return !Take('/') || Seconds(167, c.time);
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

Result<Zone::Rule> ParseRule(std::string_view tz) {
  auto bad = [&] { return Fail(Errorf("clickhouse: unreadable time zone rule \"{}\"", tz)); };
  TzText in(tz);
  Zone::Rule rule;
  int west = 0;
  if (!in.Name() || !in.Seconds(24, west)) return bad();
  rule.std_offset = -west;
  rule.dst_offset = rule.std_offset;
  if (in.AtEnd()) return rule;
  if (!in.Name()) return bad();
  rule.has_dst = true;
  rule.dst_offset = rule.std_offset + 3600;
  if (in.StartsNumber()) {
    if (!in.Seconds(24, west)) return bad();
    rule.dst_offset = -west;
  }
  if (in.AtEnd()) {
    // No dates given: the changes of the United States since 2007.
    rule.start = {.kind = 'M', .month = 3, .week = 2, .day = 0};
    rule.end = {.kind = 'M', .month = 11, .week = 1, .day = 0};
    return rule;
  }
  if (!in.Take(',') || !in.Change(rule.start) || !in.Take(',') || !in.Change(rule.end) ||
      !in.AtEnd()) {
    return bad();
  }
  return rule;
}

}  // namespace

// Reads a TZif file: version 2 or later, its 64-bit part and the closing rule that serves the
// instants after its last transition; version 1, the 32-bit part. None when there is no such
// file.
Result<std::shared_ptr<const Zone>> Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  auto unreadable = [&] { return Fail(Errorf("clickhouse: unreadable time zone file {}", path)); };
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
  if (v1 == 0) return unreadable();
  if (size > 4 && data[4] >= '2') {
    Zone z64;
    const size_t v2 = parse(v1, 8, z64);
    if (v2 == 0) return unreadable();
    // The footer: the rule between two line feeds (empty when the zone has none).
    const size_t open = v1 + v2;
    const size_t close = data.find('\n', open + 1);
    if (open >= size || data[open] != '\n' || close == std::string::npos) return unreadable();
    if (close > open + 1) {
      auto rule = ParseRule(std::string_view(data).substr(open + 1, close - open - 1));
      if (!rule) return unreadable();
      z64.rule_ = *rule;
    }
    *zone = std::move(z64);
  }
  return std::shared_ptr<const Zone>(std::move(zone));
}

std::shared_ptr<const Zone> Zone::Utc() {
  static const auto utc = std::make_shared<const Zone>();
  return utc;
}

Result<std::shared_ptr<const Zone>> Zone::FromRule(std::string_view tz) {
  auto zone = std::make_shared<Zone>();
  zone->rule_ = TRY(ParseRule(tz));
  return std::shared_ptr<const Zone>(std::move(zone));
}

Result<std::shared_ptr<const Zone>> Zone::Find(const std::string& name) {
  if (name == "UTC" || name == "Etc/UTC" || name == "Etc/UCT" || name == "UCT" || name == "Zulu" ||
      name == "Etc/Zulu" || name == "Universal" || name == "Etc/Universal" || name == "GMT" ||
      name == "Etc/GMT") {
    return Utc();
  }
  auto unknown = [&] { return Fail(Errorf("clickhouse: unknown time zone \"{}\"", name)); };
  // Only names a zone file can have are looked up (and remembered): a server cannot make the
  // client read other files or keep every name it sends.
  constexpr size_t kMaxName = 64;
  const bool plausible = !name.empty() && name.size() <= kMaxName &&
                         name.find("..") == std::string::npos && name.front() != '/' &&
                         std::all_of(name.begin(), name.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '/' ||
                                  c == '_' || c == '-' || c == '+';
                         });
  if (!plausible) return unknown();
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Zone>> cache;
  std::lock_guard l(mu);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  auto zone = TRY(Load("/usr/share/zoneinfo/" + name));
  if (!zone) return unknown();
  cache.emplace(name, zone);
  return zone;
}

int Zone::OffsetAt(int64_t t) const {
  if (transitions_.empty())
    return rule_ ? RuleOffsetAt(t) : offsets_.empty() ? base_ : offsets_.back();
  if (rule_ && t >= transitions_.back()) return RuleOffsetAt(t);
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  if (it == transitions_.begin()) return base_;
  return offsets_[static_cast<size_t>(it - transitions_.begin()) - 1];
}

int Zone::RuleOffsetAt(int64_t t) const {
  const Rule& r = *rule_;
  if (!r.has_dst) return r.std_offset;
  // The calendar repeats every 400 years (weekdays included): far instants are brought into
  // the cycle from 1970 on, so that nothing overflows.
  constexpr int64_t kCycle = int64_t{146097} * 86400;
  t -= FloorDiv(t, kCycle) * kCycle;
  const int64_t year = YearOfDays(FloorDiv(t, 86400));
  // The latest change at or before t, among those of the years around it; on a tie (summer
  // time all year) summer time wins.
  int64_t latest = INT64_MIN;
  int offset = r.std_offset;
  for (int64_t y = year - 1; y <= year + 1; ++y) {
    const int64_t start = ChangeDay(y, r.start) * 86400 + r.start.time - r.std_offset;
    const int64_t end = ChangeDay(y, r.end) * 86400 + r.end.time - r.dst_offset;
    if (end <= t && end > latest) {
      latest = end;
      offset = r.std_offset;
    }
    if (start <= t && start >= latest) {
      latest = start;
      offset = r.dst_offset;
    }
  }
  return offset;
}

}  // namespace tessary::platform::clickhouse
