// Staged change batches: their statements, the preview and the commit.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "internal/base/quote.h"
#include "internal/drivers/sqlbase/dialects.h"
#include "internal/drivers/sqlbase/session.h"
#include "internal/drivers/sqlbase/sqltext.h"
#include "internal/drivers/sqlbase/statements.h"
#include "internal/drivers/sqlbase/steps.h"

namespace tessary::sqlbase {

namespace sql = platform::sql;
using driver::Change;
using driver::ChangeRequest;
using driver::Column;
using driver::Statement;

namespace {

// ApplyChanges sets this deadline on the step context before ApplyBatch runs, so it covers
// preparation, catalog reads, the transaction and the commit.
constexpr auto kApplyTimeout = std::chrono::seconds(30);
// PrepareStatements refuses any batch that is empty or holds more changes than this.
constexpr size_t kMaxChanges = 1000;

// PrepareStatements stable-sorts changes by this rank. Row and index changes (0) come first, then
// type changes, column renames and table renames. Statements are built with the old table name, so
// a table rename must run after everything that still names the table that way. Ties keep request
// order.
int Rank(std::string_view kind) {
  if (kind == "column_type") return 1;
  if (kind == "rename_column") return 2;
  if (kind == "rename_table") return 3;
  return 0;
}

// Any kind that is neither structure nor index counts as a row kind, unknown kinds included;
// BuildChangeSQL later rejects those.
bool IsRowKind(std::string_view kind) { return !IsStructure(kind) && !IsIndexChange(kind); }

// create_index carries its name in values, while drop and materialize carry it in original. A
// missing name gives empty text, so two unnamed index changes on one table compare equal.
std::string IndexName(const Change& c) {
  return TextOf(Field(c.kind == "create_index" ? c.values : c.original, "name"));
}

// Linear search where the first match wins; null when no column has that name.
const Column* FindColumn(const std::vector<Column>& columns, std::string_view name) {
  for (const auto& c : columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// An RFC 3339 text ("2024-01-02T03:04:05.123Z") as MySQL reads a DATETIME: date, a space and the
// time with at most six fraction digits (cut, trailing zeros dropped), the zone left out.
std::optional<std::string> MySQLDateTime(std::string_view s) {
  // True only when n characters starting at `at` exist and are all ASCII digits. A range past the
  // end returns false instead of reading out of bounds.
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  };
  // digits(0, 4) and the size check run before any fixed index is read, so positions 4 through 18
  // are in range by then. The date-time separator may be T or t.
  if (!digits(0, 4) || s.size() < 19 || s[4] != '-' || !digits(5, 2) || s[7] != '-' ||
      !digits(8, 2) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2) || s[13] != ':' ||
      !digits(14, 2) || s[16] != ':' || !digits(17, 2)) {
    return std::nullopt;
  }
  size_t i = 19;
  std::string fraction;
  // A dot must be followed by at least one digit. For example, ".1234567" keeps "123456", ".500"
  // becomes "5", and ".000" becomes empty, so no dot is written.
  if (i < s.size() && s[i] == '.') {
    size_t from = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == from) return std::nullopt;
    fraction = std::string(s.substr(from, std::min<size_t>(i - from, 6)));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  }
  // The rest must be exactly Z, z or ±HH:MM, and no zone at all is refused. For example,
  // "2024-01-02T03:04:05.120+02:00" gives "2024-01-02 03:04:05.12", with the offset dropped rather
  // than applied.
  std::string_view zone = s.substr(i);
  bool zone_ok = zone == "Z" || zone == "z" ||
                 (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(i + 1, 2) &&
                  zone[3] == ':' && digits(i + 4, 2));
  if (!zone_ok) return std::nullopt;
  std::string out = std::string(s.substr(0, 10)) + " " + std::string(s.substr(11, 8));
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

// A type without its Nullable and LowCardinality wrappers.
std::string_view Unwrapped(std::string_view type) {
  // Strips recursively: "Nullable(LowCardinality(String))" gives "String". A wrapper is stripped
  // only when the text also ends with ')'.
  for (std::string_view wrapper : {"Nullable(", "LowCardinality("}) {
    if (type.starts_with(wrapper) && type.ends_with(')')) {
      return Unwrapped(type.substr(wrapper.size(), type.size() - wrapper.size() - 1));
    }
  }
  return type;
}

// The parameter types of a type such as Tuple(a, b) or Map(k, v), split at the top-level commas.
std::vector<std::string_view> TypeParameters(std::string_view type) {
  // No parenthesis, or no closing one at the end, gives an empty list.
  std::vector<std::string_view> out;
  const size_t open = type.find('(');
  if (open == std::string_view::npos || !type.ends_with(')')) return out;
  std::string_view inner = type.substr(open + 1, type.size() - open - 2);
  // depth keeps commas inside nested parentheses from splitting. "Map(String, Tuple(Int8,
  // String))" gives ["String", "Tuple(Int8, String)"], and "Tuple()" gives one empty entry.
  int depth = 0;
  size_t from = 0;
  // The loop runs one past the end so the last parameter is pushed too.
  for (size_t i = 0; i <= inner.size(); ++i) {
    if (i == inner.size() || (inner[i] == ',' && depth == 0)) {
      out.push_back(TrimSpace(inner.substr(from, i - from)));
      from = i + 1;
    } else if (inner[i] == '(') {
      ++depth;
    } else if (inner[i] == ')') {
      --depth;
    }
  }
  return out;
}

// A mutation converts no bound number or text to a decimal, an array, a tuple or a map.
bool CastOnAssignment(std::string_view type) {
  // Wrappers are stripped first, so Nullable(Decimal(10, 2)) counts as a decimal.
  type = Unwrapped(type);
  return type.starts_with("Decimal") || type.starts_with("Array(") || type.starts_with("Tuple(") ||
         type.starts_with("Map(");
}

// A JSON value as ClickHouse writes it in its text form, for a column of the given type.
std::string ClickHouseText(const OrderedJson& v, std::string_view type) {
  type = Unwrapped(type);
  // A missing parameter yields an empty type, so deeper values are written without type guidance.
  const auto params = TypeParameters(type);
  auto param = [&](size_t i) { return i < params.size() ? params[i] : std::string_view(); };
  if (v.is_null()) return "NULL";
  // Booleans become 1 and 0. Text is single-quoted with backslash and quote escaped by a
  // backslash, so it's becomes 'it\'s'.
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_string()) {
    std::string out = "'";
    for (char c : v.get_ref<const std::string&>()) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    return out + "'";
  }
  if (v.is_array()) {
    // A Tuple type gives parentheses with the i-th parameter for element i. Anything else gives
    // brackets with the first parameter for every element: [1,[2]] in Array(Array(Int8)) stays
    // [1,[2]].
    const bool tuple = type.starts_with("Tuple(");
    std::string out = tuple ? "(" : "[";
    for (size_t i = 0; i < v.size(); ++i) {
      out += (i ? "," : "") + ClickHouseText(v[i], tuple ? param(i) : param(0));
    }
    return out + (tuple ? ")" : "]");
  }
  if (v.is_object()) {
    // Objects are written as maps. Keys go through the first parameter and are quoted as text, so
    // {"a":1} in Map(String, Int8) becomes {'a':1}.
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : v.items()) {
      out += (first ? "" : ",") + ClickHouseText(OrderedJson(key), param(0)) + ":" +
             ClickHouseText(value, param(1));
      first = false;
    }
    return out + "}";
  }
  // Numbers fall through to their JSON text.
  return TextOf(&v);
}

