/*
 * Turns bound values into ClickHouse SQL literals and scans statements lexically. Append renders a
 * Value as a literal, recursing into lists and maps. Bind walks the statement with SkipQuoted,
 * copying quoted text and comments untouched and replacing each bare ? with the next argument.
 * IsInsert and ValuesAsSelect use the same scanner: the first finds the leading keyword, the
 * second rewrites an INSERT ... VALUES list as SELECTs with casts to the given column types.
 * UseTarget and UseStatement parse and build USE statements, and QueryIdScope sets a per-thread
 * query id that it restores on exit.
 */
#include <cctype>
#include <cmath>
#include <optional>
#include <vector>

#include "internal/base/json.h"
#include "internal/platform/clickhouse/clickhouse.h"

namespace tessary::platform::clickhouse {

namespace {

// Each thread has its own id, so concurrent queries on different threads don't see each other's
// value.
thread_local std::string current_query_id;

// Quotes and backslashes always get a backslash. In bytes mode, control and non-ASCII bytes become
// hex escapes, e.g. 0xC3 becomes \xC3, while text mode passes UTF-8 bytes through unchanged.
void QuoteText(std::string_view s, bool bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('\'');
  for (unsigned char c : s) {
    if (c == '\'' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (bytes && (c < 0x20 || c >= 0x7f)) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('\'');
}

template <typename F>
std::string FloatLiteral(F v) {
  // NaN and infinities are spelled nan, inf and -inf, as ClickHouse spells them.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return FormatShortestG(v);
}

void Append(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "NULL";
      return;
    case Value::Kind::kBool:
      // Booleans are written as 1 and 0.
      out += v.AsBool() ? "1" : "0";
      return;
    case Value::Kind::kInt:
      out += std::to_string(v.AsInt());
      return;
    case Value::Kind::kUint:
      out += std::to_string(v.AsUint());
      return;
    case Value::Kind::kFloat32:
      out += FloatLiteral(v.AsFloat32());
      return;
    case Value::Kind::kFloat64:
      out += FloatLiteral(v.AsFloat64());
      return;
    case Value::Kind::kNumberText:
      // Number text is inserted unquoted and unchanged.
      out += v.AsString();
      return;
    case Value::Kind::kText:
    case Value::Kind::kRendered:
      QuoteText(v.AsString(), false, out);
      return;
    case Value::Kind::kBytes:
      QuoteText(v.AsString(), true, out);
      return;
    case Value::Kind::kTime:
      QuoteText(FormatRFC3339(v.AsTime()), false, out);
      return;
    // For example, a list of 1 and 'a' renders as [1, 'a'].
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.AsList()) {
        if (!first) out += ", ";
        first = false;
        Append(item, out);
      }
      out.push_back(']');
      return;
    }
    // Map keys are always quoted as text; a map of k to 2 renders as map('k', 2).
    case Value::Kind::kMap: {
      out += "map(";
      bool first = true;
      for (const auto& [key, item] : v.AsMap()) {
        if (!first) out += ", ";
        first = false;
        QuoteText(key, false, out);
        out += ", ";
        Append(item, out);
      }
      out.push_back(')');
      return;
    }
  }
}

}  // namespace

// Saves the id that was current and installs the new one; the destructor puts it back, so nested
// scopes unwind in reverse order.
QueryIdScope::QueryIdScope(std::string query_id) : previous_(std::move(current_query_id)) {
  current_query_id = std::move(query_id);
}
QueryIdScope::~QueryIdScope() { current_query_id = std::move(previous_); }

// The query id of the statements this thread sends now (client.cpp).
const std::string& CurrentQueryId() { return current_query_id; }

std::string Literal(const Value& v) {
  std::string out;
  Append(v, out);
  return out;
}

// The end of the quoted text, quoted name or comment that starts at i (i when none does): a
// doubled quote or a backslash escape stays inside a quote.
size_t SkipQuoted(std::string_view sql, size_t i) {
  // Requires i < sql.size().
  char c = sql[i];
  if (c == '\'' || c == '"' || c == '`') {
    size_t j = i + 1;
    while (j < sql.size()) {
      // A backslash skips the next character inside single or double quotes, but not inside
      // backticks; min below clamps a jump past the end.
      if (sql[j] == '\\' && c != '`') {
        j += 2;
      } else if (sql[j] == c) {
        // A doubled quote, as in 'it''s', stays inside the quoted text.
        if (j + 1 < sql.size() && sql[j + 1] == c) {
          j += 2;
        } else {
          break;
        }
      } else {
        ++j;
      }
    }
    // Returns one past the closing quote; an unterminated quote runs to the end of the text.
    return std::min(j + 1, sql.size());
  }
  if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
    size_t j = sql.find('\n', i);
    // The newline is not consumed, so a line comment at the end of the text ends there.
    return j == std::string_view::npos ? sql.size() : j;
  }
  if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
    size_t j = sql.find("*/", i + 2);
    return j == std::string_view::npos ? sql.size() : j + 2;
  }
  return i;
}

// Matches word case-insensitively only at identifier boundaries, so word must be given in upper
// case. "values (" matches VALUES, but "xvalues" and "VALUES_1" do not.
bool WordAt(std::string_view sql, size_t i, std::string_view word) {
  auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (i + word.size() > sql.size() || (i > 0 && ident(sql[i - 1]))) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
  }
  return i + word.size() == sql.size() || !ident(sql[i + word.size()]);
}

