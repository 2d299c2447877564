#include "internal/drivers/sqlbase/sqltext.h"

#include <algorithm>
#include <cmath>

#include "internal/base/ids.h"
#include "internal/base/timetext.h"
#include "internal/driver/records.h"
#include "internal/drivers/sqlbase/dialects.h"
#include "internal/drivers/sqlbase/statements.h"

namespace tessary::sqlbase {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Letters of words and dollar-quote tags; bytes of multi-byte UTF-8 characters count as letters.
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}

bool IsWordChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '$'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// s equals upper, comparing ASCII letters without case.
bool EqualsFold(std::string_view s, std::string_view upper) {
  if (s.size() != upper.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (Upper(s[i]) != Upper(upper[i])) return false;
  }
  return true;
}

std::string QuotedText(std::string_view dialect, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  AppendQuotedText(out, dialect, text);
  return out;
}

}  // namespace

void AppendQuotedText(std::string& out, std::string_view dialect, std::string_view text) {
  const DialectRules& rules = RulesOf(dialect);
  if (!rules.nul_text_open.empty() &&
      (text.find('\0') != std::string_view::npos ||
       (rules.carriage_return_as_nul_text && text.find('\r') != std::string_view::npos) ||
       !IsValidUtf8(text))) {
    out += rules.nul_text_open;
    out += HexEncode(text);
    out += rules.nul_text_close;
    return;
  }
  out += rules.text_prefix;
  out.push_back('\'');
  const bool backslashes = rules.text_backslashes;
  // Runs without a character to double are appended whole.
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || (c == '\\' && backslashes)) {
      out.append(text, from, i + 1 - from);
      out.push_back(c);
      from = i + 1;
    } else if ((c == '\0' || c == '\r') && backslashes) {
      // A carriage return as its escape: a client that reads the script line by line would
      // drop it before a line feed.
      out.append(text, from, i - from);
      out += c == '\0' ? "\\0" : "\\r";
      from = i + 1;
    }
  }
  out.append(text, from);
  out.push_back('\'');
}

std::string Quote(std::string_view dialect, std::string_view name) {
  const DialectRules& rules = RulesOf(dialect);
  const char q = rules.identifier_quote;
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(q);
  for (char c : name) {
    if (c == q) {
      out.push_back(q);
    } else if (c == '\\' && rules.identifier_backslashes) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

std::string Qualified(std::string_view dialect, std::string_view schema, std::string_view name) {
  if (schema.empty()) return Quote(dialect, name);
  return Quote(dialect, schema) + "." + Quote(dialect, name);
}

std::string ExportTarget(std::string_view dialect, std::string_view schema, std::string_view name) {
  return Qualified(dialect, RulesOf(dialect).bare_export_names ? "" : schema, name);
}

void AppendBytesLiteral(std::string& out, std::string_view dialect, std::string_view bytes) {
  const DialectRules& rules = RulesOf(dialect);
  out += rules.bytes_open;
  out += HexEncode(bytes);
  out += rules.bytes_close;
}

namespace {

// Bytes as the dialect writes them, in hexadecimal.
std::string BytesLiteral(std::string_view dialect, std::string_view bytes) {
  std::string out;
  AppendBytesLiteral(out, dialect, bytes);
  return out;
}

// A float: the shortest text that reads back; NaN and the infinities as the quoted texts that
// the engines read ("NaN", "Infinity", "-Infinity"), or the dialect's own overflowing literal.
std::string FloatLiteral(std::string_view dialect, double f) {
  if (f == 0 && std::signbit(f) && RulesOf(dialect).quoted_negative_zero) {
    return QuotedText(dialect, "-0");
  }
  if (std::isfinite(f)) return FormatShortestG(f);
  const std::string_view inf = RulesOf(dialect).infinity_literal;
  if (!inf.empty() && std::isinf(f)) return (f < 0 ? "-" : "") + std::string(inf);
  return QuotedText(dialect, std::isnan(f) ? "NaN" : f < 0 ? "-Infinity" : "Infinity");
}

}  // namespace

std::string NumberLiteral(std::string_view dialect, std::string_view text) {
  const std::size_t limit = RulesOf(dialect).exact_number_digits;
  if (limit == 0) return std::string(text);
  std::size_t digits = 0;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    digits += IsDigit(c);
  }
  return digits > limit ? QuotedText(dialect, text) : std::string(text);
}

std::string Literal(std::string_view dialect, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kBool:
      return v.AsBool() ? "TRUE" : "FALSE";
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kUint:
      return std::to_string(v.AsUint());
    case Value::Kind::kFloat32:
      if (!std::isfinite(v.AsFloat32()) || v.AsFloat32() == 0) {
        return FloatLiteral(dialect, v.AsFloat32());
      }
      return FormatShortestG(v.AsFloat32());
    case Value::Kind::kFloat64:
      return FloatLiteral(dialect, v.AsFloat64());
    case Value::Kind::kNumberText:
      return NumberLiteral(dialect, v.AsString());
    case Value::Kind::kBytes:
      return BytesLiteral(dialect, v.AsString());
    case Value::Kind::kText:
    case Value::Kind::kRendered:
      return QuotedText(dialect, v.AsString());
    case Value::Kind::kTime:
      return QuotedText(dialect, FormatRFC3339(v.AsTime()));
    case Value::Kind::kList:
    case Value::Kind::kMap:
      return QuotedText(dialect, WriteJson(driver::ValueToJson(v)));
  }
  return "NULL";
}

