// The shared SQL session on the PostgreSQL test server: browsing, SQL text in a schema, streaming,
// cancelling, and change batches in one transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/drivers/postgres/test_util.h"
#include "internal/drivers/sqlbase/engine_cases_testing.h"

namespace tessary::drivers::postgres {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using driver::Change;

// people: 25 rows, id 1..25; age 20 + id % 3; city NULL for every fifth id; names with LIKE's
// special characters; a json and a jsonb column.
class Session : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Exec(*s,
         "CREATE TABLE people(id int PRIMARY KEY, name text NOT NULL, age int, city text, "
         "doc json, docb jsonb, seen timestamptz DEFAULT now(), big int8);"
         "INSERT INTO people(id, name, age, city, doc, docb) SELECT i, 'p' || i, 20 + i % 3, "
         "CASE WHEN i % 5 = 0 THEN NULL ELSE 'c' || (i % 4) END, '{\"b\": 1,  \"a\": 2}', "
         "'{\"b\": 1}' FROM generate_series(1, 25) i;"
         "UPDATE people SET name = '50% off' WHERE id = 3;"
         "UPDATE people SET name = 'a_b' WHERE id = 4;"
         "UPDATE people SET name = 'axb' WHERE id = 6;"
         "UPDATE people SET name = 'bang!' WHERE id = 7;"
         "UPDATE people SET big = 9007199254740992 WHERE id = 1;"
         "UPDATE people SET big = 9007199254740991 WHERE id = 2");
  }

  Change Row(std::string key, std::string kind, OrderedJson original, OrderedJson values) const {
    return RowChange(std::move(key), std::move(kind), std::move(original), std::move(values),
                     "people");
  }

  // The stored row of id as the page would have it (every column).
  OrderedJson Original(int id) const {
    return FirstRow(
        "SELECT id, name, age, city, doc::text AS doc, docb::text AS docb, seen::text AS seen, "
        "big FROM people WHERE id = " +
        std::to_string(id));
  }
};

class EngineCases : public EngineTest {};

TEST_F(EngineCases, PostgreSQL) {
  driver::Request base;
  base.id = "c1";
  base.schema = schema;
  sqlbase::testing::RunEngineCases(*s, "postgres", base);
}

TEST_F(Session, SqlTextRunsInTheRequestsSchema) {
  // Unqualified names resolve in the request's schema; the connection goes back unchanged.
  EXPECT_EQ(Rows(*s,
                 "SELECT count(*) FROM people; SELECT 1; SELECT id, big FROM people WHERE id "
                 "<= 2 ORDER BY id"),
            "[[1,\"9007199254740992\"],[2,9007199254740991]]");
  auto outside = s->Query(Context::Background(), [&] {
    auto req = Sql("SELECT count(*) FROM people");
    req.schema = "";
    return req;
  }());
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Codes().sqlstate, "42P01");

  auto second = s->Query(Context::Background(), Sql("SELECT 1; SELECT * FROM nope; SELECT 3"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "statement 2: ERROR: relation \"nope\" does not exist");

  auto executed = s->Query(Context::Background(),
                           Sql("UPDATE people SET age = 1 WHERE id <= 3; UPDATE people SET age = "
                               "'x' WHERE id = 4; UPDATE people SET age = 2",
                               true));
  ASSERT_FALSE(executed);
  EXPECT_EQ(executed.error().Message(),
            "statement 2 failed (1 earlier statements completed): ERROR: invalid input syntax "
            "for type integer: \"x\"");
  EXPECT_EQ(Rows(*s, "SELECT count(*) FROM people WHERE age = 1"), "[[3]]");
  auto affected = s->Query(Context::Background(),
                           Sql("UPDATE people SET age = 5 WHERE id <= 2; DELETE FROM people "
                               "WHERE id = 25",
                               true));
  ASSERT_TRUE(affected) << affected.error().Message();
  EXPECT_EQ(affected->affected, 3);
}

// A browse page's count and rows are read in one snapshot: while another session keeps
// committing new rows, every page of the whole table counts exactly the rows it holds.
TEST_F(Session, BrowseCountAndPageAgreeWhileRowsArrive) {
  Exec(*s, "CREATE TABLE arriving(id serial PRIMARY KEY, at timestamptz DEFAULT now())");
  auto writer_opened = OpenWith(Connection());
  ASSERT_TRUE(writer_opened);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; i < 900 && !stop; ++i) {
      auto r = writer_opened->Query(Context::Background(),
                                    Sql("INSERT INTO arriving DEFAULT VALUES", true));
      if (!r) ADD_FAILURE() << r.error().Message();
    }
  });
  int mismatched = 0;
  for (int i = 0; i < 100; ++i) {
    auto page = s->Query(Context::Background(), Of("arriving"));
    ASSERT_TRUE(page) << page.error().Message();
    if (page->total != static_cast<int64_t>(page->rows.size())) ++mismatched;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mismatched, 0);
  EXPECT_TRUE(writer_opened->Close(Context::Background()));
}

