/*
 * Turns DuckDB values that have no native Value kind into text. Int128Text prints a 128-bit
 * magnitude in decimal with an optional point, and SignedText feeds it for HUGEINT and DECIMAL.
 * The clock helpers share ClockDigits to print hh:mm:ss with a trimmed fraction for TIME, TIME TZ,
 * TIME_NS and intervals. BitText and BignumText decode the engine's byte layouts, and
 * EngineTimeText has the loaded library print dates and timestamps itself.
 */
#include "internal/platform/sql/duckdb_text.h"

#include <fmt/format.h>

#include <vector>

#include "internal/platform/sql/duckdb_library.h"

namespace tessary::platform::sql::duckdb_impl {

// Digits are gathered least significant first. Zeros are added until there are more digits than
// scale, so a 0 always precedes the point. For example, 1255 with scale 3 gives "1.255", and 5
// with scale 2 gives "0.05".
std::string Int128Text(unsigned __int128 magnitude, bool negative, int scale) {
  char buf[48];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  while (n <= scale) buf[n++] = '0';
  std::string out;
  out.reserve(n + 2);
  if (negative) out.push_back('-');
  for (int i = n - 1; i >= 0; --i) {
    out.push_back(buf[i]);
    if (i == scale && scale > 0) out.push_back('.');
  }
  return out;
}

std::string SignedText(__int128 v, int scale) {
  bool negative = v < 0;
  // The negation is done in the unsigned type so that the most negative value works: -2^127, whose
  // positive does not fit __int128, yields the magnitude 2^127.
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : v;
  return Int128Text(m, negative, scale);
}

std::string UuidText(const duckdb_hugeint& h) {
  // Stored with the top bit flipped so that UUIDs sort as their text does.
  uint64_t hi = static_cast<uint64_t>(h.upper) ^ (uint64_t{1} << 63);
  // Each half is printed as 16 hex digits, then hyphens are placed after 8, 12, 16 and 20
  // characters.
  std::string hex = fmt::format("{:016x}{:016x}", hi, h.lower);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

namespace {

// hh:mm:ss, then the fraction of a second without its trailing zeros.
std::string ClockDigits(int64_t hours, int minutes, int seconds, int64_t frac, int digits) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", hours, minutes, seconds);
  if (frac) {
    // The fraction is zero-padded to digits places before trimming. 250000 micros at 6 digits is
    // "250000", which prints as ".25".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

std::string ClockOf(const duckdb_time_struct& t) {
  return ClockDigits(t.hour, t.min, t.sec, t.micros, 6);
}

}  // namespace

std::string ClockText(int64_t ticks, int digits) {
  // Any digits value other than 9 means microseconds. Hours are not wrapped at 24, so a long
  // interval prints as more than 24 hours.
  const int64_t per_second = digits == 9 ? 1000000000 : 1000000;
  int64_t s = ticks / per_second, frac = ticks % per_second;
  return ClockDigits(s / 3600, static_cast<int>(s / 60 % 60), static_cast<int>(s % 60), frac,
                     digits);
}

std::string TimeText(duckdb_time time) { return ClockOf(Duckdb().duckdb_from_time(time)); }

std::string TimeTzText(duckdb_time_tz time) {
  const duckdb_time_tz_struct t = Duckdb().duckdb_from_time_tz(time);
  // The offset is in seconds, and minutes are added only when it is not a whole number of hours.
  // -19800 gives "-05:30", and 0 gives "+00".
  const int a = t.offset < 0 ? -t.offset : t.offset;
  std::string zone = fmt::format("{}{:02}", t.offset < 0 ? '-' : '+', a / 3600);
  if (a % 3600) zone += fmt::format(":{:02}", a / 60 % 60);
  return ClockOf(t.time) + zone;
}

std::string BitText(std::string_view b) {
  std::string out;
  if (b.empty()) return out;
  // Byte 0 counts padding bits at the start of byte 1. Bits are read most significant first from
  // byte 1 on, skipping that padding.
  const size_t padding = static_cast<unsigned char>(b[0]);
  for (size_t i = 8 + padding; i < 8 * b.size(); ++i) {
    out.push_back((static_cast<unsigned char>(b[i / 8]) >> (7 - i % 8)) & 1 ? '1' : '0');
  }
  return out;
}

std::string BignumText(std::string_view b) {
  // Fewer than three bytes read as 0. The top bit of byte 0 is set for non-negative values, and
  // negative magnitudes are stored inverted, which ~c undoes.
  if (b.size() < 3) return "0";
  const bool negative = !(static_cast<unsigned char>(b[0]) & 0x80);
  std::vector<uint8_t> digits;  // base 256, most significant first
  for (size_t i = 3; i < b.size(); ++i) {
    const auto c = static_cast<uint8_t>(b[i]);
    digits.push_back(negative ? static_cast<uint8_t>(~c) : c);
  }
  std::string out;
  // Repeated division by 10 of the base-256 digits.
  while (!digits.empty()) {
    uint32_t rest = 0;
    std::vector<uint8_t> next;
    for (uint8_t d : digits) {
      rest = rest * 256 + d;
      if (!next.empty() || rest / 10) next.push_back(static_cast<uint8_t>(rest / 10));
      rest %= 10;
    }
    out.push_back(static_cast<char>('0' + rest));
    digits = std::move(next);
  }
  if (out.empty()) out = "0";
  // The sign is pushed last because out is reversed on return. Zero gets no sign.
  if (negative && out != "0") out.push_back('-');
  return std::string(out.rbegin(), out.rend());
}

std::string IntervalText(const duckdb_interval& iv) {
  std::string out;
  auto part = [&](int64_t n, const char* unit) {
    if (!n) return;
    if (!out.empty()) out += ' ';
    out += fmt::format("{} {}{}", n, unit, n == 1 || n == -1 ? "" : "s");
  };
  // Months split into years and months, zero parts are left out, and 1 or -1 takes no plural. For
  // example, 14 months, 3 days and 61 seconds print as "1 year 2 months 3 days 00:01:01".
  part(iv.months / 12, "year");
  part(iv.months % 12, "month");
  part(iv.days, "day");
  // The clock part is printed when micros is nonzero or nothing else was written, so a zero
  // interval reads "00:00:00". A negative clock puts its sign before the digits.
  if (iv.micros || out.empty()) {
    if (!out.empty()) out += ' ';
    int64_t m = iv.micros;
    if (m < 0) {
      out += '-';
      m = -m;
    }
    out += ClockText(m);
  }
  return out;
}

// Makes a value of the column's type from the raw count and has the library print it, giving the
// engine's own text for infinities and out-of-range years. TIMESTAMP and any type not listed take
// the default case. If no value or text comes back, the count's decimal digits are returned.
std::string EngineTimeText(duckdb_type type, int64_t count) {
  const auto& lib = Duckdb();
  duckdb_value v = nullptr;
  switch (type) {
    case DUCKDB_TYPE_DATE:
      v = lib.duckdb_create_date({static_cast<int32_t>(count)});
      break;
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      v = lib.duckdb_create_timestamp_tz({count});
      break;
    case DUCKDB_TYPE_TIMESTAMP_S:
      v = lib.duckdb_create_timestamp_s({count});
      break;
    case DUCKDB_TYPE_TIMESTAMP_MS:
      v = lib.duckdb_create_timestamp_ms({count});
      break;
    case DUCKDB_TYPE_TIMESTAMP_NS:
      v = lib.duckdb_create_timestamp_ns({count});
      break;
    default:
      v = lib.duckdb_create_timestamp({count});
      break;
  }
  char* text = v ? lib.duckdb_get_varchar(v) : nullptr;
  std::string out = text ? text : std::to_string(count);
  // out already holds a copy of the text before the library's string and value are released.
  lib.duckdb_free(text);
  lib.duckdb_destroy_value(&v);
  return out;
}

}  // namespace tessary::platform::sql::duckdb_impl