std::string Literal(std::string_view dialect, const OrderedJson& v) {
  if (IsNumberText(v)) return NumberLiteral(dialect, NumberText(v));
  switch (v.type()) {
    case nlohmann::detail::value_t::boolean:
      return v.get<bool>() ? "TRUE" : "FALSE";
    case nlohmann::detail::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::detail::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::detail::value_t::number_float:
      return FloatLiteral(dialect, v.get<double>());
    case nlohmann::detail::value_t::string:
      return QuotedText(dialect, v.get_ref<const std::string&>());
    case nlohmann::detail::value_t::array:
    case nlohmann::detail::value_t::object:
      if (auto bytes = driver::BytesFromJson(v)) return BytesLiteral(dialect, *bytes);
      return QuotedText(dialect, WriteJson(v));
    default:
      return "NULL";
  }
}

namespace {

// The parts of a type's parenthesised list ("MAP(K, V)", "STRUCT(a T, b U)") split at its
// top-level commas, each trimmed; empty when the type has no such list.
std::vector<std::string_view> TypeParts(std::string_view type) {
  std::vector<std::string_view> parts;
  const std::size_t open = type.find('(');
  if (open == std::string_view::npos || !type.ends_with(')')) return parts;
  int depth = 0;
  char quote = 0;
  std::size_t from = open + 1;
  for (std::size_t i = open + 1; i + 1 < type.size(); ++i) {
    const char c = type[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(TrimSpace(type.substr(from, i - from)));
      from = i + 1;
    }
  }
  parts.push_back(TrimSpace(type.substr(from, type.size() - 1 - from)));
  return parts;
}

// The value type V of a type written MAP(K, V).
std::string MapValueType(std::string_view type) {
  const auto parts = TypeParts(type);
  return parts.size() == 2 ? std::string(parts[1]) : "";
}

// The element type T of a list or array type written T[] or T[n]; "" for other types.
std::string ElementType(std::string_view type) {
  type = TrimSpace(type);
  if (!type.ends_with(']')) return "";
  const std::size_t open = type.rfind('[');
  return open == std::string_view::npos ? "" : std::string(TrimSpace(type.substr(0, open)));
}

// The fields of a type written STRUCT(a T, "b c" U), in their order: name and type.
std::vector<std::pair<std::string, std::string>> StructFields(std::string_view type) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (!Lower(type.substr(0, 7)).starts_with("struct(")) return fields;
  for (std::string_view part : TypeParts(type)) {
    std::string name;
    std::size_t at = 0;
    if (part.starts_with('"')) {
      for (at = 1; at < part.size(); ++at) {
        if (part[at] != '"') {
          name.push_back(part[at]);
        } else if (at + 1 < part.size() && part[at + 1] == '"') {
          name.push_back('"');
          ++at;
        } else {
          ++at;
          break;
        }
      }
    } else {
      at = std::min(part.find(' '), part.size());
      name = part.substr(0, at);
    }
    fields.emplace_back(std::move(name), std::string(TrimSpace(part.substr(at))));
  }
  return fields;
}

}  // namespace

