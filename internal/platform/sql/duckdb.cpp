#include "internal/platform/sql/duckdb.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/timetext.h"
#include "internal/platform/sql/duckdb_library.h"

namespace tessary::platform::sql {

namespace {

Error MakeError(std::string_view message) {
  return Error(std::string(message.empty() ? "duckdb error" : message), "duckdb.Error");
}

duckdb_instance_cache InstanceCache() {
  static duckdb_instance_cache cache = Duckdb().duckdb_create_instance_cache();
  return cache;
}

// ---- type names and values read

std::string TakeText(char* s) {
  std::string out = s ? s : "";
  Duckdb().duckdb_free(s);
  return out;
}

struct TypeHandle {
  duckdb_logical_type t;
  explicit TypeHandle(duckdb_logical_type t) : t(t) {}
  ~TypeHandle() { Duckdb().duckdb_destroy_logical_type(&t); }
  TypeHandle(const TypeHandle&) = delete;
  TypeHandle& operator=(const TypeHandle&) = delete;
};

std::string TypeName(duckdb_logical_type t) {
  std::string alias = TakeText(Duckdb().duckdb_logical_type_get_alias(t));
  if (!alias.empty()) return alias;
  switch (Duckdb().duckdb_get_type_id(t)) {
    case DUCKDB_TYPE_BOOLEAN:
      return "BOOLEAN";
    case DUCKDB_TYPE_TINYINT:
      return "TINYINT";
    case DUCKDB_TYPE_SMALLINT:
      return "SMALLINT";
    case DUCKDB_TYPE_INTEGER:
      return "INTEGER";
    case DUCKDB_TYPE_BIGINT:
      return "BIGINT";
    case DUCKDB_TYPE_UTINYINT:
      return "UTINYINT";
    case DUCKDB_TYPE_USMALLINT:
      return "USMALLINT";
    case DUCKDB_TYPE_UINTEGER:
      return "UINTEGER";
    case DUCKDB_TYPE_UBIGINT:
      return "UBIGINT";
    case DUCKDB_TYPE_FLOAT:
      return "FLOAT";
    case DUCKDB_TYPE_DOUBLE:
      return "DOUBLE";
    case DUCKDB_TYPE_TIMESTAMP:
      return "TIMESTAMP";
    case DUCKDB_TYPE_DATE:
      return "DATE";
    case DUCKDB_TYPE_TIME:
      return "TIME";
    case DUCKDB_TYPE_INTERVAL:
      return "INTERVAL";
    case DUCKDB_TYPE_HUGEINT:
      return "HUGEINT";
    case DUCKDB_TYPE_UHUGEINT:
      return "UHUGEINT";
    case DUCKDB_TYPE_VARCHAR:
      return "VARCHAR";
    case DUCKDB_TYPE_BLOB:
      return "BLOB";
    case DUCKDB_TYPE_DECIMAL:
      return fmt::format("DECIMAL({},{})", Duckdb().duckdb_decimal_width(t),
                         Duckdb().duckdb_decimal_scale(t));
    case DUCKDB_TYPE_TIMESTAMP_S:
      return "TIMESTAMP_S";
    case DUCKDB_TYPE_TIMESTAMP_MS:
      return "TIMESTAMP_MS";
    case DUCKDB_TYPE_TIMESTAMP_NS:
      return "TIMESTAMP_NS";
    case DUCKDB_TYPE_ENUM:
      return "ENUM";
    case DUCKDB_TYPE_LIST: {
      TypeHandle child(Duckdb().duckdb_list_type_child_type(t));
      return TypeName(child.t) + "[]";
    }
    case DUCKDB_TYPE_ARRAY: {
      TypeHandle child(Duckdb().duckdb_array_type_child_type(t));
      return fmt::format("{}[{}]", TypeName(child.t), Duckdb().duckdb_array_type_array_size(t));
    }
    case DUCKDB_TYPE_STRUCT: {
      std::string out = "STRUCT(";
      idx_t n = Duckdb().duckdb_struct_type_child_count(t);
      for (idx_t i = 0; i < n; ++i) {
        TypeHandle child(Duckdb().duckdb_struct_type_child_type(t, i));
        if (i) out += ", ";
        out += TakeText(Duckdb().duckdb_struct_type_child_name(t, i)) + " " + TypeName(child.t);
      }
      return out + ")";
    }
    case DUCKDB_TYPE_MAP: {
      TypeHandle k(Duckdb().duckdb_map_type_key_type(t)), v(Duckdb().duckdb_map_type_value_type(t));
      return "MAP(" + TypeName(k.t) + ", " + TypeName(v.t) + ")";
    }
    case DUCKDB_TYPE_UUID:
      return "UUID";
    case DUCKDB_TYPE_UNION:
      return "UNION";
    case DUCKDB_TYPE_BIT:
      return "BIT";
    case DUCKDB_TYPE_TIME_TZ:
      return "TIME WITH TIME ZONE";
    case DUCKDB_TYPE_TIMESTAMP_TZ:
      return "TIMESTAMP WITH TIME ZONE";
    case DUCKDB_TYPE_BIGNUM:
      return "BIGNUM";
    case DUCKDB_TYPE_SQLNULL:
      return "NULL";
    case DUCKDB_TYPE_TIME_NS:
      return "TIME_NS";
    default:
      return "";
  }
}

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
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : v;
  return Int128Text(m, negative, scale);
}

__int128 HugeValue(const duckdb_hugeint& h) {
  return static_cast<__int128>(
      static_cast<unsigned __int128>(static_cast<uint64_t>(h.upper)) << 64 | h.lower);
}

std::string UuidText(const duckdb_hugeint& h) {
  // Stored with the top bit flipped so that UUIDs sort as their text does.
  uint64_t hi = static_cast<uint64_t>(h.upper) ^ (uint64_t{1} << 63);
  std::string hex = fmt::format("{:016x}{:016x}", hi, h.lower);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// A time of day from a count of microseconds (or, with nine digits, nanoseconds) since midnight.
std::string ClockText(int64_t ticks, int digits = 6) {
  const int64_t per_second = digits == 9 ? 1000000000 : 1000000;
  int64_t s = ticks / per_second, frac = ticks % per_second;
  std::string out = fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  if (frac) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// BIT: a byte holding the count of padding bits, then the bits from the most significant on,
// the first padding bits (set to 1) not part of the string.
std::string BitText(std::string_view b) {
  std::string out;
  if (b.empty()) return out;
  const size_t padding = static_cast<unsigned char>(b[0]);
  for (size_t i = 8 + padding; i < 8 * b.size(); ++i) {
    out.push_back((static_cast<unsigned char>(b[i / 8]) >> (7 - i % 8)) & 1 ? '1' : '0');
  }
  return out;
}

// BIGNUM: a three-byte header (its top bit set for a number of 0 or more, every byte inverted
// for a negative one) and the magnitude's bytes, most significant first.
std::string BignumText(std::string_view b) {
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
  part(iv.months / 12, "year");
  part(iv.months % 12, "month");
  part(iv.days, "day");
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

// The bytes of a VARCHAR or BLOB as the header lays them out: up to 12 inlined, longer ones
// behind the pointer (the library's accessors cost a call each per value).
std::string_view StringOf(const duckdb_string_t& s) {
  const uint32_t n = s.value.inlined.length;
  return {n <= 12 ? s.value.inlined.inlined : s.value.pointer.ptr, n};
}

// DuckDB's own text of a DATE or TIMESTAMP value: "infinity", "0044-03-15 (BC)", "10000-01-01".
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
  lib.duckdb_free(text);
  lib.duckdb_destroy_value(&v);
  return out;
}

// A DATE (days) or TIMESTAMP (ticks of 1/per_second second) since 1970 as a time in UTC; its
// infinities and dates outside the years 1 to 9999 come as DuckDB's own text.
void ReadTime(duckdb_type type, int64_t count, int64_t per_second, Value& out) {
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

  explicit Reader(duckdb_logical_type t) : type(Duckdb().duckdb_get_type_id(t)) {
    switch (type) {
      case DUCKDB_TYPE_DECIMAL:
        internal = Duckdb().duckdb_decimal_internal_type(t);
        scale = Duckdb().duckdb_decimal_scale(t);
        break;
      case DUCKDB_TYPE_ENUM: {
        internal = Duckdb().duckdb_enum_internal_type(t);
        uint32_t n = Duckdb().duckdb_enum_dictionary_size(t);
        for (uint32_t i = 0; i < n; ++i)
          names.push_back(TakeText(Duckdb().duckdb_enum_dictionary_value(t, i)));
        break;
      }
      case DUCKDB_TYPE_LIST: {
        TypeHandle c(Duckdb().duckdb_list_type_child_type(t));
        children.emplace_back(c.t);
        break;
      }
      case DUCKDB_TYPE_ARRAY: {
        TypeHandle c(Duckdb().duckdb_array_type_child_type(t));
        children.emplace_back(c.t);
        array_size = Duckdb().duckdb_array_type_array_size(t);
        break;
      }
      case DUCKDB_TYPE_MAP: {
        TypeHandle k(Duckdb().duckdb_map_type_key_type(t)),
            v(Duckdb().duckdb_map_type_value_type(t));
        children.emplace_back(k.t);
        children.emplace_back(v.t);
        break;
      }
      case DUCKDB_TYPE_STRUCT: {
        idx_t n = Duckdb().duckdb_struct_type_child_count(t);
        for (idx_t i = 0; i < n; ++i) {
          TypeHandle c(Duckdb().duckdb_struct_type_child_type(t, i));
          children.emplace_back(c.t);
          names.push_back(TakeText(Duckdb().duckdb_struct_type_child_name(t, i)));
        }
        break;
      }
      case DUCKDB_TYPE_UNION: {
        idx_t n = Duckdb().duckdb_union_type_member_count(t);
        for (idx_t i = 0; i < n; ++i) {
          TypeHandle c(Duckdb().duckdb_union_type_member_type(t, i));
          children.emplace_back(c.t);
        }
        break;
      }
      default:
        break;
    }
  }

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

  void ReadOther(duckdb_vector vec, void* data, idx_t row, Value& out) const {
    switch (type) {
      case DUCKDB_TYPE_HUGEINT:
        out = Value::NumberText(SignedText(HugeValue(static_cast<duckdb_hugeint*>(data)[row]), 0));
        return;
      case DUCKDB_TYPE_UHUGEINT: {
        const auto& u = static_cast<duckdb_uhugeint*>(data)[row];
        out = Value::NumberText(
            Int128Text(static_cast<unsigned __int128>(u.upper) << 64 | u.lower, false, 0));
        return;
      }
      case DUCKDB_TYPE_DECIMAL: {
        __int128 v = 0;
        switch (internal) {
          case DUCKDB_TYPE_SMALLINT:
            v = static_cast<int16_t*>(data)[row];
            break;
          case DUCKDB_TYPE_INTEGER:
            v = static_cast<int32_t*>(data)[row];
            break;
          case DUCKDB_TYPE_BIGINT:
            v = static_cast<int64_t*>(data)[row];
            break;
          default:
            v = HugeValue(static_cast<duckdb_hugeint*>(data)[row]);
            break;
        }
        out = Value::NumberText(SignedText(v, scale));
        return;
      }
      case DUCKDB_TYPE_UUID:
        out = Value::Text(UuidText(static_cast<duckdb_hugeint*>(data)[row]));
        return;
      case DUCKDB_TYPE_TIME:
        out = Value::Text(ClockText(static_cast<int64_t*>(data)[row]));
        return;
      case DUCKDB_TYPE_TIME_TZ: {
        // 40 bits of microseconds, then 24 bits of the offset, biased and inverted.
        uint64_t bits = static_cast<uint64_t*>(data)[row];
        int64_t micros = static_cast<int64_t>(bits >> 24);
        int offset = 16 * 3600 - 1 - static_cast<int>(bits & 0xffffff);
        int a = offset < 0 ? -offset : offset;
        std::string zone = fmt::format("{}{:02}", offset < 0 ? '-' : '+', a / 3600);
        if (a % 3600) zone += fmt::format(":{:02}", a / 60 % 60);
        out = Value::Text(ClockText(micros) + zone);
        return;
      }
      case DUCKDB_TYPE_INTERVAL:
        out = Value::Text(IntervalText(static_cast<duckdb_interval*>(data)[row]));
        return;
      case DUCKDB_TYPE_ENUM: {
        uint64_t i = internal == DUCKDB_TYPE_UTINYINT    ? static_cast<uint8_t*>(data)[row]
                     : internal == DUCKDB_TYPE_USMALLINT ? static_cast<uint16_t*>(data)[row]
                                                         : static_cast<uint32_t*>(data)[row];
        out = i < names.size() ? Value::Text(names[i]) : Value();
        return;
      }
      case DUCKDB_TYPE_LIST: {
        const auto& e = static_cast<duckdb_list_entry*>(data)[row];
        duckdb_vector child = Duckdb().duckdb_list_vector_get_child(vec);
        ValueList items(e.length);
        for (idx_t i = 0; i < e.length; ++i) children[0].Read(child, e.offset + i, items[i]);
        out = Value::List(std::move(items));
        return;
      }
      case DUCKDB_TYPE_ARRAY: {
        duckdb_vector child = Duckdb().duckdb_array_vector_get_child(vec);
        ValueList items(array_size);
        for (idx_t i = 0; i < array_size; ++i)
          children[0].Read(child, row * array_size + i, items[i]);
        out = Value::List(std::move(items));
        return;
      }
      case DUCKDB_TYPE_MAP: {
        const auto& e = static_cast<duckdb_list_entry*>(data)[row];
        duckdb_vector entries = Duckdb().duckdb_list_vector_get_child(vec);
        duckdb_vector keys = Duckdb().duckdb_struct_vector_get_child(entries, 0);
        duckdb_vector values = Duckdb().duckdb_struct_vector_get_child(entries, 1);
        // DuckDB keeps a map's entries in the order stored, and compares maps in that order.
        ValueMap m;
        std::vector<std::string> order;
        Value key;
        for (idx_t i = 0; i < e.length; ++i) {
          children[0].Read(keys, e.offset + i, key);
          std::string text = KeyText(key);
          children[1].Read(values, e.offset + i, m[text]);
          order.push_back(std::move(text));
        }
        out = Value::Map(std::move(m), std::move(order));
        return;
      }
      case DUCKDB_TYPE_STRUCT: {
        ValueMap m;
        for (size_t i = 0; i < children.size(); ++i) {
          children[i].Read(Duckdb().duckdb_struct_vector_get_child(vec, i), row, m[names[i]]);
        }
        out = Value::Map(std::move(m));
        return;
      }
      case DUCKDB_TYPE_UNION: {
        // A struct vector whose first child is the tag, then one child per member.
        const uint8_t tag = static_cast<uint8_t*>(
            Duckdb().duckdb_vector_get_data(Duckdb().duckdb_struct_vector_get_child(vec, 0)))[row];
        if (tag >= children.size()) {
          out = Value();
          return;
        }
        children[tag].Read(Duckdb().duckdb_struct_vector_get_child(vec, tag + 1), row, out);
        return;
      }
      case DUCKDB_TYPE_BIT:
        out = Value::Text(BitText(StringOf(static_cast<duckdb_string_t*>(data)[row])));
        return;
      case DUCKDB_TYPE_BIGNUM:
        out = Value::NumberText(BignumText(StringOf(static_cast<duckdb_string_t*>(data)[row])));
        return;
      case DUCKDB_TYPE_TIME_NS:
        out = Value::Text(ClockText(static_cast<int64_t*>(data)[row], 9));
        return;
      default:
        // Nothing else reaches a result (SQLNULL columns hold only nulls).
        out = Value();
        return;
    }
  }

  static std::string KeyText(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        return "";
      case Value::Kind::kBool:
        return v.AsBool() ? "true" : "false";
      case Value::Kind::kInt:
        return fmt::format("{}", v.AsInt());
      case Value::Kind::kUint:
        return fmt::format("{}", v.AsUint());
      case Value::Kind::kFloat32:
        return fmt::format("{}", v.AsFloat32());
      case Value::Kind::kFloat64:
        return fmt::format("{}", v.AsFloat64());
      case Value::Kind::kTime:
        return FormatRFC3339(v.AsTime());
      case Value::Kind::kList:
      case Value::Kind::kMap:
        return "";
      default:
        return v.AsString();
    }
  }
};

class DuckdbConn;

class DuckdbRows final : public DriverRows {
 public:
  DuckdbRows(DuckdbConn* conn, duckdb_result result);
  DuckdbRows() : done_(true) {}  // text without a statement
  ~DuckdbRows() override {
    if (chunk_) Duckdb().duckdb_destroy_data_chunk(&chunk_);
    if (has_result_) Duckdb().duckdb_destroy_result(&result_);
  }
  const std::vector<Column>& Columns() const override { return columns_; }
  Result<bool> Next(std::span<Value> row) override;

 private:
  DuckdbConn* conn_ = nullptr;
  duckdb_result result_{};
  bool has_result_ = false;
  std::vector<Column> columns_;
  std::vector<Reader> readers_;
  duckdb_data_chunk chunk_ = nullptr;
  // Each column's vector of the current chunk, looked up once per chunk.
  struct Slot {
    duckdb_type type;
    const Reader* reader;
    duckdb_vector vec;
    void* data;
    uint64_t* validity;  // nullptr: no nulls
  };
  std::vector<Slot> slots_;
  idx_t at_ = 0, size_ = 0;
  bool done_ = false;
};

class DuckdbConn final : public DriverConn {
 public:
  explicit DuckdbConn(duckdb_connection conn) : conn_(conn) {}
  ~DuckdbConn() override {
    for (auto& [text, kept] : kept_) Duckdb().duckdb_destroy_prepare(&kept.prep);
    Duckdb().duckdb_disconnect(&conn_);
  }

  Result<std::unique_ptr<DriverRows>> Query(std::string_view sql,
                                            std::span<const Value> args) override {
    auto prep = TRY(Prepare(sql, args));
    if (!prep) return std::make_unique<DuckdbRows>();
    NoteTransaction(prep);
    duckdb_result result;
    duckdb_state st = Duckdb().duckdb_execute_prepared_streaming(prep, &result);
    Duckdb().duckdb_destroy_prepare(&prep);
    if (st != DuckDBSuccess) return Fail(ResultFailure(result));
    return std::make_unique<DuckdbRows>(this, result);
  }

  // DuckDB binds a kept statement again by itself when the catalog changed since it was
  // prepared.
  Result<std::unique_ptr<DriverRows>> QueryPrepared(std::string_view sql,
                                                    std::span<const Value> args) override {
    if (Interrupted()) return Fail(MakeError("Interrupted!"));
    duckdb_prepared_statement prep = TRY(KeptFor(sql));
    if (!prep) return Query(sql, args);
    TRY(BindAll(prep, args));
    NoteTransaction(prep);
    duckdb_result result;
    if (Duckdb().duckdb_execute_prepared_streaming(prep, &result) != DuckDBSuccess) {
      return Fail(ResultFailure(result));
    }
    return std::make_unique<DuckdbRows>(this, result);
  }

  Result<int64_t> Exec(std::string_view sql, std::span<const Value> args) override {
    auto prep = TRY(Prepare(sql, args));
    if (!prep) return 0;
    NoteTransaction(prep);
    duckdb_result result;
    duckdb_state st = Duckdb().duckdb_execute_prepared(prep, &result);
    Duckdb().duckdb_destroy_prepare(&prep);
    if (st != DuckDBSuccess) return Fail(ResultFailure(result));
    int64_t changed = static_cast<int64_t>(Duckdb().duckdb_rows_changed(&result));
    Duckdb().duckdb_destroy_result(&result);
    return changed;
  }

  Status Begin(const TxOptions& options) override {
    may_be_in_transaction_ = true;
    return Run(options.read_only ? "BEGIN TRANSACTION READ ONLY" : "BEGIN TRANSACTION");
  }
  Status Commit() override {
    TRY(Run("COMMIT"));
    may_be_in_transaction_ = false;
    return {};
  }
  Status Rollback() override {
    TRY(RollbackLeftOpen());
    return {};
  }
  // Without a transaction statement since the last commit or rollback there is nothing to roll
  // back, and no statement is run: a ROLLBACK costs DuckDB a statement on every release. Else
  // ROLLBACK itself tells whether a transaction was open.
  Result<bool> RollbackLeftOpen() override {
    if (!may_be_in_transaction_) return false;
    auto st = Run("ROLLBACK");
    may_be_in_transaction_ = false;
    if (st) return true;
    if (st.error().Message().find("no transaction is active") != std::string::npos) return false;
    return Fail(st.error());
  }
  Status Reset() override { return Rollback(); }
  bool Broken() const override { return broken_; }

  void Interrupt() override {
    interrupted_.store(true, std::memory_order_relaxed);
    Duckdb().duckdb_interrupt(conn_);
  }
  void ClearInterrupt() override { interrupted_.store(false, std::memory_order_relaxed); }

  bool Interrupted() const { return interrupted_.load(std::memory_order_relaxed); }

  // The error of a failed result (which is destroyed); fatal errors make the connection broken.
  Error ResultFailure(duckdb_result& result) {
    duckdb_error_type type = Duckdb().duckdb_result_error_type(&result);
    if (type == DUCKDB_ERROR_FATAL || type == DUCKDB_ERROR_INTERNAL) broken_ = true;
    Error err = MakeError(
        Duckdb().duckdb_result_error(&result) ? Duckdb().duckdb_result_error(&result) : "");
    Duckdb().duckdb_destroy_result(&result);
    return err;
  }

 private:
  // The kept statement of sql, prepared now when it is new; nullptr when it is not kept (text
  // without a statement, or an import). The statement least recently used makes room for a new
  // one: no rows of a kept statement are open when the next statement starts.
  Result<duckdb_prepared_statement> KeptFor(std::string_view sql) {
    std::string text(sql);
    if (auto it = kept_.find(text); it != kept_.end()) {
      it->second.last_use = ++uses_;
      return it->second.prep;
    }
    if (IsImport(text)) return nullptr;
    duckdb_prepared_statement prep = TRY(PrepareText(text, false));
    if (!prep) return nullptr;
    if (kept_.size() >= kMaxKept) {
      auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
        return a.second.last_use < b.second.last_use;
      });
      Duckdb().duckdb_destroy_prepare(&oldest->second.prep);
      kept_.erase(oldest);
    }
    kept_.emplace(std::move(text), Kept{.prep = prep, .last_use = ++uses_});
    return prep;
  }

