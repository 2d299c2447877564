// The text of DuckDB values that have no value kind of their own: wide numbers, UUIDs, times of
// day, intervals, bit strings, and dates outside the range a time holds.
//
// The C API takes TIME and TIME WITH TIME ZONE apart, and these use it. For the rest it has only
// doubles (HUGEINT, DECIMAL: not exact) or a duckdb_value to render (an allocation and several
// calls per cell), so their layouts are read here.
#pragma once

#include <duckdb.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::platform::sql::duckdb_impl {

// The digits of a 128-bit magnitude with scale digits after the point ("-0.05").
std::string Int128Text(unsigned __int128 magnitude, bool negative, int scale);
std::string SignedText(__int128 v, int scale);

inline __int128 HugeValue(const duckdb_hugeint& h) {
  return static_cast<__int128>(
      static_cast<unsigned __int128>(static_cast<uint64_t>(h.upper)) << 64 | h.lower);
}

std::string UuidText(const duckdb_hugeint& h);

// A time of day from a count of microseconds (or, with nine digits, nanoseconds) since midnight.
std::string ClockText(int64_t ticks, int digits = 6);

// TIME and TIME WITH TIME ZONE ("12:30:00.25", "12:30:00-05:30"), taken apart by the library.
std::string TimeText(duckdb_time time);
std::string TimeTzText(duckdb_time_tz time);

// BIT: a byte holding the count of padding bits, then the bits from the most significant on,
// the first padding bits (set to 1) not part of the string.
std::string BitText(std::string_view b);

// BIGNUM: a three-byte header (its top bit set for a number of 0 or more, every byte inverted
// for a negative one) and the magnitude's bytes, most significant first.
std::string BignumText(std::string_view b);

std::string IntervalText(const duckdb_interval& iv);

// DuckDB's own text of a DATE or TIMESTAMP value: "infinity", "0044-03-15 (BC)", "10000-01-01".
std::string EngineTimeText(duckdb_type type, int64_t count);

}  // namespace tessary::platform::sql::duckdb_impl