// A FixedString column, also inside Nullable or LowCardinality.
bool IsFixedString(std::string_view type) {
  // Unlike Unwrapped, this strips prefixes without checking for a closing parenthesis, stopping at
  // the first non-wrapper.
  for (;;) {
    if (type.starts_with("Nullable(")) {
      type.remove_prefix(9);
    } else if (type.starts_with("LowCardinality(")) {
      type.remove_prefix(15);
    } else {
      return type.starts_with("FixedString(");
    }
  }
}

// An engine that reads no text as an infinity (SQLite) gets, in a column of REAL affinity, its
// overflowing number for the page's "Infinity" and for its own "Inf". Composite values go as the
// engine's own text where it reads them only so.
OrderedJson EngineValue(std::string_view dialect, const Column& column, const OrderedJson& v) {
  // The first rule that matches wins. A value BytesFromJson accepts is never turned into composite
  // text, so it stays bytes when bound.
  if (RulesOf(dialect).composites_as_text && (v.is_array() || v.is_object()) &&
      !driver::BytesFromJson(v)) {
    return OrderedJson(ClickHouseText(v, column.type));
  }
  if (RulesOf(dialect).fixed_strings_as_bytes && v.is_string() && IsFixedString(column.type)) {
    return driver::ValueToJson(Value::Bytes(v.get<std::string>()));
  }
  // The decimal test is a substring of the lowercased type, so "Nullable(Decimal(10,2))" matches.
  if (RulesOf(dialect).decimals_as_text && IsNumberText(v) &&
      Lower(column.type).find("decimal") != std::string::npos) {
    return OrderedJson(NumberText(v));
  }
  // Infinity handling applies only when the dialect has an infinity literal and the value is text.
  const std::string_view inf = RulesOf(dialect).infinity_literal;
  if (inf.empty() || !v.is_string()) return v;
  const std::string type = Lower(column.type);
  // A type containing "int" (INTEGER, BIGINT) keeps the text. So does a type containing none of
  // real, floa or doub. "DOUBLE PRECISION" and "REAL" get the literal.
  if (type.find("int") != std::string::npos ||
      (type.find("real") == std::string::npos && type.find("floa") == std::string::npos &&
       type.find("doub") == std::string::npos)) {
    return v;
  }
  const auto& text = v.get_ref<const std::string&>();
  // Only these exact spellings are replaced; "inf" or "infinity" in lower case stay text.
  if (text == "Infinity" || text == "Inf") return MakeNumberText(std::string(inf));
  if (text == "-Infinity" || text == "-Inf") return MakeNumberText("-" + std::string(inf));
  return v;
}