  // One prepared statement with its values bound, or nullptr for text without a statement.
  Result<duckdb_prepared_statement> Prepare(std::string_view sql, std::span<const Value> args) {
    if (Interrupted()) return Fail(MakeError("Interrupted!"));
    duckdb_prepared_statement prep = TRY(PrepareText(sql, !args.empty()));
    if (!prep) return nullptr;
    if (auto st = BindAll(prep, args); !st) {
      Duckdb().duckdb_destroy_prepare(&prep);
      return Fail(st.error());
    }
    return prep;
  }

  // The text's statement prepared, unbound, or nullptr for text without a statement. The heads
  // of an import run here.
  Result<duckdb_prepared_statement> PrepareText(std::string_view sql, bool bound) {
    TRY(RefuseNul(sql, "duckdb.Error"));
    std::string text(sql);
    duckdb_extracted_statements extracted = nullptr;
    idx_t count = Duckdb().duckdb_extract_statements(conn_, text.c_str(), &extracted);
    if (count == 0) {
      const char* err = Duckdb().duckdb_extract_statements_error(extracted);
      Error e = MakeError(err ? err : "");
      bool failed = err != nullptr;
      Duckdb().duckdb_destroy_extracted(&extracted);
      if (failed) return Fail(std::move(e));
      return nullptr;
    }
    // IMPORT DATABASE is one statement that DuckDB's parser expands into the export's
    // scripts; those run in order and the last one gives the result. Other text holding several
    // statements is refused.
    if (count > 1 && (bound || !IsImport(text))) {
      Duckdb().duckdb_destroy_extracted(&extracted);
      return Fail(MakeError("only one statement can be run at a time"));
    }
    for (idx_t i = 0; i + 1 < count; ++i) {
      duckdb_prepared_statement head = nullptr;
      duckdb_state st = Duckdb().duckdb_prepare_extracted_statement(conn_, extracted, i, &head);
      duckdb_result result{};
      if (st == DuckDBSuccess) {
        NoteTransaction(head);
        st = Duckdb().duckdb_execute_prepared(head, &result);
      }
      if (st != DuckDBSuccess) {
        Error e = head && Duckdb().duckdb_prepare_error(head)
                      ? MakeError(Duckdb().duckdb_prepare_error(head))
                      : ResultFailure(result);
        Duckdb().duckdb_destroy_prepare(&head);
        Duckdb().duckdb_destroy_extracted(&extracted);
        return Fail(std::move(e));
      }
      Duckdb().duckdb_destroy_result(&result);
      Duckdb().duckdb_destroy_prepare(&head);
    }
    duckdb_prepared_statement prep = nullptr;
    duckdb_state st =
        Duckdb().duckdb_prepare_extracted_statement(conn_, extracted, count - 1, &prep);
    Duckdb().duckdb_destroy_extracted(&extracted);
    if (st != DuckDBSuccess) {
      Error e =
          MakeError(Duckdb().duckdb_prepare_error(prep) ? Duckdb().duckdb_prepare_error(prep) : "");
      Duckdb().duckdb_destroy_prepare(&prep);
      return Fail(std::move(e));
    }
    return prep;
  }

