// The export encoder's formats and value conversions.
#include "internal/database/export.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/base/timetext.h"
#include "internal/database/internal.h"
#include "internal/drivers/sqlbase/sqltext.h"

namespace tessary::database {

namespace {

constexpr int64_t kMaxSafeInteger = (int64_t{1} << 53) - 1;
constexpr std::size_t kMaxExcelColumns = 16384;
constexpr int64_t kMaxSheetRows = 1048575;  // data rows under the header
constexpr std::size_t kMaxCellUnits = 32767;
constexpr std::size_t kSheetChunk = 64 * 1024;

constexpr char kMainNs[] = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr char kRelNs[] = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr char kDocRelNs[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr char kTypesNs[] = "http://schemas.openxmlformats.org/package/2006/content-types";

// One code point decoded from s at i (advancing i), or -1 for an invalid sequence (one byte).
int32_t DecodeUtf8(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

void AppendUtf8(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool Digit(char c) { return c >= '0' && c <= '9'; }

// True when text is exactly one JSON number.
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (Digit(s[i])) {
    while (i < s.size() && Digit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !Digit(s[i])) return false;
    while (i < s.size() && Digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !Digit(s[i])) return false;
    while (i < s.size() && Digit(s[i])) ++i;
  }
  return i == s.size();
}

template <typename Int>
void AppendInt(std::string& out, Int n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// A 64-bit integer that the export conversion turns into text.
bool UnsafeInteger(const Value& v) {
  if (v.bits() != 64) return false;
  if (v.kind() == Value::Kind::kInt) {
    return v.AsInt() > kMaxSafeInteger || v.AsInt() < -kMaxSafeInteger;
  }
  return v.kind() == Value::Kind::kUint && v.AsUint() > static_cast<uint64_t>(kMaxSafeInteger);
}

// The digits of an integer value, signed or not.
void AppendInteger(std::string& out, const Value& v) {
  if (v.kind() == Value::Kind::kInt) {
    AppendInt(out, v.AsInt());
  } else {
    AppendInt(out, v.AsUint());
  }
}

// The compact JSON of a value after the export conversion (NormalizedExportValue), at every
// depth; fails on numbers JSON cannot carry.
Status AppendExportJson(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "null";
      return {};
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Value::Kind::kInt:
    case Value::Kind::kUint: {
      const bool quoted = UnsafeInteger(v);
      if (quoted) out.push_back('"');
      AppendInteger(out, v);
      if (quoted) out.push_back('"');
      return {};
    }
    case Value::Kind::kFloat32:
      if (!std::isfinite(v.AsFloat32())) {
        return Fail(fmt::format("json: unsupported value: {}", FormatShortestG(v.AsFloat32())));
      }
      out += FormatJsonNumber(v.AsFloat32());
      return {};
    case Value::Kind::kFloat64:
      if (!std::isfinite(v.AsFloat64())) {
        return Fail(fmt::format("json: unsupported value: {}", FormatShortestG(v.AsFloat64())));
      }
      out += FormatJsonNumber(v.AsFloat64());
      return {};
    case Value::Kind::kNumberText:
      if (!IsJsonNumber(v.AsString())) {
        std::string quoted;
        AppendJsonString(quoted, v.AsString());
        return Fail("json: invalid number literal " + quoted);
      }
      out += v.AsString();
      return {};
    case Value::Kind::kText:
    case Value::Kind::kBytes:
    case Value::Kind::kRendered:
      AppendJsonString(out, v.AsString());
      return {};
    case Value::Kind::kTime:
      AppendJsonString(out, FormatRFC3339(v.AsTime()));
      return {};
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        TRY(AppendExportJson(out, item));
      }
      out.push_back(']');
      return {};
    }
    case Value::Kind::kMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.AsMap()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, key);
        out.push_back(':');
        TRY(AppendExportJson(out, item));
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

// The text form (ExportText) of a value after the export conversion: a view of the value's own
// string where it holds one, else text written into scratch. text tells whether the converted
// value is text, the kind the formula guard applies to.
Result<std::string_view> ConvertedText(const Value& v, std::string& scratch, bool& text) {
  text = false;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::string_view();
    case Value::Kind::kBool:
      return std::string_view(v.AsBool() ? "true" : "false");
    case Value::Kind::kInt:
    case Value::Kind::kUint:
      scratch.clear();
      AppendInteger(scratch, v);
      text = UnsafeInteger(v);
      return std::string_view(scratch);
    case Value::Kind::kFloat32:
      scratch = FormatShortestG(v.AsFloat32());
      return std::string_view(scratch);
    case Value::Kind::kFloat64:
      scratch = FormatShortestG(v.AsFloat64());
      return std::string_view(scratch);
    case Value::Kind::kTime:
      scratch = FormatRFC3339(v.AsTime());
      text = true;
      return std::string_view(scratch);
    case Value::Kind::kList:
    case Value::Kind::kMap:
      scratch.clear();
      TRY(AppendExportJson(scratch, v));
      return std::string_view(scratch);
    case Value::Kind::kText:
    case Value::Kind::kBytes:
      text = true;
      return std::string_view(v.AsString());
    case Value::Kind::kNumberText:
    case Value::Kind::kRendered:
      return std::string_view(v.AsString());
  }
  return std::string_view();
}

// Text that the formula guard puts an apostrophe in front of.
bool NeedsGuard(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

bool CsvSpace(int32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Whether field, behind an apostrophe when guarded, needs quotes.
bool CsvNeedsQuotes(std::string_view field, bool guarded) {
  if (field.empty()) return false;
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  if (guarded) return false;  // begins with the apostrophe
  if (field == "\\.") return true;
  std::size_t i = 0;
  return CsvSpace(DecodeUtf8(field, i));
}

// One CSV field, with the formula guard's apostrophe in front when guarded.
void AppendCsvField(std::string& out, std::string_view field, bool guarded) {
  if (!CsvNeedsQuotes(field, guarded)) {
    if (guarded) out.push_back('\'');
    out += field;
    return;
  }
  out.push_back('"');
  if (guarded) out.push_back('\'');
  for (char c : field) {
    switch (c) {
      case '"':
        out += "\"\"";
        break;
      case '\r':
        break;  // dropped: line feeds become CR LF
      case '\n':
        out += "\r\n";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
}

// Text escaped for an XML text node; characters XML 1.0 lacks and invalid UTF-8 become U+FFFD.
// units receives the length in UTF-16 code units.
void AppendXmlText(std::string& out, std::string_view s, std::size_t& units) {
  units = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Printable ASCII without markup goes over in runs.
    std::size_t run = i;
    while (run < s.size()) {
      const char c = s[run];
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\'' || c == '&' || c == '<' || c == '>') {
        break;
      }
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      units += run - i;
      i = run;
      if (i == s.size()) break;
    }
    int32_t cp = DecodeUtf8(s, i);
    if (cp < 0 || (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE ||
        cp == 0xFFFF) {
      cp = 0xFFFD;
    }
    units += cp >= 0x10000 ? 2 : 1;
    switch (cp) {
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        AppendUtf8(out, cp);
    }
  }
}

// Whether a value is a number cell once converted (64-bit integers beyond 2^53 become text).
bool NumberCell(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kFloat32:
    case Value::Kind::kFloat64:
      return true;
    case Value::Kind::kInt:
      return (v.bits() == 64 || v.bits() == 32 || v.bits() == 0) && !UnsafeInteger(v);
    case Value::Kind::kUint:
      return v.bits() == 64 && !UnsafeInteger(v);
    default:
      return false;
  }
}

std::string Lower(std::string_view s) {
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

// How a column's byte values are written as SQL, from its engine and type name.
enum class BytesAs {
  kText,     // as text where they are UTF-8, else as the engine's byte literal
  kBlob,     // as the engine's byte literal
  kUuid,     // 16 bytes as UUID text, others as kText
  kStorage,  // as the storage class they were read with: text of those bytes, or a blob
};

// MySQL's spatial types, whose values are bytes (the SRID, then the geometry).
bool SpatialType(std::string_view type) {
  return type == "geometry" || type == "point" || type == "linestring" || type == "polygon" ||
         type == "multipoint" || type == "multilinestring" || type == "multipolygon" ||
         type == "geometrycollection" || type == "geomcollection";
}

BytesAs BytesOf(std::string_view engine, const driver::Column& column) {
  const std::string type = Lower(column.type);
  // A SQLite value keeps its own storage class whatever the column's type says: a blob in a
  // text column stays a blob, and text that is not UTF-8 stays text in an untyped column.
  if (engine == "sqlite") return BytesAs::kStorage;
  if (type.find("blob") != std::string::npos || type.find("binary") != std::string::npos ||
      type == "bytea" || (engine == "mysql" && SpatialType(type))) {
    return BytesAs::kBlob;
  }
  return type == "uuid" ? BytesAs::kUuid : BytesAs::kText;
}

Status AppendSQLLiteral(std::string& out, std::string_view engine, const Value& v,
                        const driver::Column& column, BytesAs bytes, bool non_finite);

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

}  // namespace

Value NormalizedExportValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return UnsafeInteger(v) ? Value::Text(std::to_string(v.AsInt())) : v;
    case Value::Kind::kUint:
      return UnsafeInteger(v) ? Value::Text(std::to_string(v.AsUint())) : v;
    case Value::Kind::kTime:
      return Value::Text(FormatRFC3339(v.AsTime()));
    case Value::Kind::kBytes:
      return Value::Text(v.AsString());
    default:
      return v;
  }
}

Result<std::string> ExportText(const Value& v) {
  std::string scratch;
  bool text = false;
  return std::string(TRY(ConvertedText(v, scratch, text)));
}

std::string CsvSafe(std::string_view text) {
  return NeedsGuard(text) ? "'" + std::string(text) : std::string(text);
}

std::string ExcelColumn(int64_t n) {
  std::string out;
  while (n > 0) {
    --n;
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return out;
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

namespace {

la_ssize_t BookWrite(struct archive* a, void* data, const void* buf, size_t n) {
  auto* enc = static_cast<ExportEncoder*>(data);
  if (auto st = enc->WriteOut(std::string_view(static_cast<const char*>(buf), n)); !st) {
    archive_set_error(a, EIO, "%s", st.error().Message().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

int BookOpen(struct archive*, void*) { return ARCHIVE_OK; }
int BookClose(struct archive*, void*) { return ARCHIVE_OK; }

}  // namespace

ExportEncoder::ExportEncoder(driver::ByteWriter& out, std::string format, std::string engine,
                             std::string target)
    : out_(out),
      format_(std::move(format)),
      engine_(std::move(engine)),
      target_(std::move(target)) {}

ExportEncoder::~ExportEncoder() {
  if (book_) archive_write_free(book_);
}

Status ExportEncoder::WriteOut(std::string_view data) {
  if (out_error_) return Fail(*out_error_);
  auto st = out_.Write(data);
  if (!st) out_error_ = st.error();
  return st;
}

Status ExportEncoder::Start(const std::vector<driver::Column>& columns) {
  columns_ = columns;
  started_ = true;
  if (format_ == "csv") {
    line_.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) line_.push_back(',');
      AppendCsvField(line_, columns[i].name, NeedsGuard(columns[i].name));
    }
    line_ += "\r\n";
    return WriteOut(line_);
  }
  if (format_ == "json") {
    // Keys sorted by their bytes; of equal names the later column wins.
    for (std::size_t i = 0; i < columns.size(); ++i) json_order_.push_back(i);
    std::stable_sort(json_order_.begin(), json_order_.end(), [&](std::size_t a, std::size_t b) {
      return columns[a].name < columns[b].name;
    });
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < json_order_.size(); ++k) {
      if (k + 1 < json_order_.size() &&
          columns[json_order_[k]].name == columns[json_order_[k + 1]].name) {
        continue;
      }
      kept.push_back(json_order_[k]);
    }
    json_order_ = std::move(kept);
    json_keys_.clear();
    for (std::size_t i : json_order_) {
      std::string key;
      AppendJsonString(key, columns[i].name);
      key.push_back(':');
      json_keys_.push_back(std::move(key));
    }
    return WriteOut("[\n");
  }
  if (format_ == "sql") {
    sql_prefix_ = "INSERT INTO " + target_ + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) sql_prefix_ += ", ";
      sql_prefix_ += sqlbase::Quote(engine_, columns[i].name);
    }
    sql_prefix_ += ")";
    if (engine_ == "postgres") sql_prefix_ += " OVERRIDING SYSTEM VALUE";
    sql_prefix_ += " VALUES (";
    sql_bytes_.clear();
    for (const auto& c : columns) sql_bytes_.push_back(static_cast<int>(BytesOf(engine_, c)));
    sql_bytes_.push_back(static_cast<int>(BytesOf(engine_, driver::Column{})));
    return {};
  }
  // xlsx
  if (columns.size() > kMaxExcelColumns) return Fail("Excel supports at most 16,384 columns");
  sheet_columns_.clear();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sheet_columns_.push_back(ExcelColumn(static_cast<int64_t>(i) + 1));
  }
  book_ = archive_write_new();
  if (!book_ || archive_write_set_format_zip(book_) != ARCHIVE_OK ||
      archive_write_set_options(book_, "zip:compression=deflate,zip:!zip64") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(book_, 0) != ARCHIVE_OK ||
      archive_write_open2(book_, this, BookOpen, BookWrite, BookClose, nullptr) != ARCHIVE_OK) {
    return BookError();
  }
  return NewSheet();
}

Status ExportEncoder::Row(const ValueList& row) {
  Status st;
  if (format_ == "csv") {
    st = CsvRow(row);
  } else if (format_ == "json") {
    st = JsonRow(row);
  } else if (format_ == "sql") {
    st = SqlRow(row);
  } else {
    if (sheet_row_ > kMaxSheetRows) TRY(NewSheet());
    st = WriteSheetRow(row);
  }
  if (st) ++rows_;
  return st;
}

Status ExportEncoder::Close() {
  if (closed_) return {};
  closed_ = true;
  if (format_ == "json") {
    if (!started_) TRY(WriteOut("["));
    return WriteOut("\n]\n");
  }
  if (format_ == "xlsx" && book_) return CloseBook();
  // CSV and SQL write each row whole; what the output failed with was returned then.
  if (out_error_) return Fail(*out_error_);
  return {};
}

Status ExportEncoder::CsvRow(const ValueList& row) {
  line_.clear();
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line_.push_back(',');
    bool text = false;
    std::string_view field = TRY(ConvertedText(row[i], scratch_, text));
    AppendCsvField(line_, field, text && NeedsGuard(field));
  }
  line_ += "\r\n";
  return WriteOut(line_);
}

