/*
 * Pins down the per-dialect SQL text helpers: identifier quoting and qualification, parameter
 * placeholders, literal rendering for text, numbers, bytes and JSON values, statement splitting
 * against a shared case file, the accepted column type forms, and the longest numeric prefix. Each
 * test is table-driven, running every case through one helper and tagging a failure with its
 * input, so one wrong dialect rule points at the case it broke. The text-literal test feeds each
 * case both as a Value and as a JSON string, so those two rendering paths must stay in step.
 */
#include "internal/drivers/sqlbase/sqltext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace tessary::sqlbase {
namespace {

using Strings = std::vector<std::string>;

// Backtick dialects double an embedded backtick and double-quote dialects double an embedded
// double quote. Only clickhouse also doubles backslashes, because its quoted names treat a
// backslash as an escape. An empty name still yields a pair of quotes.
TEST(Quote, PerDialect) {
  struct Case {
    const char* dialect;
    std::string name;
    const char* want;
  } cases[] = {
      {"mysql", "or`ders", "`or``ders`"},
      {"postgres", "or`ders", "\"or`ders\""},
      {"postgres", "say \"hi\"", "\"say \"\"hi\"\"\""},
      {"sqlite", "a\\b", "\"a\\b\""},
      {"duckdb", "Mixed Case", "\"Mixed Case\""},
      {"mysql", "a\\b", "`a\\b`"},
      {"clickhouse", "or`ders", "`or``ders`"},
      // A trailing backslash would escape the closing backtick.
      {"clickhouse", "x\\", "`x\\\\`"},
      {"clickhouse", "a\\`b", "`a\\\\``b`"},
      {"oracle", "t\"", "\"t\"\"\""},
      {"postgres", "", "\"\""},
      {"mysql", "", "``"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.dialect, c.name), c.want) << c.dialect << " " << c.name;
  }
}

// An empty schema drops both the prefix and its dot rather than emitting an empty quoted name.
// Each part is quoted by the same per-dialect rules as Quote, as the clickhouse backslash case
// shows.
TEST(Qualified, SchemaIsOptional) {
  EXPECT_EQ(Qualified("postgres", "public", "t"), "\"public\".\"t\"");
  EXPECT_EQ(Qualified("postgres", "", "t"), "\"t\"");
  EXPECT_EQ(Qualified("mysql", "shop", "or`ders"), "`shop`.`or``ders`");
  EXPECT_EQ(Qualified("clickhouse", "d\\", "t"), "`d\\\\`.`t`");
}

// Only postgres numbers its placeholders, writing the index in full, so 12 gives $12. Every other
// dialect, an empty name included, uses a positional ? and ignores the index.
TEST(Placeholder, PerDialect) {
  EXPECT_EQ(Placeholder("postgres", 1), "$1");
  EXPECT_EQ(Placeholder("postgres", 12), "$12");
  for (const char* d : {"mysql", "sqlite", "duckdb", "clickhouse", ""}) {
    EXPECT_EQ(Placeholder(d, 3), "?") << d;
  }
}

// Single quotes are doubled in every dialect. Backslashes are doubled only where the engine reads
// them as escapes: postgres, with its E prefix, plus mysql and clickhouse. Sqlite, duckdb and
// unknown dialects keep backslashes as they are.
TEST(Literal, TextIsQuotedPerDialect) {
  const std::string tricky = "it's a \\ path";
  struct Case {
    const char* dialect;
    std::string text;
    const char* want;
  } cases[] = {
      {"postgres", tricky, "E'it''s a \\\\ path'"},
      {"mysql", tricky, "'it''s a \\\\ path'"},
      {"clickhouse", tricky, "'it''s a \\\\ path'"},
      {"sqlite", tricky, "'it''s a \\ path'"},
      {"duckdb", tricky, "'it''s a \\ path'"},
      {"unknown", tricky, "'it''s a \\ path'"},
      // A value ending in a backslash must not escape its own closing quote.
      {"clickhouse", "x\\", "'x\\\\'"},
      {"clickhouse", "\\'; DROP TABLE t; --", "'\\\\''; DROP TABLE t; --'"},
      {"mysql", "x\\", "'x\\\\'"},
      {"postgres", "", "E''"},
      {"sqlite", "", "''"},
      // NUL in a form each engine's own client reads back.
      {"mysql", std::string("a\0'b", 4), "'a\\0''b'"},
      {"clickhouse", std::string("\0", 1), "'\\0'"},
      {"sqlite", std::string("a\0b", 3), "CAST(X'610062' AS TEXT)"},
      // Text that is not UTF-8 likewise, where the engine stores such text.
      {"sqlite",
       "\xff"
       "A\xc3",
       "CAST(X'ff41c3' AS TEXT)"},
      {"duckdb", std::string("a\0b", 3), "decode(from_hex('610062'))"},
      // A carriage return, which clients reading a script line by line drop before a line feed.
      {"mysql", "a\r\nb\r", "'a\\r\nb\\r'"},
      {"clickhouse", "\r\n", "'\\r\n'"},
      {"sqlite", "a\r\nb", "CAST(X'610d0a62' AS TEXT)"},
      {"sqlite", "a\nb", "'a\nb'"},
      {"postgres", "a\r\nb", "E'a\\r\nb'"},
  };
  // Both input types run through each case, so Value::Text and a JSON string holding the same text
  // must render identically.
  for (const auto& c : cases) {
    EXPECT_EQ(Literal(c.dialect, Value::Text(c.text)), c.want) << c.dialect << " " << c.text;
    EXPECT_EQ(Literal(c.dialect, OrderedJson(c.text)), c.want) << c.dialect << " " << c.text;
  }
}