  static Status BindAll(duckdb_prepared_statement prep, std::span<const Value> args) {
    idx_t want = Duckdb().duckdb_nparams(prep);
    if (want != args.size()) {
      return Fail(Errorf("the statement takes {} bound values, {} were given", want, args.size()));
    }
    for (size_t i = 0; i < args.size(); ++i) TRY(Bind(prep, i + 1, args[i]));
    return {};
  }

  // Whether the text's first word is IMPORT (after blanks and comments).
  static bool IsImport(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
      if (std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
      } else if (text.substr(i, 2) == "--") {
        size_t nl = text.find('\n', i);
        i = nl == std::string_view::npos ? text.size() : nl + 1;
      } else if (text.substr(i, 2) == "/*") {
        size_t end = text.find("*/", i + 2);
        i = end == std::string_view::npos ? text.size() : end + 2;
      } else {
        break;
      }
    }
    std::string_view word = text.substr(i, 6);
    if (word.size() < 6) return false;
    for (size_t k = 0; k < 6; ++k) {
      if (std::toupper(static_cast<unsigned char>(word[k])) != "IMPORT"[k]) return false;
    }
    return i + 6 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 6]));
  }

  static Status Bind(duckdb_prepared_statement prep, idx_t at, const Value& v) {
    duckdb_state st = DuckDBSuccess;
    switch (v.kind()) {
      case Value::Kind::kNull:
        st = Duckdb().duckdb_bind_null(prep, at);
        break;
      case Value::Kind::kBool:
        st = Duckdb().duckdb_bind_boolean(prep, at, v.AsBool());
        break;
      case Value::Kind::kInt:
        st = Duckdb().duckdb_bind_int64(prep, at, v.AsInt());
        break;
      case Value::Kind::kUint:
        st = Duckdb().duckdb_bind_uint64(prep, at, v.AsUint());
        break;
      case Value::Kind::kFloat32:
        st = Duckdb().duckdb_bind_float(prep, at, v.AsFloat32());
        break;
      case Value::Kind::kFloat64:
        st = Duckdb().duckdb_bind_double(prep, at, v.AsFloat64());
        break;
      case Value::Kind::kText:
      case Value::Kind::kNumberText:
      case Value::Kind::kRendered:
        st =
            Duckdb().duckdb_bind_varchar_length(prep, at, v.AsString().data(), v.AsString().size());
        break;
      case Value::Kind::kBytes:
        st = Duckdb().duckdb_bind_blob(prep, at, v.AsString().data(), v.AsString().size());
        break;
      case Value::Kind::kTime: {
        std::string text = FormatRFC3339(v.AsTime());
        st = Duckdb().duckdb_bind_varchar_length(prep, at, text.data(), text.size());
        break;
      }
      case Value::Kind::kList:
      case Value::Kind::kMap:
        return Fail(Errorf("bound value {}: a list or map cannot be bound", at));
    }
    if (st != DuckDBSuccess) {
      const char* err = Duckdb().duckdb_prepare_error(prep);
      return Fail(MakeError(fmt::format("bound value {}: {}", at, err ? err : "cannot be bound")));
    }
    return {};
  }

  // A statement of our own; it ignores a pending interrupt, so that a rollback always runs.
  Status Run(const char* sql) {
    duckdb_result result;
    if (Duckdb().duckdb_query(conn_, sql, &result) != DuckDBSuccess)
      return Fail(ResultFailure(result));
    Duckdb().duckdb_destroy_result(&result);
    return {};
  }

  // A statement that begins, commits or rolls back a transaction may leave one open.
  void NoteTransaction(duckdb_prepared_statement prep) {
    if (Duckdb().duckdb_prepared_statement_type(prep) == DUCKDB_STATEMENT_TYPE_TRANSACTION) {
      may_be_in_transaction_ = true;
    }
  }

  duckdb_connection conn_;
  std::atomic<bool> interrupted_{false};
  bool broken_ = false;
  bool may_be_in_transaction_ = false;
  // Kept statements by their text; a connection keeps at most kMaxKept.
  static constexpr size_t kMaxKept = 32;
  struct Kept {
    duckdb_prepared_statement prep;
    uint64_t last_use;
  };
  std::unordered_map<std::string, Kept> kept_;
  uint64_t uses_ = 0;
};

