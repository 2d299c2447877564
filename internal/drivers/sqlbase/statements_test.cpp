/*
 * Checks the statement text the SQL session builds against exact expected strings for each
 * dialect. Every test runs a table of cases through one function and compares its output whole:
 * DerivedTable's wrapper, ChangesData's reading of the first word, FilterSQL's WHERE clause and
 * bound values, BuildChange's statement, bound arguments and literal preview, and ArgValue's bound
 * forms. Col and Row build the column lists and staged changes that the cases share. ArgTexts
 * turns bound values into strings so that a whole argument list can be compared at once.
 */
#include "internal/drivers/sqlbase/statements.h"

#include <gtest/gtest.h>

#include "internal/drivers/sqlbase/session.h"

namespace tessary::sqlbase {
namespace {

using driver::Change;
using driver::Column;
using driver::Filter;

// Builds a column that defaults to type "text", no key and a null default. A default is given as
// JSON, so Col("n", "UInt8", false, "7") carries the text 7, which a ClickHouse insert later
// writes as the literal 7.
Column Col(std::string name, std::string type = "text", bool primary = false,
           OrderedJson def = nullptr) {
  Column c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.primary = primary;
  c.default_value = std::move(def);
  return c;
}

// Each bound value is read back as its text, so a filter on id >= 3 compares its argument list as
// {"3"}.
std::vector<std::string> ArgTexts(const ValueList& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(a.AsString());
  return out;
}

// Every statement must come back wrapped as "SELECT * FROM (" statement "\n) AS tessary_query".
// Only the mysql statements whose own trailing ORDER BY has no LIMIT, FOR UPDATE or FETCH after it
// also get kLimit. An ORDER BY inside parentheses, inside OVER, inside quotes, after "#" or before
// a UNION does not count.
TEST(DerivedTable, KeepsTheStatementsOrderWhereTheEngineWouldDropIt) {
  // This is the largest unsigned 64-bit value. The leading line feed keeps it out of a trailing
  // "-- last" comment in the statement, which would otherwise hide it.
  constexpr std::string_view kLimit = "\nLIMIT 18446744073709551615";
  struct Case {
    std::string_view dialect, statement;
    bool limited;
  };
  const Case cases[] = {
      {"mysql", "SELECT * FROM t ORDER BY v", true},
      {"mysql", "select * from t order /* by what */ by v desc, w -- last", true},
      {"mysql", "SELECT a FROM x UNION SELECT a FROM y ORDER BY a", true},
      {"mysql", "SELECT * FROM t ORDER BY v LIMIT 5", false},
      {"mysql", "SELECT * FROM t ORDER BY v FOR UPDATE", false},
      {"mysql", "SELECT * FROM t ORDER BY v OFFSET 2 ROWS FETCH FIRST 3 ROWS ONLY", false},
      // Orders that are not the statement's own.
      {"mysql", "SELECT * FROM (SELECT * FROM t ORDER BY v) AS s", false},
      {"mysql", "SELECT rank() OVER (ORDER BY v) FROM t", false},
      {"mysql", "SELECT 'ORDER BY v', `order`, order_by FROM t", false},
      {"mysql", "SELECT * FROM t # ORDER BY v", false},
      {"mysql", "SELECT * FROM t ORDER BY v UNION SELECT * FROM u", false},
      {"postgres", "SELECT * FROM t ORDER BY v", false},
      {"sqlite", "SELECT * FROM t ORDER BY v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dialect) + ": " + std::string(c.statement));
    // The closing ") AS tessary_query" always follows a line feed, so the ORDER BY case that ends
    // in "-- last" still closes the derived table.
    const std::string want = "SELECT * FROM (" + std::string(c.statement) +
                             (c.limited ? std::string(kLimit) : "") + "\n) AS tessary_query";
    EXPECT_EQ(DerivedTable(c.dialect, c.statement), want);
  }
}

// ChangesData must match the first real word as a whole word. "updated_rows" reads, and an UPDATE
// that sits inside a quote or a comment is skipped. WITH, VALUES, FROM and a parenthesised SELECT
// all count as reads.
TEST(ChangesData, ReadsTheFirstWordPastCommentsAndParentheses) {
  struct Case {
    std::string_view dialect, statement;
    bool changes;
  };
  const Case cases[] = {
      {"postgres", "UPDATE customers SET plan = 'Pro' WHERE id = 1", true},
      {"postgres", "-- fix the plan\n/* one row */ update t set a = 1", true},
      {"mysql", "# note\nINSERT INTO t VALUES (1)", true},
      {"sqlite", "REPLACE INTO t VALUES (1)", true},
      {"duckdb", "CREATE TABLE t (a INT)", true},
      {"clickhouse", "SET max_threads = 1", true},
      {"postgres", "SELECT * FROM t WHERE note = 'UPDATE'", false},
      {"postgres", "(SELECT 1) UNION (SELECT 2)", false},
      {"postgres", "WITH u AS (SELECT 1) SELECT * FROM u", false},
      {"postgres", "VALUES (1), (2)", false},
      {"duckdb", "FROM t", false},
      {"postgres", "updated_rows", false},
      {"mysql", "-- UPDATE t SET a = 1\nSELECT 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dialect) + ": " + std::string(c.statement));
    EXPECT_EQ(ChangesData(c.dialect, c.statement), c.changes);
  }
}

// sqlite binds "?" and postgres binds "$n". Numbers count only the filters that bind a value: in
// the four-filter postgres case, "is null" takes none, so the markers are $1, $2 and $3.
// "contains" puts "%" around the value and "starts with" appends one, after the LIKE characters
// are escaped. For example, "%_!" becomes "%!%!_!!%".
TEST(FilterSQL, Conditions) {
  const std::vector<Column> cols = {Col("id", "integer", true), Col("name"), Col("note")};
  struct Case {
    const char* dialect;
    std::vector<Filter> filters;
    std::string sql;
    std::vector<std::string> args;
  } cases[] = {
      {"sqlite", {}, "", {}},
      {"sqlite", {{"id", ">=", "3"}}, " WHERE \"id\" >= ?", {"3"}},
      // Markers count bound values only: "is null" takes none.
      {"postgres",
       {{"id", "=", "1"}, {"note", "is null", "x"}, {"name", "!=", "b"}, {"id", "<", "9"}},
       " WHERE \"id\" = $1 AND \"note\" IS NULL AND \"name\" != $2 AND \"id\" < $3",
       {"1", "b", "9"}},
      {"postgres", {{"note", "is not null", ""}}, " WHERE \"note\" IS NOT NULL", {}},
      // LIKE's own characters and the escape character are escaped with "!".
      {"sqlite",
       {{"name", "contains", "%_!"}},
       " WHERE CAST(\"name\" AS TEXT) LIKE ? ESCAPE '!'",
       {"%!%!_!!%"}},
      {"mysql",
       {{"name", "starts with", "a_b"}},
       " WHERE CAST(`name` AS CHAR) LIKE ? ESCAPE '!'",
       {"a!_b%"}},
      {"postgres",
       {{"note", "is null", ""}, {"name", "starts with", "x"}},
       " WHERE \"note\" IS NULL AND CAST(\"name\" AS TEXT) LIKE $1 ESCAPE '!'",
       {"x%"}},
      // ClickHouse: backslash escapes (no ESCAPE clause), comparisons at the column's type.
      {"clickhouse",
       {{"name", "contains", "%_\\!"}, {"id", "<=", "3"}},
       " WHERE CAST(`name` AS Nullable(String)) LIKE ? AND `id` <= CAST(? AS integer)",
       {"%\\%\\_\\\\!%", "3"}},
  };
  // ASSERT_TRUE stops the test at the first failing case, and shows the error message rather than
  // going on to read an empty result.
  for (const auto& c : cases) {
    auto got = FilterSQL(c.dialect, c.filters, cols);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->sql, c.sql) << c.dialect;
    EXPECT_EQ(ArgTexts(got->args), c.args) << c.sql;
  }
}

// The column "name" is refused against a column "Name", so columns match by case. Operators must
// be written in lower case, exactly as listed. Filters are checked in order, so the message comes
// from the first filter that fails.
TEST(FilterSQL, Refusals) {
  const std::vector<Column> cols = {Col("id"), Col("Name")};
  struct Case {
    std::vector<Filter> filters;
    const char* want;
  } cases[] = {
      {{{"name", "=", "x"}}, "unknown filter column"},  // names match exactly
      {{{"id", "<>", "1"}}, "unsupported filter operator"},
      {{{"id", "IS NULL", ""}}, "unsupported filter operator"},
      {{{"id", "like", "a"}}, "unsupported filter operator"},
      // The first failing filter decides.
      {{{"id", "like", "a"}, {"nope", "=", "1"}}, "unsupported filter operator"},
      {{{"nope", "=", "1"}, {"id", "like", "a"}}, "unknown filter column"},
  };
  for (const auto& c : cases) {
    auto got = FilterSQL("sqlite", c.filters, cols);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Every change uses key "k", schema "s" and table "t". The statements test checks that the key
// comes back unchanged on the result.
Change Row(std::string kind, OrderedJson original, OrderedJson values) {
  Change c;
  c.key = "k";
  c.kind = std::move(kind);
  c.schema = "s";
  c.table = "t";
  c.original = std::move(original);
  c.values = std::move(values);
  return c;
}

// Each case gives the statement with markers, its bound arguments as JSON, and a preview with
// literals in place of the markers plus ";". The inserted and SET columns come out in name order
// rather than the order given. In the postgres date case, d, t, ts, o are written as d, o, t, ts.
// A "$tessaryValue" of "now" becomes CURRENT_DATE or CURRENT_TIME on date and time columns. On a
// text column it binds as the JSON object itself.
TEST(BuildChange, Statements) {
  // keyed has a primary key, so its delete matches on "id" alone. plain has no key, so its delete
  // matches on every column, for example "a" = ? AND "b" = ?.
  const std::vector<Column> keyed = {Col("id", "integer", true), Col("name"), Col("note")};
  const std::vector<Column> plain = {Col("a"), Col("b")};
  // This complete original row is what an update needs. The quote in O'Neil is doubled in the
  // previews, as 'O''Neil' for sqlite and E'O''Neil' for postgres. The null note becomes IS NULL
  // and binds nothing, so the postgres update uses four markers: two in SET and two in WHERE.
  const OrderedJson full = {{"id", MakeNumberText("7")}, {"name", "O'Neil"}, {"note", nullptr}};
  struct Case {
    const char* dialect;
    std::vector<Column> columns;
    Change change;
    std::string sql;
    // Number text prints unquoted, for example MakeNumberText("7") binds as 7. Bytes stay as their
    // {"$tessaryBytes": hex} object. The sqlite REAL and double precision infinities bind as the
    // overflowing ±9e999, while INTEGER and text columns keep the string "Infinity".
    std::string args;  // the bound values as JSON
    // The mysql datetime cases show that the zone is dropped without shifting the clock time. The
    // fraction is cut to six digits and its trailing zeros are removed, so ".500Z" becomes ".5". A
    // sqlite DATETIME original binds twice, once for the julianday comparison and once for the
    // plain text comparison.
    std::string preview;
  } cases[] = {
      {"sqlite", keyed, Row("insert", {}, {{"name", "x"}, {"id", MakeNumberText("1")}}),
       "INSERT INTO \"s\".\"t\" (\"id\", \"name\") VALUES (?, ?)", "[1,\"x\"]",
       "INSERT INTO \"s\".\"t\" (\"id\", \"name\") VALUES (1, 'x');"},
      {"sqlite", keyed, Row("insert", {}, {}), "INSERT INTO \"s\".\"t\" DEFAULT VALUES", "[]",
       "INSERT INTO \"s\".\"t\" DEFAULT VALUES;"},
      {"mysql", keyed, Row("insert", {}, {}), "INSERT INTO `s`.`t` () VALUES ()", "[]",
       "INSERT INTO `s`.`t` () VALUES ();"},
      // ClickHouse reads no DEFAULT in VALUES on every version: the columns left out take their
      // defaults, and an empty row names its first column with the default it would take.
      {"clickhouse", plain, Row("insert", {}, {}),
       "INSERT INTO `s`.`t` (`a`) VALUES (assumeNotNull(CAST(NULL AS Nullable(text))))", "[]",
       "INSERT INTO `s`.`t` (`a`) VALUES (assumeNotNull(CAST(NULL AS Nullable(text))));"},
      {"clickhouse",
       {Col("n", "UInt8", false, "7"), Col("b")},
       Row("insert", {}, {}),
       "INSERT INTO `s`.`t` (`n`) VALUES (7)",
       "[]",
       "INSERT INTO `s`.`t` (`n`) VALUES (7);"},
      {"clickhouse",
       {Col("id", "UInt32"), Col("at", "DateTime", false, "now()")},
       Row("insert", {}, {{"at", {{"$tessaryValue", "default"}}}, {"id", MakeNumberText("3")}}),
       "INSERT INTO `s`.`t` (`id`) VALUES (?)",
       "[3]",
       "INSERT INTO `s`.`t` (`id`) VALUES (3);"},
      // Originals compare as the column's type; times arrive as RFC 3339 text with a zone.
      {"clickhouse",
       {Col("id", "UInt32"), Col("at", "DateTime"), Col("day", "Nullable(Date)"),
        Col("t64", "DateTime64(3, 'UTC')")},
       Row("delete",
           {{"id", MakeNumberText("3")},
            {"at", "2024-01-02T03:04:05+02:00"},
            {"day", "2024-01-02T00:00:00Z"},
            {"t64", "2024-01-02T03:04:05.5Z"}},
           {}),
       "DELETE FROM `s`.`t` WHERE `id` = CAST(? AS UInt32) AND `at` = parseDateTimeBestEffort(?) "
       "AND ifNull(`day` = toDate(parseDateTimeBestEffort(?), 'UTC'), 0) AND `t64` = "
       "parseDateTime64BestEffort(?)",
       "[3,\"2024-01-02T03:04:05+02:00\",\"2024-01-02T00:00:00Z\",\"2024-01-02T03:04:05.5Z\"]",
       "DELETE FROM `s`.`t` WHERE `id` = CAST(3 AS UInt32) AND `at` = "
       "parseDateTimeBestEffort('2024-01-02T03:04:05+02:00') AND ifNull(`day` = "
       "toDate(parseDateTimeBestEffort('2024-01-02T00:00:00Z'), 'UTC'), 0) AND `t64` = "
       "parseDateTime64BestEffort('2024-01-02T03:04:05.5Z');"},
      // Arrays and tuples go as the engine's own text, which the cast reads.
      {"clickhouse",
       {Col("tags", "Array(String)"), Col("pair", "Tuple(UInt8, Nullable(String))"),
        Col("grid", "Array(Array(UInt8))")},
       Row("delete",
           {{"tags", OrderedJson::array({"a", "it's"})},
            {"pair", OrderedJson::array({MakeNumberText("1"), nullptr})},
            {"grid", OrderedJson::array({OrderedJson::array({1, 2}), OrderedJson::array()})}},
           {}),
       "DELETE FROM `s`.`t` WHERE `tags` = CAST(? AS Array(String)) AND ifNull(`pair` = CAST(? AS "
       "Tuple(UInt8, Nullable(String))), 0) AND `grid` = CAST(? AS Array(Array(UInt8)))",
       R"x(["['a','it\\'s']","(1,NULL)","[[1,2],[]]"])x",
       R"x(DELETE FROM `s`.`t` WHERE `tags` = CAST('[''a'',''it\\''s'']' AS Array(String)) AND )x"
       R"x(ifNull(`pair` = CAST('(1,NULL)' AS Tuple(UInt8, Nullable(String))), 0) AND `grid` = )x"
       R"x(CAST('[[1,2],[]]' AS Array(Array(UInt8)));)x"},
      // Updates match on every column; a null original binds nothing; postgres markers run
      // across SET and WHERE.
      {"postgres", keyed, Row("update", full, {{"note", "n"}, {"name", "m"}}),
       "UPDATE \"s\".\"t\" SET \"name\" = $1, \"note\" = $2 WHERE \"id\" = $3 AND \"name\" = $4 "
       "AND \"note\" IS NULL",
       "[\"m\",\"n\",7,\"O'Neil\"]",
       "UPDATE \"s\".\"t\" SET \"name\" = E'm', \"note\" = E'n' WHERE \"id\" = 7 AND \"name\" = "
       "E'O''Neil' AND \"note\" IS NULL;"},
      {"sqlite", keyed, Row("delete", full, {}), "DELETE FROM \"s\".\"t\" WHERE \"id\" = ?", "[7]",
       "DELETE FROM \"s\".\"t\" WHERE \"id\" = 7;"},
      {"sqlite", plain, Row("delete", {{"a", 1}, {"b", "y"}}, {}),
       "DELETE FROM \"s\".\"t\" WHERE \"a\" = ? AND \"b\" = ?", "[1,\"y\"]",
       "DELETE FROM \"s\".\"t\" WHERE \"a\" = 1 AND \"b\" = 'y';"},
      {"postgres",
       {Col("id", "int", true), Col("doc", "JSON"), Col("bin", "jsonb")},
       Row("update", {{"id", 1}, {"doc", "{}"}, {"bin", "[]"}}, {{"id", 2}}),
       "UPDATE \"s\".\"t\" SET \"id\" = $1 WHERE \"id\" = $2 AND CAST(\"doc\" AS TEXT) = $3 AND "
       "\"bin\" = $4",
       "[2,1,\"{}\",\"[]\"]",
       "UPDATE \"s\".\"t\" SET \"id\" = 2 WHERE \"id\" = 1 AND CAST(\"doc\" AS TEXT) = E'{}' AND "
       "\"bin\" = E'[]';"},
      // A composite compares as the text it was read as; bytes are bound as bytes.
      {"postgres",
       {Col("id", "int", true), Col("pair", "USER-DEFINED"), Col("raw", "bytea")},
       Row("update", {{"id", 1}, {"pair", "(1,x)"}, {"raw", {{"$tessaryBytes", "00ff"}}}},
           {{"raw", {{"$tessaryBytes", "0a"}}}}),
       "UPDATE \"s\".\"t\" SET \"raw\" = $1 WHERE \"id\" = $2 AND CAST(\"pair\" AS TEXT) = $3 "
       "AND \"raw\" = $4",
       "[{\"$tessaryBytes\":\"0a\"},1,\"(1,x)\",{\"$tessaryBytes\":\"00ff\"}]",
       "UPDATE \"s\".\"t\" SET \"raw\" = decode('0a','hex') WHERE \"id\" = 1 AND "
       "CAST(\"pair\" AS TEXT) = E'(1,x)' AND \"raw\" = decode('00ff','hex');"},
      // SQLite reads no text as an infinity: a REAL column gets its overflowing literal.
      {"sqlite",
       {Col("f", "REAL"), Col("d", "double precision"), Col("n", "INTEGER"), Col("s", "text")},
       Row("update", {{"f", "Infinity"}, {"d", "-Inf"}, {"n", "Infinity"}, {"s", "Infinity"}},
           {{"f", "-Infinity"}}),
       "UPDATE \"s\".\"t\" SET \"f\" = ? WHERE \"f\" = ? AND \"d\" = ? AND \"n\" = ? AND "
       "\"s\" = ?",
       "[-9e999,9e999,-9e999,\"Infinity\",\"Infinity\"]",
       "UPDATE \"s\".\"t\" SET \"f\" = -9e999 WHERE \"f\" = 9e999 AND \"d\" = -9e999 AND "
       "\"n\" = 'Infinity' AND \"s\" = 'Infinity';"},
      {"sqlite",
       {Col("at", "DATETIME")},
       Row("delete", {{"at", "2024-01-02 03:04:05"}}, {}),
       "DELETE FROM \"s\".\"t\" WHERE (julianday(\"at\") = julianday(?) OR \"at\" = ?)",
       "[\"2024-01-02 03:04:05\",\"2024-01-02 03:04:05\"]",
       "DELETE FROM \"s\".\"t\" WHERE (julianday(\"at\") = julianday('2024-01-02 03:04:05') OR "
       "\"at\" = '2024-01-02 03:04:05');"},
      {"mysql",
       {Col("at", "datetime")},
       Row("delete", {{"at", "2024-01-02T03:04:05.123456789+02:00"}}, {}),
       "DELETE FROM `s`.`t` WHERE `at` = ?",
       "[\"2024-01-02 03:04:05.123456\"]",
       "DELETE FROM `s`.`t` WHERE `at` = '2024-01-02 03:04:05.123456';"},
      {"mysql",
       {Col("at", "datetime")},
       Row("delete", {{"at", "2024-01-02T03:04:05.500Z"}}, {}),
       "DELETE FROM `s`.`t` WHERE `at` = ?",
       "[\"2024-01-02 03:04:05.5\"]",
       "DELETE FROM `s`.`t` WHERE `at` = '2024-01-02 03:04:05.5';"},
      // Date expressions are written into the text; the sqlite default is the catalog's.
      {"postgres",
       {Col("d", "date"), Col("t", "time"), Col("ts", "timestamp with time zone"),
        Col("o", "text")},
       Row("insert", {},
           {{"d", {{"$tessaryValue", "now"}}},
            {"t", {{"$tessaryValue", "now"}}},
            {"ts", {{"$tessaryValue", "default"}}},
            {"o", {{"$tessaryValue", "now"}}}}),
       "INSERT INTO \"s\".\"t\" (\"d\", \"o\", \"t\", \"ts\") VALUES (CURRENT_DATE, $1, "
       "CURRENT_TIME, DEFAULT)",
       "[{\"$tessaryValue\":\"now\"}]",
       "INSERT INTO \"s\".\"t\" (\"d\", \"o\", \"t\", \"ts\") VALUES (CURRENT_DATE, "
       "E'{\"$tessaryValue\":\"now\"}', CURRENT_TIME, DEFAULT);"},
      {"sqlite",
       {Col("a", "timestamp", false, "CURRENT_TIMESTAMP"), Col("b", "date")},
       Row("insert", {},
           {{"a", {{"$tessaryValue", "default"}}}, {"b", {{"$tessaryValue", "default"}}}}),
       "INSERT INTO \"s\".\"t\" (\"a\", \"b\") VALUES (CURRENT_TIMESTAMP, NULL)",
       "[]",
       "INSERT INTO \"s\".\"t\" (\"a\", \"b\") VALUES (CURRENT_TIMESTAMP, NULL);"},
      {"clickhouse",
       {Col("ts", "DateTime64(3)")},
       Row("insert", {}, {{"ts", {{"$tessaryValue", "now"}}}}),
       "INSERT INTO `s`.`t` (`ts`) VALUES (now())",
       "[]",
       "INSERT INTO `s`.`t` (`ts`) VALUES (now());"},
  };
  // BuildChange is called without a preview flag, yet each result carries the sql, the args and
  // the preview together.
  for (const auto& c : cases) {
    auto st = BuildChange(c.dialect, c.columns, c.change);
    ASSERT_TRUE(st) << c.sql << ": " << st.error().Message();
    EXPECT_EQ(st->sql, c.sql);
    // The arguments are compared as one JSON array text, so their order matters: the SET values
    // come first, then the WHERE values.
    EXPECT_EQ(WriteJson(OrderedJson(st->args)), c.args) << c.sql;
    EXPECT_EQ(st->preview, c.preview);
    EXPECT_EQ(st->key, "k");
  }
}

// An empty column list reads as a missing table. An unknown column is named in quotes, with its
// quote and line feed escaped. An update needs every column in its original and at least one
// changed value. A date expression must be a single "$tessaryValue" key holding a known word. The
// kind "upsert" is refused.
TEST(BuildChange, Refusals) {
  const std::vector<Column> cols = {Col("id", "integer", true), Col("at", "timestamp")};
  // The at column is null here, so this row can be the complete original that an update requires.
  const OrderedJson full = {{"id", 1}, {"at", nullptr}};
  struct Case {
    std::vector<Column> columns;
    Change change;
    const char* want;
  } cases[] = {
      {{}, Row("insert", {}, {{"id", 1}}), "table not found"},
      {cols, Row("insert", {}, {{"i\"d\n", 1}}), "unknown column \"i\\\"d\\n\""},
      {cols, Row("delete", {{"id", 1}, {"zz", 2}}, {}), "unknown original column \"zz\""},
      {cols, Row("update", {{"id", 1}}, {{"id", 2}}),
       "complete original row is required to detect conflicts"},
      {cols, Row("update", full, {}), "update has no changed fields"},
      {cols, Row("insert", {}, {{"at", {{"$tessaryValue", "later"}}}}), "invalid date expression"},
      {cols, Row("insert", {}, {{"at", {{"$tessaryValue", "now"}, {"x", 1}}}}),
       "invalid date expression"},
      {cols, Row("upsert", full, {}), "unsupported change kind"},
  };
  // All refusals use sqlite; the messages carry no dialect text.
  for (const auto& c : cases) {
    auto st = BuildChange("sqlite", c.columns, c.change);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

// Number text keeps its exact digits, including the trailing zero of "12.50". An object keeps its
// key order, b before a. A string binds as plain text, and JSON null as an empty Value. A one-key
// "$tessaryBytes" object with upper-case hex binds as the decoded bytes.
TEST(ArgValue, BoundForms) {
  EXPECT_EQ(ArgValue(MakeNumberText("12.50")), Value::NumberText("12.50"));
  EXPECT_EQ(ArgValue(OrderedJson({{"b", 1}, {"a", 2}})), Value::Text("{\"b\":1,\"a\":2}"));
  EXPECT_EQ(ArgValue(OrderedJson::array({1, "x"})), Value::Text("[1,\"x\"]"));
  EXPECT_EQ(ArgValue(OrderedJson("x")), Value::Text("x"));
  EXPECT_EQ(ArgValue(OrderedJson(nullptr)), Value());
  // The page sends bytes back as it got them; a look-alike with more keys stays JSON text.
  EXPECT_EQ(ArgValue(OrderedJson({{"$tessaryBytes", "00FF"}})),
            Value::Bytes(std::string("\0\xff", 2)));
  // A single "$tessaryBytes" key holding "0" is not read as bytes and binds as its JSON text.
  EXPECT_EQ(ArgValue(OrderedJson({{"$tessaryBytes", "0"}})),
            Value::Text(R"({"$tessaryBytes":"0"})"));
}

}  // namespace
}  // namespace tessary::sqlbase