// Markers inside quotes and comments are left alone: "SELECT ?, '?'" with the single value 5 gives
// "SELECT 5, '?'".
Result<std::string> Bind(std::string_view sql, std::span<const Value> args) {
  std::string out;
  out.reserve(sql.size() + args.size() * 8);
  size_t next = 0;
  size_t i = 0;
  while (i < sql.size()) {
    if (size_t end = SkipQuoted(sql, i); end != i) {
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (sql[i] == '?') {
      // Fails at the first marker that has no value left.
      if (next >= args.size()) {
        return Fail(Errorf("clickhouse: the statement has more ? markers than the {} bound values",
                           args.size()));
      }
      Append(args[next++], out);
      ++i;
    } else {
      out.push_back(sql[i++]);
    }
  }
  // Values left unused are also an error, so the counts must match exactly.
  if (next != args.size()) {
    return Fail(
        Errorf("clickhouse: {} values bound to a statement with {} ? markers", args.size(), next));
  }
  return out;
}

// Skips leading whitespace and comments only; a statement that opens with a quote reaches WordAt
// and returns false. For example, "-- note\n insert into t" returns true.
bool IsInsert(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    if (size_t end = SkipQuoted(sql, i);
        end != i && sql[i] != '\'' && sql[i] != '"' && sql[i] != '`') {
      i = end;
    } else if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else {
      return WordAt(sql, i, "INSERT");
    }
  }
  return false;
}

// The values of one VALUES row, split at its top-level commas.
std::vector<std::string_view> RowValues(std::string_view row) {
  std::vector<std::string_view> out;
  // Tracks bracket depth, so "1, [2, 3], f(4, 5)" gives three untrimmed values, and commas inside
  // quotes never split a value.
  int depth = 0;
  size_t start = 0, i = 0;
  while (i < row.size()) {
    if (size_t end = SkipQuoted(row, i); end != i) {
      i = end;
      continue;
    }
    char c = row[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(row.substr(start, i - start));
      start = i + 1;
    }
    ++i;
  }
  out.push_back(row.substr(start));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Rewrites, for example, "INSERT INTO t VALUES (1, 'a'), (2, 'b')" with the types UInt8 and String
// into "INSERT INTO t SELECT CAST(1 AS UInt8), CAST('a' AS String) UNION ALL SELECT CAST(2 AS
// UInt8), CAST('b' AS String)". Returns nullopt when no rewrite applies.
std::optional<std::string> ValuesAsSelect(std::string_view sql,
                                          const std::vector<std::string>& types) {
  size_t i = 0, values = std::string_view::npos;
  int depth = 0;
  while (i < sql.size()) {
    if (size_t end = SkipQuoted(sql, i); end != i) {
      i = end;
      continue;
    }
    if (sql[i] == '(') ++depth;
    if (sql[i] == ')') --depth;
    if (depth == 0 && WordAt(sql, i, "VALUES")) {
      values = i;
      break;
    }
    // A top-level FORMAT or SELECT before any VALUES means the statement is not rewritten.
    if (depth == 0 && (WordAt(sql, i, "FORMAT") || WordAt(sql, i, "SELECT"))) return std::nullopt;
    ++i;
  }
  if (values == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> rows;
  // Steps past the six letters of VALUES.
  i = values + 6;
  for (;;) {
    while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == ',')) {
      ++i;
    }
    if (i >= sql.size()) break;
    // Anything after the rows other than commas and spaces, such as a semicolon, cancels the
    // rewrite.
    if (sql[i] != '(') return std::nullopt;
    size_t start = ++i;
    depth = 1;
    while (i < sql.size() && depth > 0) {
      if (size_t end = SkipQuoted(sql, i); end != i) {
        i = end;
        continue;
      }
      if (sql[i] == '(') ++depth;
      if (sql[i] == ')') --depth;
      ++i;
    }
    if (depth != 0) return std::nullopt;
    rows.push_back(sql.substr(start, i - 1 - start));
  }
  if (rows.empty()) return std::nullopt;
  std::string out(sql.substr(0, values));
  for (size_t r = 0; r < rows.size(); ++r) {
    out += r ? " UNION ALL SELECT " : "SELECT ";
    auto items = RowValues(rows[r]);
    // A row whose value count differs from the number of types is copied as it stands, without
    // casts.
    if (items.size() != types.size()) {
      out += rows[r];
      continue;
    }
    for (size_t k = 0; k < items.size(); ++k) {
      out += k ? ", " : "";
      const std::string value(TrimSpace(items[k]));
      const std::string& type = types[k];
      // For DateTime('UTC'), 15 characters long, substr(9, 5) gives 'UTC', so the value becomes
      // toDateTime(value, 'UTC').
      if (type.starts_with("DateTime('")) {
        // A cast of text to a zoned DateTime reads it in the server's zone on older servers.
        out += "toDateTime(" + value + ", " + type.substr(9, type.size() - 10) + ")";
      } else {
        out += "CAST(" + value + " AS " + type + ")";
      }
    }
  }
  return out;
}

}  // namespace tessary::platform::clickhouse

namespace tessary::platform::clickhouse {

// Accepts only the exact prefix "USE " with one space. A backticked name may hold backslash
// escapes, so "USE `a\`b`" gives a`b, and nothing may follow the closing backtick. A bare name
// must be letters, digits and underscores only.
std::optional<std::string> UseTarget(std::string_view sql) {
  if (!sql.starts_with("USE ")) return std::nullopt;
  std::string_view rest = sql.substr(4);
  std::string name;
  if (rest.starts_with('`')) {
    size_t i = 1;
    for (; i < rest.size() && rest[i] != '`'; ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      name.push_back(rest[i]);
    }
    if (i + 1 != rest.size()) return std::nullopt;
    return name;
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
  }
  return std::string(rest);
}

// Escapes backticks and backslashes so that UseTarget reads the name back: the name a`b becomes
// USE `a\`b`.
std::string UseStatement(std::string_view database) {
  std::string out = "USE `";
  for (char c : database) {
    if (c == '`' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "`";
}

}  // namespace tessary::platform::clickhouse