tessary::Status AppendDuckDBNested(std::string& out, const Value& v, std::string_view type,
                                   const NestedElementWriter& element) {
  if (v.kind() == Value::Kind::kList) {
    const std::string element_type = ElementType(type);
    out += "[";
    bool first = true;
    for (const Value& item : v.AsList()) {
      out += first ? "" : ", ";
      first = false;
      TRY(element(out, item, element_type));
    }
    out += "]";
    return {};
  }
  const ValueMap& entries = v.AsMap();
  const bool map = Lower(type.substr(0, 4)) == "map(";
  // A struct's fields in their declared order; those the type does not name after them.
  std::vector<std::pair<std::string, std::string>> fields;
  if (!map) {
    for (auto& [name, field_type] : StructFields(type)) {
      if (entries.contains(name)) fields.emplace_back(std::move(name), std::move(field_type));
    }
  }
  const std::string value_type = map ? MapValueType(type) : "";
  if (const std::vector<std::string>* order = map ? v.KeyOrder() : nullptr) {
    // The engine compares a map's entries in their stored order.
    for (const auto& key : *order) fields.emplace_back(key, value_type);
  } else {
    for (const auto& [key, value] : entries) {
      if (map || std::none_of(fields.begin(), fields.end(),
                              [&](const auto& f) { return f.first == key; })) {
        fields.emplace_back(key, value_type);
      }
    }
  }
  out += map ? "MAP {" : "{";
  bool first = true;
  for (const auto& [key, field_type] : fields) {
    out += first ? "" : ", ";
    first = false;
    AppendQuotedText(out, "duckdb", key);
    out += ": ";
    TRY(element(out, entries.at(key), field_type));
  }
  out += "}";
  return {};
}

tessary::Result<std::string> DuckDBNestedLiteral(const Value& v, std::string_view type) {
  std::string out;
  NestedElementWriter element = [&](std::string& o, const Value& item, std::string item_type) {
    if (item.kind() == Value::Kind::kList || item.kind() == Value::Kind::kMap) {
      return AppendDuckDBNested(o, item, item_type, element);
    }
    if (item_type.empty() || item.IsNull()) {
      o += Literal("duckdb", item);
      return tessary::Status{};
    }
    // Each element carries its type: the engine reads a list's type from its elements, and
    // 'NaN' beside 1.5 would be read as a DECIMAL. Number text goes as text, which the cast
    // reads exactly.
    o += "CAST(";
    if (item.kind() == Value::Kind::kNumberText) {
      AppendQuotedText(o, "duckdb", item.AsString());
    } else {
      o += Literal("duckdb", item);
    }
    o += " AS " + item_type + ")";
    return tessary::Status{};
  };
  TRY(AppendDuckDBNested(out, v, type, element));
  return out;
}

std::string Placeholder(std::string_view dialect, int n) {
  if (RulesOf(dialect).numbered_markers) return "$" + std::to_string(n);
  return "?";
}

namespace {

// Whether backslashes escape inside the quote opened by sql[i].
bool EscapesIn(const DialectRules& rules, std::string_view sql, std::size_t i) {
  switch (rules.quote_escapes) {
    case QuoteEscapes::kAlways:
      return true;
    case QuoteEscapes::kEString:
      // E'...': the letter E standing alone right before a single quote (not the end of a
      // longer word such as ELSE).
      return sql[i] == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
             (i == 1 || !IsWordChar(sql[i - 2]));
    case QuoteEscapes::kNever:
      return false;
  }
  return false;
}

// The length of the dollar-quote tag at sql[i] ("$$" or "$tag$"), or 0 when none starts there.
std::size_t DollarTagLength(std::string_view sql, std::size_t i) {
  std::size_t j = i + 1;
  if (j < sql.size() && sql[j] == '$') return 2;
  if (j >= sql.size() || !(IsLetter(sql[j]) || sql[j] == '_')) return 0;
  ++j;
  while (j < sql.size() && (IsLetter(sql[j]) || IsDigit(sql[j]) || sql[j] == '_')) ++j;
  if (j < sql.size() && sql[j] == '$') return j - i + 1;
  return 0;
}

// What opens at sql[i]: a quote, a comment or nothing to skip.
enum class Skipped { kNone, kQuote, kComment };

// Skips the quote or comment that opens at sql[i] and moves i past it. Returns what was skipped;
// kNone leaves i alone. Sets unterminated when it runs to the end of the text.
Skipped SkipQuoteOrComment(const DialectRules& rules, std::string_view sql, std::size_t& i,
                           bool& unterminated) {
  const char c = sql[i];
  switch (c) {
    case '-':
    case '#':
    case '/':
    case '$':
    case '\'':
    case '"':
    case '`':
    case '[':
      break;
    default:
      return Skipped::kNone;  // most characters open nothing
  }
  const std::size_t n = sql.size();
  const char next = i + 1 < n ? sql[i + 1] : '\0';
  if ((c == '-' && next == '-') || (c == '#' && rules.hash_comments)) {
    const std::size_t end = sql.find('\n', i);
    i = end == std::string_view::npos ? n : end + 1;
    return Skipped::kComment;
  }
  if (c == '/' && next == '*') {
    int depth = 1;
    i += 2;
    while (i < n && depth > 0) {
      if (sql[i] == '/' && i + 1 < n && sql[i + 1] == '*') {
        ++depth;
        i += 2;
      } else if (sql[i] == '*' && i + 1 < n && sql[i + 1] == '/') {
        --depth;
        i += 2;
      } else {
        ++i;
      }
    }
    unterminated = depth > 0;
    return Skipped::kComment;
  }
  if (rules.dollar_quotes && c == '$') {
    const std::size_t len = DollarTagLength(sql, i);
    if (len == 0) return Skipped::kNone;
    const std::size_t end = sql.find(sql.substr(i, len), i + len);
    unterminated = end == std::string_view::npos;
    i = unterminated ? n : end + len;
    return Skipped::kQuote;
  }
  char close = 0;
  if (c == '\'' || c == '"' || c == '`') {
    close = c;
  } else if (c == '[' && rules.bracket_quotes) {
    close = ']';
  } else {
    return Skipped::kNone;
  }
  const bool escapes = close != ']' && EscapesIn(rules, sql, i);
  ++i;
  for (;;) {
    if (i >= n) {
      unterminated = true;
      return Skipped::kQuote;
    }
    if (escapes && sql[i] == '\\') {
      i = std::min(i + 2, n);
    } else if (sql[i] == close) {
      if (i + 1 < n && sql[i + 1] == close) {
        i += 2;
      } else {
        ++i;
        return Skipped::kQuote;
      }
    } else {
      ++i;
    }
  }
}

}  // namespace