Status ExportEncoder::JsonRow(const ValueList& row) {
  line_.clear();
  if (rows_ > 0) line_ += ",\n";
  line_.push_back('{');
  static const Value kAbsent;
  for (std::size_t k = 0; k < json_order_.size(); ++k) {
    if (k > 0) line_.push_back(',');
    line_ += json_keys_[k];
    const std::size_t i = json_order_[k];
    TRY(AppendExportJson(line_, i < row.size() ? row[i] : kAbsent));
  }
  line_.push_back('}');
  return WriteOut(line_);
}

Status ExportEncoder::SqlRow(const ValueList& row) {
  line_ = sql_prefix_;
  static const driver::Column kNone;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line_ += ", ";
    // Values beyond the columns take the last entry, that of a column without a type.
    const bool known = i < columns_.size();
    TRY(AppendSQLLiteral(line_, engine_, row[i], known ? columns_[i] : kNone,
                         static_cast<BytesAs>(sql_bytes_[known ? i : columns_.size()]), false));
  }
  line_ += ");\n";
  return WriteOut(line_);
}

Status ExportEncoder::BookError() {
  if (out_error_) return Fail(*out_error_);
  const char* msg = book_ ? archive_error_string(book_) : nullptr;
  return Fail(msg ? msg : "cannot write the workbook");
}