// A value bound as JSON text, read as the column's type.
std::string JsonCast(const Column& column, const std::string& bound) {
  // The bound text is first read as JSON, then converted to the column's declared type.
  return "CAST(CAST(" + bound + " AS JSON) AS " + column.type + ")";
}

// A list or struct value of a list or struct column, where the dialect writes such values as its
// own literals.
bool NestedLiteral(const DialectRules& rules, const Column& column, const OrderedJson& v) {
  // All of these are needed: the dialect flag, an array or object value, and a value that is not
  // bytes.
  if (!rules.nested_literals || !(v.is_array() || v.is_object()) || driver::BytesFromJson(v)) {
    return false;
  }
  // A lowercased, trimmed type ending in ']' (such as integer[]) or starting with struct( counts
  // as a list or struct column.
  const std::string type = Lower(TrimSpace(column.type));
  return type.ends_with("]") || type.starts_with("struct(");
}

// The value as the engine's literal of the column's type. It is written inline, never bound:
// the literal writer quotes every text and writes bytes in hex.
tessary::Result<std::string> NestedCast(const Column& column, const OrderedJson& v) {
  // A failure from the literal writer propagates through TRY and fails the whole statement.
  return "CAST(" + TRY(DuckDBNestedLiteral(driver::ValueFromJson(v), column.type)) + " AS " +
         column.type + ")";
}

// Writes values as bind markers (collecting the args) or, for the preview, as literals.
class ValueWriter {
 public:
  // One writer serves one statement. Every Bound call in it shares one numbering, and args holds
  // the values in marker order.
  ValueWriter(std::string_view dialect, bool preview)
      : dialect_(dialect), rules_(RulesOf(dialect)), preview_(preview) {}

  // In preview nothing is collected and the literal is inlined. Otherwise the marker's number is
  // the value's 1-based position in args, so the third bound value gets Placeholder(dialect, 3).
  std::string Bound(const OrderedJson& v) {
    if (preview_) return Literal(dialect_, v);
    args.push_back(v);
    return Placeholder(dialect_, static_cast<int>(args.size()));
  }

  // A SET or VALUES value: a date expression for date and time columns, else bound.
  tessary::Result<std::string> Assigned(const Column& column, const OrderedJson& v) {
    // Checks run in order: JSON-cast types for composites, then nested literals, then plain
    // binding. Only objects in a column whose type contains "date" or "time" reach the
    // special-value handling.
    const std::string type = Lower(column.type);
    if (HoldsWord(rules_.json_cast_types, type) && (v.is_object() || v.is_array())) {
      return JsonCast(column, Bound(v));
    }
    if (NestedLiteral(rules_, column, v)) return NestedCast(column, v);
    if (!v.is_object() ||
        (type.find("date") == std::string::npos && type.find("time") == std::string::npos)) {
      return Bound(EngineValue(dialect_, column, v));
    }
    const OrderedJson* special = Field(v, "$tessaryValue");
    std::string what = special && special->is_string() ? special->get<std::string>() : "";
    // A special value must be an object with the single key $tessaryValue set to "now" or
    // "default". Any other object in a date or time column fails instead of being bound.
    if (v.size() != 1 || (what != "now" && what != "default")) {
      return Fail("invalid date expression");
    }
    // The dialect's now function wins. Otherwise exactly "date" gives CURRENT_DATE, a "time…" type
    // that is not "timestamp…" gives CURRENT_TIME, and "timestamptz" or "datetime" gives
    // CURRENT_TIMESTAMP.
    if (what == "now") {
      if (!rules_.now_function.empty()) return std::string(rules_.now_function);
      if (type == "date") return std::string("CURRENT_DATE");
      if (type.starts_with("time") && !type.starts_with("timestamp")) {
        return std::string("CURRENT_TIME");
      }
      return std::string("CURRENT_TIMESTAMP");
    }
    // The DEFAULT keyword is used unless the dialect takes defaults from the catalog. Then the
    // column's default text is inlined, or NULL when it has none.
    if (!rules_.default_from_catalog) return std::string("DEFAULT");
    if (column.default_value.is_null()) return std::string("NULL");
    return TextOf(&column.default_value);
  }

  // Public so BuildChangeSQL can move the values into its result once every SET, VALUES and WHERE
  // value has been written.
  std::vector<OrderedJson> args;

 private:
  std::string dialect_;
  const DialectRules& rules_;
  bool preview_;
};

// A value that asks for the column's default ({"$tessaryValue": "default"} in a date or time
// column, the only columns whose special values are expressions).
bool TakesDefault(const Column& column, const OrderedJson& v) {
  // Uses the same tests as Assigned's special-value path, but only recognises "default". It is
  // used to drop such columns from an INSERT.
  const std::string type = Lower(column.type);
  if (!v.is_object() || v.size() != 1 ||
      (type.find("date") == std::string::npos && type.find("time") == std::string::npos)) {
    return false;
  }
  const OrderedJson* special = Field(v, "$tessaryValue");
  return special && special->is_string() && special->get<std::string>() == "default";
}