DuckdbRows::DuckdbRows(DuckdbConn* conn, duckdb_result result)
    : conn_(conn), result_(result), has_result_(true) {
  idx_t n = Duckdb().duckdb_column_count(&result_);
  columns_.resize(n);
  readers_.reserve(n);
  for (idx_t i = 0; i < n; ++i) {
    if (const char* name = Duckdb().duckdb_column_name(&result_, i)) columns_[i].name = name;
    TypeHandle t(Duckdb().duckdb_column_logical_type(&result_, i));
    columns_[i].type = TypeName(t.t);
    readers_.emplace_back(t.t);
  }
  slots_.resize(n);
  for (idx_t i = 0; i < n; ++i) slots_[i] = {.type = readers_[i].type, .reader = &readers_[i]};
}

Result<bool> DuckdbRows::Next(std::span<Value> row) {
  if (done_) return false;
  while (at_ >= size_) {
    if (chunk_) Duckdb().duckdb_destroy_data_chunk(&chunk_);
    if (conn_->Interrupted()) {
      done_ = true;
      return Fail(MakeError("Interrupted!"));
    }
    chunk_ = Duckdb().duckdb_fetch_chunk(result_);
    if (!chunk_) {
      done_ = true;
      if (const char* err = Duckdb().duckdb_result_error(&result_)) return Fail(MakeError(err));
      return false;
    }
    size_ = Duckdb().duckdb_data_chunk_get_size(chunk_);
    at_ = 0;
    for (size_t c = 0; c < slots_.size(); ++c) {
      Slot& s = slots_[c];
      s.vec = Duckdb().duckdb_data_chunk_get_vector(chunk_, c);
      s.data = Duckdb().duckdb_vector_get_data(s.vec);
      s.validity = Duckdb().duckdb_vector_get_validity(s.vec);
    }
  }
  const idx_t at = at_++;
  Value* out = row.data();
  for (const Slot& s : slots_) {
    Reader::Read(s.type, *s.reader, s.vec, s.data, s.validity, at, *out++);
  }
  return true;
}

