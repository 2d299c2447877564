// Binding: ? markers take the values' literals, and an INSERT's inline rows become one
// INSERT … SELECT.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/clickhouse/clickhouse.h"

namespace tessary::platform::clickhouse {
namespace {

TEST(ClickHouseBind, MarkersOutsideQuotesAndCommentsTakeTheValues) {
  // The text holds a quote and a backslash, and its literal escapes both with a backslash, as the
  // second case's expected string shows.
  const Value one = Value::Int(1), text = Value::Text("it's \\ here");
  struct Case {
    std::string sql;
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {"SELECT ?", {one}, "SELECT 1"},
      {"SELECT ?, ?", {text, Value()}, "SELECT 'it\\'s \\\\ here', NULL"},
      {"SELECT '?', ?", {one}, "SELECT '?', 1"},
      {"SELECT 'a\\'?', ?", {one}, "SELECT 'a\\'?', 1"},
      {"SELECT 'a''?', ?", {one}, "SELECT 'a''?', 1"},
      {"SELECT \"?\", `?`, ?", {one}, "SELECT \"?\", `?`, 1"},
      {"SELECT ? -- why?\n, ?", {one, one}, "SELECT 1 -- why?\n, 1"},
      {"SELECT /* ? */ ?", {one}, "SELECT /* ? */ 1"},
      {"SELECT ?, ?, ?",
       {Value::Bool(true), Value::Bool(false), Value::NumberText("1.50")},
       "SELECT 1, 0, 1.50"},
      {"SELECT ?", {Value::Bytes(std::string("a\0'", 3))}, "SELECT 'a\\x00\\''"},
      {"SELECT ?", {Value::Float64(0.1)}, "SELECT 0.1"},
      {"SELECT ?", {Value::List({one, Value::Text("x")})}, "SELECT [1, 'x']"},
  };
  // A failed bind stops the loop at once and prints its error, since the comparison after it would
  // read an empty result.
  for (const auto& c : cases) {
    auto got = Bind(c.sql, c.args);
    ASSERT_TRUE(got) << c.sql << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.sql;
  }
  // One value for two markers fails once the second marker finds no value left; the message counts
  // the values, not the markers.
  auto few = Bind("SELECT ?, ?", std::vector<Value>{one});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().Message(),
            "clickhouse: the statement has more ? markers than the 1 bound values");
  // The only ? here is quoted, so the statement has no markers, and one value against zero markers
  // fails as well.
  auto many = Bind("SELECT '?'", std::vector<Value>{one});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "clickhouse: 1 values bound to a statement with 0 ? markers");
}

// Each value of each row becomes CAST(value AS type), with A and B as the column types. Commas and
// parentheses inside quotes, brackets or calls do not split values. A one-value row against two
// types is kept as it stands, and any other form of INSERT gives none.
TEST(ClickHouseBind, InlineRowsBecomeOneInsertSelect) {
  struct Case {
    std::string sql;
    std::optional<std::string> want;
  } cases[] = {
      {"INSERT INTO t (a, b) VALUES (1, 'x'), ( 2 , '(y)')",
       "INSERT INTO t (a, b) SELECT CAST(1 AS A), CAST('x' AS B) UNION ALL SELECT CAST(2 AS A), "
       "CAST('(y)' AS B)"},
      {"insert into `values` values (now(), [1, 2])",
       "insert into `values` SELECT CAST(now() AS A), CAST([1, 2] AS B)"},
      {"INSERT INTO t VALUES ('it\\'s), (', 3)",
       "INSERT INTO t SELECT CAST('it\\'s), (' AS A), CAST(3 AS B)"},
      {"INSERT INTO t VALUES (1)", "INSERT INTO t SELECT 1"},
      {"INSERT INTO t VALUES ('2024-07-01 12:00:00', 1)",
       "INSERT INTO t SELECT toDateTime('2024-07-01 12:00:00', 'Asia/Tokyo'), CAST(1 AS B)"},
      {"INSERT INTO t SELECT 1", std::nullopt},
      {"INSERT INTO t FORMAT CSV 1,2", std::nullopt},
      {"INSERT INTO t VALUES (1", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the case with a date-time literal gets a zoned first column; its value becomes
    // toDateTime(value, zone) instead of a CAST.
    const bool zoned = c.sql.find("2024") != std::string::npos;
    EXPECT_EQ(ValuesAsSelect(c.sql, {zoned ? "DateTime('Asia/Tokyo')" : "A", "B"}), c.want)
        << c.sql;
  }
  EXPECT_TRUE(IsInsert(" -- note\n/* a */ insert INTO t VALUES (1)"));
  EXPECT_FALSE(IsInsert("SELECT 'INSERT'"));
  // The keyword has to end where the word ends, so INSERTED is not an INSERT.
  EXPECT_FALSE(IsInsert("INSERTED"));
}

}  // namespace
}  // namespace tessary::platform::clickhouse
