// Text helpers every SQL statement builder uses. The dialect is the engine id ("clickhouse",
// "duckdb", "mysql", "postgres", "sqlite"); any other text gets the rules without specials.
// All are pure functions.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/value.h"

namespace tessary::sqlbase {

// The quoted identifier: backticks for "mysql" and "clickhouse", double quotes otherwise, the
// quote character doubled inside (and, for "clickhouse", backslashes doubled too).
std::string Quote(std::string_view dialect, std::string_view name);
// The quoted schema, ".", the quoted name; the quoted name alone when schema is empty.
std::string Qualified(std::string_view dialect, std::string_view schema, std::string_view name);
// The table as an SQL export's DROP and INSERT statements name it: qualified, or the quoted name
// alone where the engine's creation text leaves the schema out ("mysql"), so that the script
// replays into the database its client selects and never touches the source table there.
std::string ExportTarget(std::string_view dialect, std::string_view schema, std::string_view name);

// The value as an SQL literal: NULL, TRUE/FALSE, integers and number text unquoted, floats in
// their shortest form, everything else as quoted text ("postgres" E'...' and "mysql" and
// "clickhouse" with backslashes doubled). Lists, objects, times and bytes are quoted in their text
// form (JSON text, RFC 3339 text, the bytes themselves).
std::string Literal(std::string_view dialect, const Value& v);
// Number text as a literal: unquoted, or quoted where the engine would read so many digits as an
// inexact float (DuckDB past 38 digits), the column's type then reading the text exactly.
std::string NumberLiteral(std::string_view dialect, std::string_view text);
// Appends text as a quoted text literal of the dialect (the text form Literal gives text); text
// holding NUL or bytes that are not UTF-8, where the dialect has a form for it, as its bytes in
// hexadecimal read back as text (a script travels as UTF-8 text, which cannot carry them).
void AppendQuotedText(std::string& out, std::string_view dialect, std::string_view text);
// Appends bytes as the dialect's byte literal, in hexadecimal: X'…', decode('…','hex'),
// from_hex('…'), unhex('…').
void AppendBytesLiteral(std::string& out, std::string_view dialect, std::string_view bytes);
// The same for a JSON value (a staged change's values, numbers kept as number text).
std::string Literal(std::string_view dialect, const OrderedJson& v);

// Writes one element of a DuckDB nested literal: its value and its declared type ("" when the
// nested type does not say).
using NestedElementWriter =
    std::function<tessary::Status(std::string& out, const Value& v, std::string type)>;
// A DuckDB list ([a, b]), struct ({'k': v}) or map (MAP {'k': v}) literal of v (a list or a map)
// of the given type: struct fields in the type's declared order, then those it does not name;
// each element written by element.
tessary::Status AppendDuckDBNested(std::string& out, const Value& v, std::string_view type,
                                   const NestedElementWriter& element);
// The same with every element written as its own literal (Literal above), nested ones as
// nested literals.
tessary::Result<std::string> DuckDBNestedLiteral(const Value& v, std::string_view type);

// The bind marker of the n-th bound value (from 1): "$n" for "postgres", "?" otherwise.
std::string Placeholder(std::string_view dialect, int n);

// Splits a script into statements at the semicolons outside quotes, comments, dollar quotes and
// BEGIN ATOMIC bodies; each text trimmed, empty ones dropped. Fails with "unterminated SQL string
// or comment" or, when nothing is left, "enter a SQL statement".
tessary::Result<std::vector<std::string>> SplitStatements(std::string_view sql,
                                                          std::string_view dialect);

// True when the trimmed text is one of the column types that type changes accept: a known base
// type, an optional size "(p)" or "(p, s)" of up to five digits each, then any number of "[]".
bool ValidSQLType(std::string_view type);

// The length of the longest numeric literal at the start of text (sign, digits with an optional
// point and fraction or a point and digits, optional exponent); 0 when none starts there.
std::size_t NumericLiteralPrefix(std::string_view text);

}  // namespace tessary::sqlbase