tessary::Result<std::vector<std::string>> SplitStatements(std::string_view sql,
                                                          std::string_view dialect) {
  const DialectRules& rules = RulesOf(dialect);
  const std::size_t n = sql.size();
  std::vector<std::string> out;

  std::size_t start = 0;  // start of the current statement
  bool content = false;   // it has a character that is not white space outside comments
  bool unterminated = false;
  int atomic_depth = 0;     // open BEGIN ATOMIC bodies and CASE expressions inside them
  bool prev_begin = false;  // the previous word of the statement is BEGIN

  auto finish = [&](std::size_t end) {
    if (content) out.emplace_back(TrimSpace(sql.substr(start, end - start)));
  };

  std::size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    switch (SkipQuoteOrComment(rules, sql, i, unterminated)) {
      case Skipped::kQuote:
        content = true;
        continue;
      case Skipped::kComment:
        continue;
      case Skipped::kNone:
        break;
    }
    if (rules.dollar_quotes && (IsLetter(c) || c == '_')) {
      std::size_t j = i + 1;
      while (j < n && IsWordChar(sql[j])) ++j;
      std::string_view word = sql.substr(i, j - i);
      if (prev_begin && EqualsFold(word, "ATOMIC")) {
        ++atomic_depth;
      } else if (atomic_depth > 0) {
        if (EqualsFold(word, "CASE")) {
          ++atomic_depth;
        } else if (EqualsFold(word, "END")) {
          --atomic_depth;
        }
      }
      prev_begin = EqualsFold(word, "BEGIN");
      content = true;
      i = j;
      continue;
    }
    if (c == ';' && atomic_depth == 0) {
      finish(i);
      start = i + 1;
      content = false;
      prev_begin = false;
      ++i;
      continue;
    }
    if (!IsSpace(c)) content = true;
    ++i;
  }

  if (unterminated || atomic_depth > 0) return Fail("unterminated SQL string or comment");
  finish(n);
  if (out.empty()) return Fail("enter a SQL statement");
  return out;
}

