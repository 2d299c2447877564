/*
 * Converts instants to a date and clock in a zone and back, and both to and from RFC 3339 text.
 * LocalCivil splits an instant into days and second of day before turning days into a date, and
 * FromCivil checks each field and runs the day arithmetic backward. FormatRFC3339 prints
 * LocalCivil's fields, while ParseRFC3339 reads fixed-position fields and leaves calendar checks
 * to FromCivil.
 */
#include "internal/base/timetext.h"

#include <charconv>

namespace tessary {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Bounds FromCivil's year so that the day count times 86400 fits in 64 bits: about 3.7e11 days
// give about 3.2e16 seconds.
constexpr int64_t kMaxCivilYear = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (exact for any int64 day count
// whose year fits, far beyond the years a time can hold).
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so that a leap day ends the year; 1970-01-01 becomes year 1969
  // with doy 306, and the sum before the last step is 719468, which yields 0.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: y = -1 gives era -1 and yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr void CivilFromDays(int64_t days, CivilTime& c) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365; the last day of an era, doe 146096, gives
  // (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
}

constexpr bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr int DaysInMonth(int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n ASCII digits at pos; false when the text is short or a byte is no digit, and out
// is then left as it was.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

CivilTime LocalCivil(const ZonedTime& t) {
  // Days and the second of the day are split before the offset is added, so that no sum of
  // seconds can overflow.
  int64_t days = t.instant.seconds() / kSecondsPerDay;
  // The remainder keeps the sign of the seconds, so -1 seconds gives day 0 and second -1, which
  // the first loop turns into day -1 and second 86399.
  int64_t second = t.instant.seconds() % kSecondsPerDay + t.offset_seconds;
  while (second < 0) {
    second += kSecondsPerDay;
    --days;
  }
  while (second >= kSecondsPerDay) {
    second -= kSecondsPerDay;
    ++days;
  }
  CivilTime c;
  CivilFromDays(days, c);
  c.hour = static_cast<int>(second / 3600);
  c.minute = static_cast<int>(second / 60 % 60);
  c.second = static_cast<int>(second % 60);
  c.nanos = t.instant.nanos();
  return c;
}

std::optional<ZonedTime> FromCivil(const CivilTime& c, int offset_seconds) {
  // The month is checked before DaysInMonth, which indexes its table by month.
  if (c.year > kMaxCivilYear || c.year < -kMaxCivilYear || c.month < 1 || c.month > 12 ||
      c.day < 1 || c.day > DaysInMonth(c.year, c.month) || c.hour < 0 || c.hour > 23 ||
      c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59 || c.nanos < 0 ||
      c.nanos >= UnixTime::kNanosPerSecond) {
    return std::nullopt;
  }
  // Subtracting the offset turns the local clock into UTC: 14:30 at +02:00 is 12:30Z.
  const int64_t seconds = DaysFromCivil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 +
                          c.minute * 60 + c.second - offset_seconds;
  return ZonedTime{UnixTime::FromParts(seconds, c.nanos), offset_seconds};
}

bool InTextRange(const ZonedTime& t) {
  const int64_t year = LocalCivil(t).year;
  return year >= 1 && year <= 9999;
}

std::string FormatRFC3339(const ZonedTime& t) {
  const CivilTime c = LocalCivil(t);
  // A negative year prints as a minus sign and its padded magnitude (-44 gives -0044); past 9999
  // the field widens.
  std::string out =
      fmt::format("{}{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year < 0 ? "-" : "",
                  c.year < 0 ? -c.year : c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Nine padded digits, then trimmed: 120000000 becomes 12. nanos is nonzero here, so f never
    // ends up empty.
    std::string f = fmt::format("{:09d}", c.nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string FormatRFC3339(UnixTime utc) { return FormatRFC3339(ZonedTime{utc, 0}); }

Result<ZonedTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("invalid RFC 3339 time {:?}", std::string(s))); };
  int y, mo, d, h, mi, se;
  // The size check comes before any fixed index, because the first Digits call proves only four
  // bytes.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, se)) {
    return bad();
  }
  std::size_t pos = 19;
  int32_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is cut, not rounded.
      if (pos - start < 9) {
        frac_ns += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    // A dot with no digit after it, as in 00.Z, is rejected.
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // FromCivil rejects what the fixed layout lets through, such as hour 25, month 13 or February
  // 30.
  auto t = FromCivil({y, mo, d, h, mi, se, frac_ns}, offset);
  if (!t) return bad();
  return *t;
}

UnixNanos NowUnixNanos() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace tessary