// Float64 switches to exponent form from 1e6 upward and below 1e-4, so 123456 and 0.0001 stay
// plain while 1234567 and 0.00001 do not. Otherwise it prints just enough digits to read back the
// same value, for example 0.30000000000000004. Infinities become the out-of-range number 9e999 and
// NaN a quoted string. Times become quoted RFC 3339 text that keeps the offset and fractional
// seconds. Lists become quoted JSON with their inner quotes doubled.
TEST(Literal, NumbersAndScalars) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value::Null(), "NULL"},
      {Value::Bool(true), "TRUE"},
      {Value::Bool(false), "FALSE"},
      {Value::Int(-42), "-42"},
      {Value::Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::Uint(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value::NumberText("12345678901234567890"), "12345678901234567890"},
      {Value::NumberText("1.50"), "1.50"},
      {Value::Float64(1e6), "1e+06"},
      {Value::Float64(0.00001), "1e-05"},
      {Value::Float64(123456), "123456"},
      {Value::Float64(0.0001), "0.0001"},
      {Value::Float64(0.1), "0.1"},
      {Value::Float64(1234567), "1.234567e+06"},
      {Value::Float64(123456.7), "123456.7"},
      {Value::Float64(-2.5e-7), "-2.5e-07"},
      {Value::Float64(1.5e300), "1.5e+300"},
      {Value::Float64(1e100), "1e+100"},
      {Value::Float64(0.30000000000000004), "0.30000000000000004"},
      {Value::Float64(0), "0"},
      {Value::Float32(0.1f), "0.1"},
      {Value::Float32(3.4028235e38f), "3.4028235e+38"},
      {Value::Time(ParseRFC3339("2026-08-24T12:30:00.25+02:00").value()),
       "'2026-08-24T12:30:00.25+02:00'"},
      {Value::Bytes(std::string("\0\xff'", 3)), "X'00ff27'"},
      {Value::Float64(std::numeric_limits<double>::infinity()), "9e999"},
      {Value::Float64(-std::numeric_limits<double>::infinity()), "-9e999"},
      {Value::Float64(std::nan("")), "'NaN'"},
      {Value::List({Value::Int(1), Value::Text("o'k")}), "'[1,\"o''k\"]'"},
  };
  // Every case is rendered for sqlite; other dialects differ for infinities, -0 and bytes, as the
  // next test shows.
  for (const auto& c : cases) EXPECT_EQ(Literal("sqlite", c.v), c.want) << c.want;
}

// With keep_number_text, JSON numbers keep their source spelling, so 0.10 keeps its trailing zero
// and a 20-digit integer beyond int64 survives. Objects keep their key order (b before a) and are
// rendered as escaped text.
TEST(Literal, JsonValuesKeepNumberText) {
  auto j = ParseJson(R"([null,true,false,12345678901234567890,-7,0.10,"x",{"b":1,"a":"q'"}])",
                     {.keep_number_text = true});
  ASSERT_TRUE(j);
  Strings got;
  for (const auto& v : *j) got.push_back(Literal("postgres", v));
  EXPECT_EQ(got, (Strings{"NULL", "TRUE", "FALSE", "12345678901234567890", "-7", "0.10", "E'x'",
                          R"(E'{"b":1,"a":"q''"}')"}));
  // Bytes and non-finite floats in each dialect's own form.
  const OrderedJson bytes = {{"$tessaryBytes", "00ff"}};
  const Value inf = Value::Float64(std::numeric_limits<double>::infinity());
  // Postgres decodes a hex string, duckdb and clickhouse call a hex function, and mysql uses an
  // X'' literal. Infinity is a quoted string in every dialect, with postgres adding its E prefix.
  for (auto [dialect, want_bytes, want_inf] :
       {std::tuple{"postgres", "decode('00ff','hex')", "E'Infinity'"},
        {"duckdb", "from_hex('00ff')", "'Infinity'"},
        {"clickhouse", "unhex('00ff')", "'Infinity'"},
        {"mysql", "X'00ff'", "'Infinity'"}}) {
    EXPECT_EQ(Literal(dialect, bytes), want_bytes) << dialect;
    EXPECT_EQ(Literal(dialect, inf), want_inf) << dialect;
  }
  // -0 where the engine reads the number -0 as the integer 0.
  for (auto [dialect, want] :
       {std::pair{"postgres", "E'-0'"}, {"duckdb", "'-0'"}, {"mysql", "-0"}}) {
    // Postgres and duckdb quote -0 so its sign survives, while mysql writes it bare. Float32
    // follows Float64, and positive zero stays a plain 0 everywhere.
    EXPECT_EQ(Literal(dialect, Value::Float64(-0.0)), want) << dialect;
    EXPECT_EQ(Literal(dialect, Value::Float32(-0.0f)), want) << dialect;
    EXPECT_EQ(Literal(dialect, Value::Float64(0.0)), "0") << dialect;
  }
  // Without number text, numbers keep their binary kind.
  EXPECT_EQ(Literal("mysql", OrderedJson(1e6)), "1e+06");
  EXPECT_EQ(Literal("mysql", OrderedJson(uint64_t{18446744073709551615u})), "18446744073709551615");
}