std::string DerivedTable(std::string_view dialect, std::string_view statement) {
  std::string out = "SELECT * FROM (";
  out += statement;
  const DialectRules& rules = RulesOf(dialect);
  if (rules.derived_order_needs_limit) {
    // A top-level ORDER BY with nothing after it that limits, locks or redirects the rows.
    bool ordered = false;
    bool after_order = false;
    bool unterminated = false;
    int depth = 0;
    std::size_t i = 0;
    while (i < statement.size()) {
      const char c = statement[i];
      if (SkipQuoteOrComment(rules, statement, i, unterminated) != Skipped::kNone) continue;
      if (c == '(' || c == ')') {
        depth += c == '(' ? 1 : -1;
        ++i;
        continue;
      }
      if (!IsWordChar(c)) {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < statement.size() && IsWordChar(statement[j])) ++j;
      const std::string_view word = statement.substr(i, j - i);
      i = j;
      if (depth != 0) continue;
      if (after_order && EqualsFold(word, "BY")) {
        ordered = true;
      } else if (EqualsFold(word, "UNION") || EqualsFold(word, "EXCEPT") ||
                 EqualsFold(word, "INTERSECT")) {
        ordered = false;
      } else if (ordered && (EqualsFold(word, "LIMIT") || EqualsFold(word, "FETCH") ||
                             EqualsFold(word, "OFFSET") || EqualsFold(word, "FOR") ||
                             EqualsFold(word, "LOCK") || EqualsFold(word, "INTO") ||
                             EqualsFold(word, "PROCEDURE"))) {
        ordered = false;
        break;
      }
      after_order = EqualsFold(word, "ORDER");
    }
    if (ordered) out += "\nLIMIT 18446744073709551615";
  }
  out += "\n) AS tessary_query";
  return out;
}

bool ChangesData(std::string_view dialect, std::string_view statement) {
  // Statements that write rows, structure, grants or the session: none reads as a derived table.
  static constexpr std::string_view kWriting[] = {
      "INSERT",   "UPDATE", "DELETE", "MERGE",  "UPSERT", "REPLACE", "CREATE", "DROP",   "ALTER",
      "TRUNCATE", "RENAME", "GRANT",  "REVOKE", "COPY",   "SET",     "CALL",   "ATTACH", "DETACH",
  };
  const DialectRules& rules = RulesOf(dialect);
  bool unterminated = false;
  std::size_t i = 0;
  while (i < statement.size()) {
    if (SkipQuoteOrComment(rules, statement, i, unterminated) == Skipped::kComment) continue;
    const char c = statement[i];
    if (IsSpace(c) || c == '(') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < statement.size() && IsWordChar(statement[j])) ++j;
    const std::string_view word = statement.substr(i, j - i);
    for (std::string_view writing : kWriting) {
      if (EqualsFold(word, writing)) return true;
    }
    return false;
  }
  return false;
}

namespace {

// Base types of ValidSQLType; a longer name is tried as well as its prefix ("double" and
// "double precision"), since the size and brackets that follow decide.
constexpr std::string_view kBaseTypes[] = {
    "smallint",
    "integer",
    "int",
    "int2",
    "int4",
    "int8",
    "bigint",
    "tinyint",
    "mediumint",
    "real",
    "float",
    "double precision",
    "double",
    "boolean",
    "bool",
    "text",
    "blob",
    "bytea",
    "date",
    "datetime",
    "timestamp with time zone",
    "timestamp without time zone",
    "timestamp",
    "timestamptz",
    "time",
    "uuid",
    "jsonb",
    "json",
    "varchar",
    "character varying",
    "char",
    "numeric",
    "decimal",
};

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsFold(s.substr(0, prefix.size()), prefix);
}

// White space allowed around the comma of a size.
bool IsSizeSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// One to five digits at s[i], advancing i.
bool SizeNumber(std::string_view s, std::size_t& i) {
  std::size_t begin = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i > begin && i - begin <= 5;
}

// "(p)" or "(p, s)" optionally, then any number of "[]", and nothing more.
bool ValidTypeSuffix(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '(') {
    ++i;
    if (!SizeNumber(s, i)) return false;
    std::size_t j = i;
    while (j < s.size() && IsSizeSpace(s[j])) ++j;
    if (j < s.size() && s[j] == ',') {
      ++j;
      while (j < s.size() && IsSizeSpace(s[j])) ++j;
      if (!SizeNumber(s, j)) return false;
      i = j;
    }
    if (i >= s.size() || s[i] != ')') return false;
    ++i;
  }
  while (i < s.size()) {
    if (s.substr(i, 2) != "[]") return false;
    i += 2;
  }
  return true;
}

}  // namespace

bool ValidSQLType(std::string_view type) {
  std::string_view t = TrimSpace(type);
  for (std::string_view base : kBaseTypes) {
    if (StartsWithFold(t, base) && ValidTypeSuffix(t.substr(base.size()))) return true;
  }
  return false;
}

std::size_t NumericLiteralPrefix(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  } else if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
    i += 2;
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && IsDigit(s[j])) {
      while (j < s.size() && IsDigit(s[j])) ++j;
      i = j;
    }
  }
  return i;
}

}  // namespace tessary::sqlbase
