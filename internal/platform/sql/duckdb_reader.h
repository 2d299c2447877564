// The column reader tree: how each column of a result, and each nested child of it, is turned
// into values, worked out once per result from the column's logical type.
#pragma once

#include <duckdb.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timetext.h"
#include "internal/platform/sql/driver.h"
#include "internal/platform/sql/duckdb_library.h"
#include "internal/platform/sql/duckdb_text.h"

namespace tessary::platform::sql::duckdb_impl {

// The bytes of a VARCHAR or BLOB as the header lays them out: up to 12 inlined, longer ones
// behind the pointer. Not duckdb_string_t_data and _length: through the loaded library they cost
// two calls per value, and duckdb_bench Stream (a million rows with one VARCHAR) took 144 to 176 ms
// with them against 138 to 153 ms without, in three paired runs.
inline std::string_view StringOf(const duckdb_string_t& s) {
  const uint32_t n = s.value.inlined.length;
  return {n <= 12 ? s.value.inlined.inlined : s.value.pointer.ptr, n};
}

// A DATE (days) or TIMESTAMP (ticks of 1/per_second second) since 1970 as a time in UTC; its
// infinities and dates outside the years 1 to 9999 come as DuckDB's own text.
// The counts are what a UnixTime is made of; the library's duckdb_from_date and _timestamp would
// take them apart into calendar fields only to be put together again.
inline void ReadTime(duckdb_type type, int64_t count, int64_t per_second, Value& out) {
  const ZonedTime t{type == DUCKDB_TYPE_DATE ? UnixTime::FromParts(count * 86400, 0)
                                             : UnixTime::FromCount(count, per_second),
                    0};
  if (InTextRange(t)) {
    out.AssignTime(t);
  } else {
    out = Value::Text(EngineTimeText(type, count));
  }
}

// How one column (or nested child) is read, worked out once per result.
struct Reader {
  duckdb_type type = DUCKDB_TYPE_INVALID;
  duckdb_type internal = DUCKDB_TYPE_INVALID;  // of DECIMAL and ENUM
  int scale = 0;
  std::vector<std::string> names;  // STRUCT fields, ENUM members
  std::vector<Reader> children;    // LIST/ARRAY: 1; MAP: key, value; STRUCT: one per field
  idx_t array_size = 0;

  explicit Reader(duckdb_logical_type t);

  void Read(duckdb_vector vec, idx_t row, Value& out) const {
    Read(type, *this, vec, Duckdb().duckdb_vector_get_data(vec),
         Duckdb().duckdb_vector_get_validity(vec), row, out);
  }

  // With the vector's data and validity mask already looked up (once per chunk) and the reader's
  // type at hand, so that the row loop reads the flat types without going through the reader.
  [[gnu::always_inline]] static void Read(duckdb_type type, const Reader& reader, duckdb_vector vec,
                                          void* data, const uint64_t* validity, idx_t row,
                                          Value& out) {
    if (IsNull(validity, row)) {
      out.AssignNull();
    } else if (!ReadScalar(type, data, row, out)) {
      reader.ReadOther(vec, data, row, out);
    }
  }

  static bool IsNull(const uint64_t* validity, idx_t row) {
    return validity && !(validity[row / 64] >> (row % 64) & 1);
  }

  // The flat types, inlined into the row loop; false for the others.
  [[gnu::always_inline]] static bool ReadScalar(duckdb_type type, void* data, idx_t row,
                                                Value& out) {
    switch (type) {
      case DUCKDB_TYPE_BOOLEAN:
        out.AssignBool(static_cast<bool*>(data)[row]);
        return true;
      case DUCKDB_TYPE_TINYINT:
        out.AssignInt(static_cast<int8_t*>(data)[row], 8);
        return true;
      case DUCKDB_TYPE_SMALLINT:
        out.AssignInt(static_cast<int16_t*>(data)[row], 16);
        return true;
      case DUCKDB_TYPE_INTEGER:
        out.AssignInt(static_cast<int32_t*>(data)[row], 32);
        return true;
      case DUCKDB_TYPE_BIGINT:
        out.AssignInt(static_cast<int64_t*>(data)[row], 64);
        return true;
      case DUCKDB_TYPE_UTINYINT:
        out.AssignUint(static_cast<uint8_t*>(data)[row], 8);
        return true;
      case DUCKDB_TYPE_USMALLINT:
        out.AssignUint(static_cast<uint16_t*>(data)[row], 16);
        return true;
      case DUCKDB_TYPE_UINTEGER:
        out.AssignUint(static_cast<uint32_t*>(data)[row], 32);
        return true;
      case DUCKDB_TYPE_UBIGINT:
        out.AssignUint(static_cast<uint64_t*>(data)[row], 64);
        return true;
      case DUCKDB_TYPE_FLOAT:
        out.AssignFloat32(static_cast<float*>(data)[row]);
        return true;
      case DUCKDB_TYPE_DOUBLE:
        out.AssignFloat64(static_cast<double*>(data)[row]);
        return true;
      case DUCKDB_TYPE_VARCHAR:
      case DUCKDB_TYPE_BLOB: {
        auto* s = &static_cast<duckdb_string_t*>(data)[row];
        out.AssignString(type == DUCKDB_TYPE_BLOB ? Value::Kind::kBytes : Value::Kind::kText,
                         StringOf(*s));
        return true;
      }
      case DUCKDB_TYPE_DATE:
        ReadTime(type, static_cast<int32_t*>(data)[row], 1, out);
        return true;
      case DUCKDB_TYPE_TIMESTAMP:
      case DUCKDB_TYPE_TIMESTAMP_TZ:
        ReadTime(type, static_cast<int64_t*>(data)[row], 1'000'000, out);
        return true;
      case DUCKDB_TYPE_TIMESTAMP_S:
        ReadTime(type, static_cast<int64_t*>(data)[row], 1, out);
        return true;
      case DUCKDB_TYPE_TIMESTAMP_MS:
        ReadTime(type, static_cast<int64_t*>(data)[row], 1'000, out);
        return true;
      case DUCKDB_TYPE_TIMESTAMP_NS:
        ReadTime(type, static_cast<int64_t*>(data)[row], 1'000'000'000, out);
        return true;
      default:
        return false;
    }
  }

  // The types that are not flat, read one value at a time.
  void ReadOther(duckdb_vector vec, void* data, idx_t row, Value& out) const;

  // A map key's text.
  static std::string KeyText(const Value& v);
};

}  // namespace tessary::platform::sql::duckdb_impl