class DuckdbDriver final : public Driver {
 public:
  explicit DuckdbDriver(duckdb_database db) : db_(db) {}
  ~DuckdbDriver() override { Duckdb().duckdb_close(&db_); }

  Result<std::unique_ptr<DriverConn>> Open(const Context&) override {
    duckdb_connection conn = nullptr;
    if (Duckdb().duckdb_connect(db_, &conn) != DuckDBSuccess) {
      return Fail(MakeError("cannot connect to the database"));
    }
    return std::make_unique<DuckdbConn>(conn);
  }

 private:
  duckdb_database db_;
};

}  // namespace

Result<std::unique_ptr<Driver>> OpenDuckdb(const DuckdbOptions& options) {
  if (const std::string& missing = Duckdb().error; !missing.empty())
    return Fail(MakeError(missing));
  duckdb_config config = nullptr;
  if (Duckdb().duckdb_create_config(&config) != DuckDBSuccess)
    return Fail(MakeError("cannot make a config"));
  if (options.read_only) Duckdb().duckdb_set_config(config, "access_mode", "READ_ONLY");
  duckdb_database db = nullptr;
  char* err = nullptr;
  duckdb_state st = Duckdb().duckdb_get_or_create_from_cache(InstanceCache(), options.path.c_str(),
                                                             &db, config, &err);
  Duckdb().duckdb_destroy_config(&config);
  if (st != DuckDBSuccess) {
    Error e = MakeError(err ? err : "cannot open the database");
    Duckdb().duckdb_free(err);
    return Fail(std::move(e));
  }
  return std::unique_ptr<Driver>(std::make_unique<DuckdbDriver>(db));
}

}  // namespace tessary::platform::sql