Status ExportEncoder::ZipEntry(const std::string& name) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_mtime(entry, std::time(nullptr), 0);
  int rc = archive_write_header(book_, entry);
  archive_entry_free(entry);
  if (rc != ARCHIVE_OK) return BookError();
  return {};
}

Status ExportEncoder::ZipData(std::string_view data) {
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(book_, data.data(), data.size());
    if (n <= 0) return BookError();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status ExportEncoder::FlushSheet(bool all) {
  if (!all && sheet_.size() < kSheetChunk) return {};
  auto st = ZipData(sheet_);
  sheet_.clear();
  return st;
}

Status ExportEncoder::NewSheet() {
  if (sheet_count_ > 0) {
    sheet_ += "</sheetData></worksheet>";
    TRY(FlushSheet(true));
  }
  ++sheet_count_;
  sheet_row_ = 0;
  TRY(ZipEntry(fmt::format("xl/worksheets/sheet{}.xml", sheet_count_)));
  sheet_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet xmlns=\"";
  sheet_ += kMainNs;
  sheet_ += "\"><sheetData>";
  ValueList header;
  header.reserve(columns_.size());
  for (const auto& c : columns_) header.push_back(Value::Text(c.name));
  return WriteSheetRow(header);
}

Status ExportEncoder::WriteSheetRow(const ValueList& row) {
  ++sheet_row_;
  char digits[24];
  const std::string_view r(
      digits, static_cast<std::size_t>(
                  std::to_chars(digits, digits + sizeof digits, sheet_row_).ptr - digits));
  sheet_ += "<row r=\"";
  sheet_ += r;
  sheet_ += "\">";
  for (std::size_t i = 0; i < row.size(); ++i) {
    const Value& v = row[i];
    if (v.IsNull()) continue;
    // A failed cell leaves nothing of itself behind.
    const std::size_t mark = sheet_.size();
    sheet_ += "<c r=\"";
    sheet_ +=
        i < sheet_columns_.size() ? sheet_columns_[i] : ExcelColumn(static_cast<int64_t>(i) + 1);
    sheet_ += r;
    if (v.kind() == Value::Kind::kBool) {
      sheet_ += v.AsBool() ? "\" t=\"b\"><v>1</v></c>" : "\" t=\"b\"><v>0</v></c>";
      continue;
    }
    bool text = false;
    auto converted = ConvertedText(v, scratch_, text);
    if (!converted) {
      sheet_.resize(mark);
      return Fail(converted.error());
    }
    if (NumberCell(v)) {
      if (*converted == "NaN" || converted->find("Inf") != std::string_view::npos) {
        sheet_.resize(mark);
        return Fail("Excel does not support non-finite numbers");
      }
      sheet_ += "\"><v>";
      sheet_ += *converted;
      sheet_ += "</v></c>";
      continue;
    }
    sheet_ += "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
    std::size_t units = 0;
    AppendXmlText(sheet_, *converted, units);
    if (units > kMaxCellUnits) {
      sheet_.resize(mark);
      return Fail(
          "Excel cells support at most 32,767 characters; use CSV or JSON for longer values");
    }
    sheet_ += "</t></is></c>";
  }
  sheet_ += "</row>";
  return FlushSheet(false);
}

Status ExportEncoder::CloseBook() {
  sheet_ += "</sheetData></worksheet>";
  TRY(FlushSheet(true));
  const std::string decl = "<?xml version=\"1.0\"?>\n";
  std::string rels = decl + "<Relationships xmlns=\"" + kRelNs +
                     "\"><Relationship Id=\"rId1\" Type=\"" + kDocRelNs +
                     "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  std::string workbook =
      decl + "<workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" + kDocRelNs + "\"><sheets>";
  std::string book_rels = decl + "<Relationships xmlns=\"" + kRelNs + "\">";
  std::string types = decl + "<Types xmlns=\"" + kTypesNs +
                      "\"><Default Extension=\"rels\" "
                      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                      "<Override PartName=\"/xl/workbook.xml\" "
                      "ContentType=\"application/"
                      "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  for (int64_t n = 1; n <= sheet_count_; ++n) {
    workbook += fmt::format("<sheet name=\"Data {0}\" sheetId=\"{0}\" r:id=\"rId{0}\"/>", n);
    book_rels += fmt::format(
        "<Relationship Id=\"rId{0}\" Type=\"{1}/worksheet\" Target=\"worksheets/sheet{0}.xml\"/>",
        n, kDocRelNs);
    types += fmt::format(
        "<Override PartName=\"/xl/worksheets/sheet{}.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/"
        ">",
        n);
  }
  workbook += "</sheets></workbook>";
  book_rels += "</Relationships>";
  types += "</Types>";
  for (const auto& [name, text] : {std::pair<const char*, const std::string&>{"_rels/.rels", rels},
                                   {"xl/workbook.xml", workbook},
                                   {"xl/_rels/workbook.xml.rels", book_rels},
                                   {"[Content_Types].xml", types}}) {
    TRY(ZipEntry(name));
    TRY(ZipData(text));
  }
  if (archive_write_close(book_) != ARCHIVE_OK) return BookError();
  return {};
}

}  // namespace tessary::database
