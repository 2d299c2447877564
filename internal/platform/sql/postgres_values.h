// How the PostgreSQL backend reads result values and binds statement values (private to
// postgres.cpp).
#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/value.h"
#include "internal/platform/sql/driver.h"

namespace tessary::platform::sql::postgres_values {

// Built-in type identifiers (fixed across server versions).
enum : Oid {
  kBoolOid = 16,
  kByteaOid = 17,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kOidOid = 26,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kDateOid = 1082,
  kTimestampOid = 1114,
  kTimestampTzOid = 1184,
  kNumericOid = 1700,
};

// One value of a text-format result into out. Text and bytes reuse the storage out already has
// (scratch holds decoded bytes), so a row list refilled row after row allocates nothing.
void ReadValue(Value& out, Oid type, std::string_view text, bool iso_dates, std::string& scratch);

// Row r of a whole result into row (sized to its columns).
void FillRow(const PGresult* res, int r, std::span<Value> row, bool iso, std::string& scratch);

// The text form of a bound value, or nullopt for null.
Result<std::optional<std::string>> BindText(const Value& v, size_t at);

}  // namespace tessary::platform::sql::postgres_values
