// The SQL literal of one exported value, by engine: byte strings as the engine's byte literal
// where the column holds bytes, times in the engine's form, nested values as JSON text (or
// DuckDB's own literals), text in the dialect's quoting.
#include "internal/database/export_sql_literal.h"

#include <fmt/format.h>

#include <cctype>
#include <cmath>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/timetext.h"
#include "internal/database/export.h"
#include "internal/database/export_values.h"
#include "internal/drivers/sqlbase/sqltext.h"

namespace tessary::database {

namespace {

std::string LowerType(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "2024-01-02 12:00:00.5": wall time in the value's own zone, up to six fraction digits.
std::string MySQLTime(const ZonedTime& t) {
  const CivilTime c = LocalCivil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (const int32_t micros = c.nanos / 1000; micros > 0) {
    std::string frac = fmt::format("{:06}", micros);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

std::string FormatUuid(std::string_view bytes) {
  std::string hex = HexEncode(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string_view TextDialect(std::string_view engine) {
  return engine == "clickhouse" ? std::string_view("mysql") : engine;
}

// MySQL's spatial types, whose values are bytes (the SRID, then the geometry).
bool SpatialType(std::string_view type) {
  return type == "geometry" || type == "point" || type == "linestring" || type == "polygon" ||
         type == "multipoint" || type == "multilinestring" || type == "multipolygon" ||
         type == "geometrycollection" || type == "geomcollection";
}

}  // namespace

BytesAs BytesOf(std::string_view engine, const driver::Column& column) {
  const std::string type = LowerType(column.type);
  // A SQLite value keeps its own storage class whatever the column's type says: a blob in a
  // text column stays a blob, and text that is not UTF-8 stays text in an untyped column.
  if (engine == "sqlite") return BytesAs::kStorage;
  if (type.find("blob") != std::string::npos || type.find("binary") != std::string::npos ||
      type == "bytea" || (engine == "mysql" && SpatialType(type))) {
    return BytesAs::kBlob;
  }
  return type == "uuid" ? BytesAs::kUuid : BytesAs::kText;
}

namespace {

// An element of a DuckDB LIST, STRUCT or MAP of the given type; bytes of no known type are a
// blob, the only DuckDB type read as bytes.
Status AppendDuckdbElement(std::string& out, const Value& v, std::string type, bool non_finite) {
  driver::Column column;
  column.type = std::move(type);
  BytesAs bytes = BytesAs::kText;
  if (v.kind() == Value::Kind::kBytes) {
    bytes = column.type.empty() ? BytesAs::kBlob : BytesOf("duckdb", column);
  }
  const std::size_t at = out.size();
  TRY(AppendSQLLiteral(out, "duckdb", v, column, bytes, non_finite));
  // A float as a DOUBLE literal (the engine reads 1.5 as a DECIMAL): the engine reads a list's
  // type from its elements, and 'NaN' beside a DECIMAL fails.
  if ((v.kind() == Value::Kind::kFloat64 || v.kind() == Value::Kind::kFloat32) &&
      out.find_first_of("e'", at) == std::string::npos) {
    out += "e0";
  }
  return {};
}

}  // namespace

Status AppendSQLLiteral(std::string& out, std::string_view engine, const Value& v,
                        const driver::Column& column, BytesAs bytes, bool non_finite) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "NULL";
      return {};
    case Value::Kind::kBytes: {
      const std::string& b = v.AsString();
      if (bytes == BytesAs::kUuid && b.size() == 16) {
        sqlbase::AppendQuotedText(out, TextDialect(engine), FormatUuid(b));
        return {};
      }
      // Bytes that are not UTF-8 would not survive as text in a script.
      const bool text = bytes == BytesAs::kBlob      ? false
                        : bytes == BytesAs::kStorage ? v.IsTextBytes()
                                                     : IsValidUtf8(b);
      if (text) {
        sqlbase::AppendQuotedText(out, TextDialect(engine), b);
      } else {
        sqlbase::AppendBytesLiteral(out, engine, b);
      }
      return {};
    }
    case Value::Kind::kNumberText:
      if (!IsJsonNumber(v.AsString())) return Fail("invalid numeric value");
      out += sqlbase::NumberLiteral(TextDialect(engine), v.AsString());
      return {};
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      AppendInteger(out, v);
      return {};
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64: {
      double d =
          v.kind() == Value::Kind::kFloat32 ? static_cast<double>(v.AsFloat32()) : v.AsFloat64();
      if (!std::isfinite(d) && !non_finite) {
        return Fail("non-finite number cannot be exported as portable SQL");
      }
      // -0 and the non-finite values as the engine reads them back.
      out += sqlbase::Literal(TextDialect(engine), Value::Float64(d));
      return {};
    }
    case Value::Kind::kBool:
      out += sqlbase::Literal(TextDialect(engine), v);
      return {};
    case Value::Kind::kTime:
      sqlbase::AppendQuotedText(
          out, TextDialect(engine),
          engine == "mysql" ? MySQLTime(v.AsTime()) : FormatRFC3339(v.AsTime()));
      return {};
    case Value::Kind::kMap:
    case Value::Kind::kList: {
      // DuckDB casts no text to a MAP and reads JSON text back as other values in a LIST or a
      // STRUCT: its own literals, each element of its declared type.
      if (engine == "duckdb") {
        return sqlbase::AppendDuckDBNested(
            out, v, column.type, [&](std::string& o, const Value& item, std::string type) {
              return AppendDuckdbElement(o, item, std::move(type), non_finite);
            });
      }
      std::string json;
      TRY(AppendExportJson(json, v));
      sqlbase::AppendQuotedText(out, TextDialect(engine), json);
      return {};
    }
    case Value::Kind::kText:
    case Value::Kind::kRendered:
      sqlbase::AppendQuotedText(out, TextDialect(engine), v.AsString());
      return {};
  }
  return Fail(fmt::format("column {}: unknown values cannot be written as SQL", column.name));
}

namespace {

Result<std::string> SQLLiteral(std::string_view engine, const Value& v,
                               const driver::Column& column, bool non_finite) {
  std::string out;
  // Only bytes read the column's type.
  const BytesAs bytes = v.kind() == Value::Kind::kBytes ? BytesOf(engine, column) : BytesAs::kText;
  TRY(AppendSQLLiteral(out, engine, v, column, bytes, non_finite));
  return out;
}

}  // namespace

Result<std::string> ExportSQLLiteral(std::string_view engine, const Value& v,
                                     const driver::Column& column) {
  return SQLLiteral(engine, v, column, false);
}

Result<std::string> StashSQLLiteral(std::string_view engine, const Value& v,
                                    const driver::Column& column) {
  return SQLLiteral(engine, v, column, true);
}

}  // namespace tessary::database
