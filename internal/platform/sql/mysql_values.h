// How the MySQL backend reads result values and binds statement values (private to mysql.cpp).
#pragma once

#include <mysql.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/platform/sql/sql.h"

namespace tessary::platform::sql::mysql_values {

inline constexpr unsigned kBinaryCharset = 63;

enum class Conv : uint8_t {
  kNull,
  kInt,
  kUint,
  kFloat32,
  kFloat64,
  kDecimal,
  kBit,
  kDate,  // DATE, DATETIME, TIMESTAMP
  kTime,  // TIME (a duration)
  kText,
  kBytes,
};

struct ColumnConv {
  Conv conv = Conv::kText;
  uint8_t bits = 64;
  uint8_t decimals = 0;  // fraction digits of times, as the server prints them
  bool date_only = false;
};

// How a result column's values are read.
ColumnConv ConvOf(const MYSQL_FIELD& f);

// One value as the text protocol sends it.
void ReadText(const ColumnConv& c, std::string_view text, Value& out);
// One date, date and time, or time as the binary protocol sends it.
void ReadTimeStruct(const ColumnConv& c, const MYSQL_TIME& t, Value& out);

// The columns of a result, and how each is read when convs is given.
std::vector<Column> ColumnsOf(MYSQL_RES* res, std::vector<ColumnConv>* convs);

// Bound values and the storage their binds point into.
struct Params {
  std::vector<MYSQL_BIND> binds;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<float> floats;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
};

Status BindParams(std::span<const Value> args, Params& p);

}  // namespace tessary::platform::sql::mysql_values