// The script splitting cases are shared with the page's statement scanner, which must find the
// same statements.
TEST(SplitStatements, SharedCases) {
  // TESSARY_SPLIT_CASES names the case file: a JSON array of objects with sql, dialect, and either
  // statements or an error message.
  auto text = ReadFile(TESSARY_SPLIT_CASES);
  ASSERT_TRUE(text) << text.error().Message();
  auto cases = ParseJson(*text);
  ASSERT_TRUE(cases && cases->is_array());
  // An empty array would let the loop pass without checking anything, so at least one case is
  // required.
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    const auto sql = c.at("sql").get<std::string>();
    const auto dialect = c.at("dialect").get<std::string>();
    SCOPED_TRACE(dialect + ": " + sql);
    auto got = SplitStatements(sql, dialect);
    if (c.contains("error")) {
      // When a split that should fail succeeds, it is compared as the text "no error", so the
      // mismatch shows in the failure message.
      EXPECT_EQ(got ? "no error" : got.error().Message(), c.at("error").get<std::string>());
    } else if (got) {
      EXPECT_EQ(*got, c.at("statements").get<Strings>());
    } else {
      ADD_FAILURE() << got.error().Message();
    }
  }
}

// Whitespace is accepted only around the whole type and beside the comma inside parentheses, as
// tab, newline or carriage return but not vertical tab. A space before ( or [, after (, or before
// ) is refused, as is a doubled space inside a multiword name. Parameters take at most five digits
// (12345 passes, 123456 fails) and at most two values, and array suffixes may only follow the
// parameters.
TEST(ValidSQLType, AcceptsOnlyTheListedForms) {
  const char* valid[] = {
      "varchar(255)",
      "NUMERIC(10, 2)",
      "int4[][]",
      "Timestamp With Time Zone",
      "  text  ",
      "\ttext\n",
      "double precision",
      "DOUBLE",
      "jsonb[]",
      "json",
      "numeric(10,\t2)",
      "numeric(10 ,2)",
      "numeric(10\n,\r2)",
      "varchar(255)[]",
      "character varying(20)",
      "timestamp without time zone[]",
      "timestamptz(3)",
      "INTEGER",
      "int8",
      "bool",
      "bytea",
      "uuid",
      "decimal(12345)",
      "char(1)",
      "time",
      "datetime",
      "tinyint(1)",
      "mediumint",
      "real",
      "float",
      "blob",
      "smallint",
  };
  const char* invalid[] = {
      "varchar (255)",
      "time with time zone",
      "decimal(123456)",
      "int4 []",
      "",
      "   ",
      "double  precision",
      "numeric(10\v,2)",
      "numeric( 10,2)",
      "numeric(10, 2 )",
      "varchar()",
      "int; DROP TABLE x",
      "interval",
      "int4[",
      "int4[ ]",
      "numeric(1,2,3)",
      "numeric(123456,2)",
      "numeric(1,123456)",
      "text[](1)",
      "varchar(255",
      "integers",
      "character  varying",
      "timestamp with time zone(3)x",
      "int4[]x",
      "serial",
      "json b",
  };
  for (const char* t : valid) EXPECT_TRUE(ValidSQLType(t)) << t;
  for (const char* t : invalid) EXPECT_FALSE(ValidSQLType(t)) << t;
}

// The result is the length of the longest prefix that forms a complete number. A lone sign or
// point gives 0, and an exponent counts only with digits after it, so 1e+ stops at 1 and -1.5e+10x
// gives 8.
TEST(NumericLiteral, LongestPrefix) {
  struct Case {
    const char* text;
    std::size_t want;
  } cases[] = {
      {"123abc", 3}, {"-1.5e+10x", 8}, {"+.5", 3}, {"1.", 2},       {".", 0},    {"-", 0},
      {"1e", 1},     {"1e+", 1},       {".e5", 0}, {"12.34.56", 5}, {"abc", 0},  {"1E5", 3},
      {".5e-3;", 5}, {"", 0},          {"007", 3}, {"- 1", 0},      {"1.e3", 4}, {"+-1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(NumericLiteralPrefix(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tessary::sqlbase