TEST_F(Session, StreamingAndCancelling) {
  std::vector<std::vector<Value>> rows;
  size_t headers = 0;
  auto st = s->Stream(Context::Background(), Sql("SELECT id, big FROM people ORDER BY id"),
                      [&](const std::vector<driver::Column>& columns, const tessary::Row& row) {
                        if (!row) {
                          ++headers;
                          EXPECT_EQ(columns.size(), 2u);
                          EXPECT_EQ(columns[1].type, "int8");
                        } else {
                          rows.push_back(*row);
                        }
                        return Status();
                      });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(headers, 1u);
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[0][1], Value::Int(9007199254740992));  // as the client gives it

  // A running statement ends with the context, and its connection serves the next request.
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "stream" : "query");
    auto ctx = Context::Background().WithTimeout(300ms);
    auto req = Sql("SELECT pg_sleep(30)");
    Status ended;
    if (streamed) {
      ended = s->Stream(ctx, req, [](auto&, auto&) { return Status(); });
    } else if (auto r = s->Query(ctx, req); !r) {
      ended = Fail(r.error());
    }
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().Is(kDeadlineExceeded)) << ended.error().Message();
  }
  EXPECT_EQ(Rows(*s, "SELECT count(*) FROM people"), "[[25]]");
}

TEST_F(Session, ChangeBatchesRunInOneTransaction) {
  OrderedJson p1 = Original(1), p2 = Original(2), p3 = Original(3);

  // Insert, update (the json column compared as text) and delete together.
  auto applied = Apply({
      Row("i", "insert", OrderedJson::object(),
          {{"id", 100}, {"name", "new"}, {"seen", {{"$tessaryValue", "now"}}}}),
      Row("u", "update", p1, {{"name", "renamed"}, {"seen", {{"$tessaryValue", "default"}}}}),
      Row("d", "delete", p2, OrderedJson::object()),
  });
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(*applied, 3);
  EXPECT_EQ(Rows(*s,
                 "SELECT id, name, seen > now() - interval '1 minute' FROM people WHERE id IN "
                 "(1, 2, 100) ORDER BY id"),
            "[[1,\"renamed\",true],[100,\"new\",true]]");

  // A row that changed meanwhile matches nothing: nothing of the batch remains.
  auto stale = Apply({
      Row("i2", "insert", OrderedJson::object(), {{"id", 101}, {"name", "kept?"}}),
      Row("u2", "update", p1, {{"name", "again"}}),
  });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(),
            "people: expected one row, matched 0; the row changed or is not unique. No changes "
            "were committed");
  EXPECT_EQ(Rows(*s, "SELECT count(*) FROM people WHERE id = 101"), "[[0]]");

  // Structure and row changes share the transaction: a failing type change undoes the rest.
  Change type;
  type.key = "t";
  type.kind = "column_type";
  type.schema = schema;
  type.table = "people";
  type.original = {{"name", "city"}, {"type", "text"}};
  type.values = {{"name", "integer"}};
  Change rename = type;
  rename.key = "r";
  rename.kind = "rename_column";
  rename.original = {{"name", "age"}, {"type", "integer"}};
  rename.values = {{"name", "years"}};
  auto failed = Apply({Row("u3", "update", p3, {{"name", "third"}}), type, rename});
  ASSERT_FALSE(failed);
  // No USING clause: text has no implicit cast to integer, so the server refuses the change.
  EXPECT_EQ(failed.error().Codes().sqlstate, "42804") << failed.error().Message();
  EXPECT_EQ(Rows(*s, "SELECT name FROM people WHERE id = 3"), "[[\"50% off\"]]");
  auto columns = s->Columns(Context::Background(), Of("people"));
  ASSERT_TRUE(columns);
  EXPECT_EQ((*columns)[2].name, "age");

  type.original = {{"name", "age"}, {"type", "integer"}};
  type.values = {{"name", "bigint"}};
  Change table = type;
  table.key = "n";
  table.kind = "rename_table";
  table.original = OrderedJson::object();
  table.values = {{"name", "persons"}};
  auto structure = Apply({table, type, Row("u4", "update", p3, {{"name", "third"}})});
  ASSERT_TRUE(structure) << structure.error().Message();
  EXPECT_EQ(Rows(*s, "SELECT name, pg_typeof(age)::text FROM persons WHERE id = 3"),
            "[[\"third\",\"bigint\"]]");

  type.table = "persons";
  type.original = {{"name", "age"}, {"type", "bigint"}};
  type.values = {{"name", "mood"}};
  auto refused = Preview({type});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unsupported type; use the SQL editor for custom types");

  // The type text goes as given, padding included, and nothing converts what the server would
  // not: integers 0 and 5 never silently become false and true.
  type.values = {{"name", " text "}};
  auto padded = Preview({type});
  ASSERT_TRUE(padded) << padded.error().Message();
  EXPECT_EQ((*padded)[0].preview,
            "ALTER TABLE \"" + schema + "\".\"persons\" ALTER COLUMN \"age\" TYPE  text ;");
  Exec(*s, "UPDATE persons SET age = 0 WHERE id = 1; UPDATE persons SET age = 5 WHERE id = 3");
  type.values = {{"name", "boolean"}};
  auto to_bool = Apply({type});
  ASSERT_FALSE(to_bool);
  EXPECT_EQ(to_bool.error().Codes().sqlstate, "42804") << to_bool.error().Message();
  EXPECT_EQ(Rows(*s, "SELECT age FROM persons WHERE id IN (1, 3) ORDER BY id"), "[[0],[5]]");
}

}  // namespace
}  // namespace tessary::drivers::postgres