// A non-object gives no keys. Sorting fixes the column order of INSERT and SET, and so the marker
// numbering, whatever order the JSON keys arrived in.
std::vector<std::string> SortedKeys(const OrderedJson& obj) {
  std::vector<std::string> keys;
  if (obj.is_object()) {
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// Only ASCII A–Z are lowered; every other byte is kept.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// words is a space-separated list. An entry ending in '(' matches any word it prefixes: "json
// map(" holds "json" and "map(varchar, integer)" but not "jsonb".
bool HoldsWord(std::string_view words, std::string_view word) {
  while (!words.empty()) {
    auto end = words.find(' ');
    const std::string_view w = words.substr(0, end);
    if (w == word || (w.ends_with('(') && word.starts_with(w))) return true;
    // Step past the space, or stop after the last entry.
    words = end == std::string_view::npos ? std::string_view() : words.substr(end + 1);
  }
  return false;
}

// Used to name columns in error messages.
std::string QuotedName(std::string_view s) { return QuoteString(s); }

// A null pointer and JSON null both give empty text. Strings come back without quotes, and other
// values as JSON text, so 5 gives "5".
std::string TextOf(const OrderedJson* j) {
  if (!j || j->is_null()) return "";
  if (j->is_string()) return j->get<std::string>();
  return WriteJson(*j);
}

// Null when the value is not an object or lacks the key.
const OrderedJson* Field(const OrderedJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool IsStructure(std::string_view kind) {
  return kind == "rename_table" || kind == "rename_column" || kind == "column_type";
}

bool IsIndexChange(std::string_view kind) {
  return kind == "create_index" || kind == "drop_index" || kind == "materialize_index";
}

// A value BytesFromJson accepts binds as bytes, even when it is an array or object. Other
// composites bind as their JSON text.
Value ArgValue(const OrderedJson& j) {
  if (auto bytes = driver::BytesFromJson(j)) return Value::Bytes(std::move(*bytes));
  if (j.is_array() || j.is_object()) return Value::Text(WriteJson(j));
  return driver::ValueFromJson(j);
}

tessary::Result<ChangeSQL> BuildChangeSQL(std::string_view dialect,
                                          const std::vector<Column>& columns, bool preview,
                                          const Change& change) {
  // An empty column list is taken to mean the table does not exist.
  if (columns.empty()) return Fail("table not found");
  // Keys are checked in sorted order, so the alphabetically first unknown column is the one
  // reported. Every later FindColumn dereference relies on this check.
  for (const auto& key : SortedKeys(change.values)) {
    if (!FindColumn(columns, key)) return Fail("unknown column " + QuotedName(key));
  }
  for (const auto& key : SortedKeys(change.original)) {
    if (!FindColumn(columns, key)) return Fail("unknown original column " + QuotedName(key));
  }
  const DialectRules& rules = RulesOf(dialect);
  const std::string table = Qualified(dialect, change.schema, change.table);
  // One writer for the whole statement means SET and WHERE share one numbering. Setting a and b
  // and then matching three columns uses markers 1–2 for SET and 3–5 for WHERE.
  ValueWriter w(dialect, preview);
  ChangeSQL out;

  if (change.kind == "insert") {
    auto names = SortedKeys(change.values);
    // With omit_default_columns, a column asking for its default is left out of the list so the
    // engine fills it in.
    if (rules.omit_default_columns) {
      std::erase_if(names, [&](const std::string& name) {
        return TakesDefault(*FindColumn(columns, name), change.values.at(name));
      });
    }
    // Reached when no values were given or every one asked for its default. No arguments are
    // bound.
    if (names.empty()) {
      switch (rules.empty_insert) {
        case EmptyInsert::kEveryColumnDefault: {
          std::string list, defaults;
          // Names every column: for columns a and b, (a, b) VALUES (DEFAULT, DEFAULT).
          for (size_t i = 0; i < columns.size(); ++i) {
            list += (i ? ", " : "") + Quote(dialect, columns[i].name);
            defaults += i ? ", DEFAULT" : "DEFAULT";
          }
          out.sql = "INSERT INTO " + table + " (" + list + ") VALUES (" + defaults + ")";
          break;
        }
        case EmptyInsert::kFirstColumnDefault: {
          // Every other column takes its default by being left out; the first is written as its
          // default expression, or as its type's own default.
          const Column& first = columns.front();
          // Without a default, a nullable first column gets NULL. Otherwise assumeNotNull over a
          // NULL cast yields the type's own default value.
          std::string value = TextOf(&first.default_value);
          if (value.empty()) {
            value = first.nullable ? "NULL"
                                   : "assumeNotNull(CAST(NULL AS Nullable(" + first.type + ")))";
          }
          out.sql = "INSERT INTO " + table + " (" + Quote(dialect, first.name) + ") VALUES (" +
                    value + ")";
          break;
        }
        case EmptyInsert::kEmptyLists:
          out.sql = "INSERT INTO " + table + " () VALUES ()";
          break;
        case EmptyInsert::kDefaultValues:
          out.sql = "INSERT INTO " + table + " DEFAULT VALUES";
          break;
      }
      return out;
    }
    std::string list, values;
    for (size_t i = 0; i < names.size(); ++i) {
      const Column& col = *FindColumn(columns, names[i]);
      list += (i ? ", " : "") + Quote(dialect, names[i]);
      // The first value that fails aborts the whole statement.
      values += (i ? ", " : "") + TRY(w.Assigned(col, change.values.at(names[i])));
    }
    out.sql = "INSERT INTO " + table + " (" + list + ") VALUES (" + values + ")";
    // In preview args is empty, because every value was inlined.
    out.args = std::move(w.args);
    return out;
  }

  if (change.kind != "update" && change.kind != "delete") return Fail("unsupported change kind");
  // The original must hold exactly one entry per column. Together with the key check above, this
  // means every column is present.
  if (!change.original.is_object() || change.original.size() != columns.size()) {
    return Fail("complete original row is required to detect conflicts");
  }
  if (change.kind == "update") {
    const auto names = SortedKeys(change.values);
    // An update with nothing to SET is refused.
    if (names.empty()) return Fail("update has no changed fields");
    std::string set;
    for (size_t i = 0; i < names.size(); ++i) {
      const Column& col = *FindColumn(columns, names[i]);
      std::string value = TRY(w.Assigned(col, change.values.at(names[i])));
      // Objects, the special date values, are never cast. A bound text or number for a Decimal,
      // Array, Tuple or Map column is wrapped by CastTo.
      if (rules.cast_assignments && CastOnAssignment(col.type) &&
          !change.values.at(names[i]).is_object()) {
        value = CastTo(col, value);
      }
      set += (i ? ", " : "") + Quote(dialect, names[i]) + " = " + value;
    }
    out.sql = "UPDATE " + table + " SET " + set;
  } else {
    out.sql = "DELETE FROM " + table;
  }

  // A delete matches on primary key columns when the table has any. An update always matches on
  // every column, so a row changed since it was read matches nothing and ApplyBatch reports it.
  std::vector<const Column*> keys;
  if (change.kind == "delete") {
    for (const auto& c : columns) {
      if (c.primary) keys.push_back(&c);
    }
  }
  if (keys.empty()) {
    for (const auto& c : columns) keys.push_back(&c);
  }
  std::string where;
  for (const Column* c : keys) {
    const OrderedJson* original = Field(change.original, c->name);
    // Every matched column must appear in original.
    if (!original) return Fail("complete original row is required");
    const std::string name = Quote(dialect, c->name);
    const std::string type = Lower(c->type);
    std::string cond;
    // JSON null is tested with IS NULL, because = NULL never selects a row.
    if (original->is_null()) {
      cond = name + " IS NULL";
    } else if (!rules.nan_test.empty() && type.find("float") != std::string::npos &&
               original->is_string() && original->get_ref<const std::string&>() == "NaN") {
      // As the page has NaN; it equals nothing, itself included.
      cond = std::string(rules.nan_test) + "(" + name + ")";
      // In a Nullable column the NaN test of a null value is null; ifNull turns that into 0 so the
      // row is not matched.
      if (type.find("nullable(") != std::string::npos) cond = "ifNull(" + cond + ", 0)";
    } else if (!rules.bytes_compare_cast.empty() && driver::BytesFromJson(*original)) {
      // Bytes are compared through the dialect's cast of the column, against the bound original.
      cond = "CAST(" + name + " AS " + std::string(rules.bytes_compare_cast) +
             ") = " + w.Bound(*original);
    } else if (NestedLiteral(rules, *c, *original)) {
      // Null elements and fields count as equal here, as they were read.
      cond = name + " IS NOT DISTINCT FROM " + TRY(NestedCast(*c, *original));
    } else if (HoldsWord(rules.text_compared_types, type)) {
      // Types without an equality (json, xml, geometric types whose "=" compares areas, arrays
      // and composites of such) compare as the text the row was read as.
      const std::string bound = w.Bound(*original);
      // Whether the bound side is cast to TEXT as well is up to the dialect.
      cond = "CAST(" + name +
             " AS TEXT) = " + (rules.text_compare_casts ? "CAST(" + bound + " AS TEXT)" : bound);
    } else if (!rules.float_compare_cast.empty() && type.starts_with("float")) {
      // The test is a prefix of the lowercased type, so Nullable(Float64) does not take this
      // branch.
      cond = name + " = CAST(" + w.Bound(*original) + " AS " +
             std::string(rules.float_compare_cast) + ")";
    } else if (HoldsWord(rules.json_cast_types, type)) {
      const std::string value = JsonCast(*c, w.Bound(*original));
      // With sorted map comparison, both sides' entries are sorted, so two maps holding the same
      // entries in a different order are equal.
      cond = rules.maps_compare_sorted && type.starts_with("map(")
                 ? "list_sort(map_entries(" + name + ")) = list_sort(map_entries(" + value + "))"
                 : name + " = " + value;
    } else if (rules.time_originals == TimeOriginals::kJulianDay &&
               (type.find("time") != std::string::npos || type.find("date") != std::string::npos)) {
      // Text julianday cannot read (past 9999-12-31 23:59:59.999, "infinity") is null to it:
      // such a row is found by its text.
      const std::string as_time = w.Bound(*original);
      // The original is bound twice, under two consecutive markers with the same value.
      const std::string as_text = w.Bound(*original);
      cond = "(julianday(" + name + ") = julianday(" + as_time + ") OR " + name + " = " + as_text +
             ")";
    } else if (rules.time_originals == TimeOriginals::kLocalDateTime && original->is_string()) {
      // Text MySQLDateTime refuses is bound unchanged.
      auto local = MySQLDateTime(original->get_ref<const std::string&>());
      cond = name + " = " + w.Bound(local ? OrderedJson(*local) : *original);
    } else if (rules.compare_as_column_type) {
      std::string value;
      if (rules.time_originals == TimeOriginals::kParsedBestEffort && original->is_string() &&
          type.find("date") != std::string::npos) {
        // Times arrive as RFC 3339 text with a zone, which the engine reads only this way.
        const std::string bound = w.Bound(*original);
        // datetime64 is tested first because its name also contains "datetime". A plain date is
        // parsed as a date-time and then truncated in UTC.
        if (type.find("datetime64") != std::string::npos) {
          value = "parseDateTime64BestEffort(" + bound + ")";
        } else if (type.find("datetime") != std::string::npos) {
          value = "parseDateTimeBestEffort(" + bound + ")";
        } else {
          value = "toDate(parseDateTimeBestEffort(" + bound + "), 'UTC')";
        }
      } else {
        // Other values are adjusted for the engine, bound, and cast to the column's type.
        value = CastTo(*c, w.Bound(EngineValue(dialect, *c, *original)));
      }
      cond = name + " = " + value;
      // A comparison with a null is null, and a null condition must not select the row (some
      // engines' AND stays null over it, and a mutation's filter takes null for a match).
      if (type.find("nullable(") != std::string::npos) cond = "ifNull(" + cond + ", 0)";
    } else {
      // Plain equality against the engine-adjusted original.
      cond = name + " = " + w.Bound(EngineValue(dialect, *c, *original));
    }
    where += (where.empty() ? " WHERE " : " AND ") + cond;
  }
  // keys is never empty here because columns is not, so updates and deletes always carry a WHERE.
  out.sql += where;
  out.args = std::move(w.args);
  return out;
}

// The change is built twice from the same inputs: with markers for execution and with literals for
// the preview. A failure in either build fails the change.
tessary::Result<Statement> BuildChange(std::string_view dialect, const std::vector<Column>& columns,
                                       const Change& change) {
  auto bound = TRY(BuildChangeSQL(dialect, columns, false, change));
  auto preview = TRY(BuildChangeSQL(dialect, columns, true, change));
  Statement st;
  st.key = change.key;
  st.sql = std::move(bound.sql);
  st.args = std::move(bound.args);
  st.preview = preview.sql + ";";
  return st;
}

tessary::Result<Statement> StructureStatement(const Context& ctx, Session& session,
                                              const Change& change) {
  // values.name holds the new table name, new column name or new type. A missing, non-string or
  // whitespace-only value is refused.
  const OrderedJson* name_field = Field(change.values, "name");
  std::string target = name_field && name_field->is_string() ? name_field->get<std::string>() : "";
  if (target.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    return Fail("new name or type is required");
  }
  driver::Request req;
  req.id = session.connection.id;
  req.schema = change.schema;
  req.table = change.table;
  // Columns are read from the catalog now, so a table or column that has since disappeared fails
  // at preparation.
  auto columns = TRY(session.catalog->Columns(ctx, req));
  if (columns.empty()) return Fail("table not found");

  const std::string_view d = session.Dialect();
  const DialectRules& rules = RulesOf(d);
  const std::string table = Qualified(d, change.schema, change.table);
  std::string text;
  if (change.kind == "rename_table") {
    switch (rules.rename_table) {
      case RenameTable::kAlterRenameTo:
        text = "ALTER TABLE " + table + " RENAME TO " + Quote(d, target);
        break;
      case RenameTable::kRenameTableInSchema:
        // This form qualifies the new name with the same schema, so the table stays in its schema.
        text = "RENAME TABLE " + table + " TO " + Qualified(d, change.schema, target);
        break;
    }
  } else {
    // The column is found by its original name. If it is gone, the change fails.
    const Column* column = FindColumn(columns, TextOf(Field(change.original, "name")));
    if (!column) return Fail("column no longer exists");
    if (change.kind == "rename_column") {
      text = "ALTER TABLE " + table + " RENAME COLUMN " + Quote(d, column->name) + " TO " +
             Quote(d, target);
    } else {
      const OrderedJson* was = Field(change.original, "type");
      // The comparison is case-insensitive. If the catalog type differs from the one the change
      // was made against, the change is refused. A missing or non-text original type skips this
      // check.
      if (was && was->is_string() && Lower(was->get<std::string>()) != Lower(column->type)) {
        return Fail("column type changed; refresh the structure before committing");
      }
      switch (rules.column_type) {
        case ColumnType::kAlterColumnType:
          // Only types ValidSQLType accepts are written inline after TYPE.
          if (!ValidSQLType(target)) {
            return Fail("unsupported type; use the SQL editor for custom types");
          }
          text = "ALTER TABLE " + table + " ALTER COLUMN " + Quote(d, column->name) + " TYPE " +
                 target;
          break;
        case ColumnType::kEngine:
          // An engine-built statement needs the session's column_type_sql callback; without it the
          // dialect's refusal text is returned.
          if (!session.column_type_sql) return Fail(std::string(rules.column_type_refusal));
          text = TRY(session.column_type_sql(ctx, change, table, target, *column));
          break;
        case ColumnType::kRefused:
          return Fail(std::string(rules.column_type_refusal));
      }
    }
  }
  Statement st;
  st.key = change.key;
  // Structure statements bind nothing: the same text is executed and shown in the preview.
  st.sql = text;
  st.preview = text + ";";
  return st;
}

tessary::Result<std::vector<Statement>> Session::PrepareChanges(const Context& ctx,
                                                                const ChangeRequest& req) {
  return InStep(ctx, "sql.prepare-changes", [&](const Context& step_ctx, const telemetry::Span&) {
    return PrepareStatements(step_ctx, req);
  });
}

tessary::Result<std::vector<Statement>> Session::PrepareStatements(const Context& ctx,
                                                                   const ChangeRequest& req) {
  // Checks run in order: read-only connection, the adapter's own validation if set, then the batch
  // size bounds.
  if (connection.read_only) return Fail("connection is read-only");
  if (validate_changes) TRY(validate_changes(ctx, req));
  if (req.changes.empty() || req.changes.size() > kMaxChanges) {
    return Fail("a batch must contain 1–1000 changes");
  }
  std::vector<const Change*> sorted;
  for (const auto& c : req.changes) sorted.push_back(&c);
  // stable_sort keeps the request order among changes of equal rank.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Change* a, const Change* b) { return Rank(a->kind) < Rank(b->kind); });

  // seen enforces unique keys. tables caches columns per (schema, table), so each table's catalog
  // is read at most once per batch.
  std::set<std::string> seen;
  std::map<std::pair<std::string, std::string>, std::vector<Column>> tables;
  std::vector<Statement> out;
  out.reserve(sorted.size());
  for (const Change* c : sorted) {
    // Keys must be non-empty and unique; ApplyBatch maps each statement back to its change by key.
    if (c->key.empty() || !seen.insert(c->key).second) {
      return Fail("each change must have a unique key");
    }
    if (c->schema.empty() || c->table.empty()) return Fail("schema and table are required");
    // Each index change scans the whole batch for changes on the same table. A structure change
    // there, or another change to an index of the same name, fails the batch.
    if (IsIndexChange(c->kind)) {
      for (const Change* other : sorted) {
        if (other == c || other->schema != c->schema || other->table != c->table) continue;
        if (IsStructure(other->kind)) {
          return Fail("commit index changes separately from table or column changes");
        }
        if (IsIndexChange(other->kind) && IndexName(*other) == IndexName(*c)) {
          return Fail("commit one change per index at a time");
        }
      }
      out.push_back(TRY(IndexStatement(ctx, *c)));
    } else if (IsStructure(c->kind)) {
      // Structure changes are built by the session's schema_plan callback; a session without one
      // refuses them.
      if (!schema_plan) return Fail("structure changes are not supported by this adapter");
      out.push_back(TRY(schema_plan(ctx, *c)));
    } else {
      auto key = std::make_pair(c->schema, c->table);
      auto it = tables.find(key);
      if (it == tables.end()) {
        driver::Request creq;
        creq.id = req.id;
        creq.schema = c->schema;
        creq.table = c->table;
        // Columns are read lazily, at the first row change for each table. A failed read fails the
        // whole batch.
        it = tables.emplace(key, TRY(catalog->Columns(ctx, creq))).first;
      }
      auto st = BuildChange(Dialect(), it->second, *c);
      // Build errors are wrapped with the table name.
      if (!st) return Fail(Error::Wrap(st.error(), c->table));
      out.push_back(std::move(*st));
    }
  }
  return out;
}

// Converts each stored JSON argument with ArgValue, in marker order.
ValueList StatementArgs(const Statement& statement) {
  ValueList args;
  for (const auto& a : statement.args) args.push_back(ArgValue(a));
  return args;
}

// Runs each statement on its own with no transaction. On the first failure it returns a
// partial-commit error carrying the count and keys of the statements that already ran; those stay
// applied.
tessary::Result<int64_t> Session::ApplyEach(const Context& ctx,
                                            const std::vector<Statement>& statements) {
  std::vector<std::string> done;
  for (const auto& st : statements) {
    const ValueList args = StatementArgs(st);
    auto r = InStep(ctx, "sql.execute-change", [&](const Context& c, const telemetry::Span&) {
      return db->Exec(c, st.sql, args);
    });
    if (!r) {
      const auto n = static_cast<int64_t>(done.size());
      return Fail(driver::MakePartialCommitError(n, std::move(done), r.error()));
    }
    done.push_back(st.key);
  }
  return static_cast<int64_t>(done.size());
}

// The timeout is set inside the telemetry step, so the step's span covers the whole bounded batch.
tessary::Result<int64_t> Session::ApplyChanges(const Context& ctx, const ChangeRequest& req) {
  return InStep(ctx, "sql.apply-changes", [&](const Context& step_ctx, const telemetry::Span&) {
    return ApplyBatch(step_ctx.WithTimeout(kApplyTimeout), req);
  });
}

tessary::Result<int64_t> Session::ApplyBatch(const Context& ctx, const ChangeRequest& req) {
  // Preparation runs in full here too, so every validation happens again at apply time.
  auto statements = TRY(PrepareChanges(ctx, req));

  // Index and structure kinds both count as DDL here.
  bool has_row = false, has_ddl = false;
  for (const auto& c : req.changes) {
    (IsRowKind(c.kind) ? has_row : has_ddl) = true;
  }
  // On a session flagged non_transactional_ddl, DDL and row changes are refused together. DDL
  // alone runs through ApplyEach, without a transaction or row-count checks.
  if (non_transactional_ddl && has_ddl) {
    if (has_row) {
      return Fail(
          "commit MySQL structure changes separately from row changes; DDL cannot roll back");
    }
    return ApplyEach(ctx, statements);
  }

  std::map<std::string, const Change*> by_key;
  // Keys are unique after PrepareChanges, so emplace never drops a change.
  for (const auto& c : req.changes) by_key.emplace(c.key, &c);

  // The captured rows' columns, read before the transaction begins.
  std::map<std::pair<std::string, std::string>, std::vector<Column>> tables;
  // Only when driver::Stash(ctx) is set are columns read, and only for tables with updates or
  // deletes.
  if (driver::Stash(ctx)) {
    for (const auto& c : req.changes) {
      if (c.kind != "update" && c.kind != "delete") continue;
      auto key = std::make_pair(c.schema, c.table);
      if (tables.contains(key)) continue;
      driver::Request creq;
      creq.id = req.id;
      creq.schema = c.schema;
      creq.table = c.table;
      tables.emplace(key, TRY(catalog->Columns(ctx, creq)));
    }
  }

  // Every return before the commit rolls the transaction back.
  return InStep(
      ctx, "sql.transaction",
      [&](const Context& tx_ctx, const telemetry::Span&) -> tessary::Result<int64_t> {
        auto tx = TRY(db->Begin(tx_ctx));
        // Used for changes whose table was not read: inserts, DDL, or a context without a stash.
        static const std::vector<Column> kNoColumns;
        for (const auto& st : statements) {
          const Change& change = *by_key.at(st.key);
          auto cols = tables.find({change.schema, change.table});
          // CaptureStaged runs inside the transaction, before each statement executes.
          TRY(CaptureStaged(tx_ctx, tx, cols == tables.end() ? kNoColumns : cols->second, change));
          ValueList args;
          // The same conversion StatementArgs performs.
          for (const auto& a : st.args) args.push_back(ArgValue(a));
          auto n = InStep(
              tx_ctx, "sql.execute-change",
              [&](const Context& c, const telemetry::Span&) { return tx.Exec(c, st.sql, args); });
          // Errors are wrapped with the table name.
          if (!n) return Fail(Error::Wrap(n.error(), change.table));
          // DDL statements skip the row-count checks.
          if (!IsRowKind(change.kind)) continue;
          // When the driver cannot report an affected count, the batch fails.
          if (*n == sql::kAffectedUnknown) {
            return Fail(change.table +
                        ": the number of changed rows is unknown. No changes were committed");
          }
          // 0 means the row changed or vanished since it was read. More than 1 means the
          // conditions matched duplicates: two identical rows both match an update, which compares
          // every column.
          if (*n != 1) {
            return Fail(
                Errorf("{}: expected one row, matched {}; the row changed or is not unique. No "
                       "changes were committed",
                       change.table, *n));
          }
        }
        // The result is the number of statements run, which equals the number of changes in the
        // batch.
        TRY(tx.Commit(tx_ctx));
        return static_cast<int64_t>(statements.size());
      });
}

}  // namespace tessary::sqlbase
