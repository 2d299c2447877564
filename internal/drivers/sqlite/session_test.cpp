// The shared SQL session on real SQLite files: browsing, SQL text, streaming and change batches.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/drivers/sqlbase/engine_cases_testing.h"
#include "internal/drivers/sqlbase/frame.h"
#include "internal/drivers/sqlite/test_util.h"

namespace tessary::drivers::sqlite {
namespace {

using namespace testing;
using driver::Change;
using driver::ChangeRequest;
using driver::Request;

// people: 25 rows, id 1..25; age 20 + id % 3; city NULL for every fifth id; a few names with
// LIKE's special characters.
class SessionTest : public ::testing::Test {
 protected:
  // Each test gets a fresh file. Worked rows: id 6 has age 20 + 0 = 20, city 'c2' and the name
  // 'axb'; id 10 has age 21 and a NULL city.
  void SetUp() override {
    s = OpenFile(dir.File("people.db"));
    ASSERT_TRUE(s);
    Exec(*s,
         "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER, city TEXT);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25) "
         "INSERT INTO people SELECT i, 'p' || i, 20 + i % 3, CASE WHEN i % 5 = 0 THEN NULL ELSE "
         "'c' || (i % 4) END FROM n;"
         "UPDATE people SET name = '50% off' WHERE id = 3;"
         "UPDATE people SET name = 'a_b' WHERE id = 4;"
         "UPDATE people SET name = 'axb' WHERE id = 6;"
         "UPDATE people SET name = 'bang!' WHERE id = 7;");
  }

  // Reads column 0 of every row as an integer, so the result's first column must be the integer
  // id.
  std::vector<int64_t> Ids(const driver::Result& r) {
    std::vector<int64_t> out;
    for (const auto& row : r.rows) out.push_back((*row)[0].AsInt());
    return out;
  }

  TempDir dir;
  std::shared_ptr<driver::Session> s;
};

// Runs the shared engine cases against an empty file, with a base request naming connection "c1"
// and the main schema.
TEST(EngineCases, SQLite) {
  TempDir dir;
  auto s = OpenFile(dir.File("cases.db"));
  ASSERT_TRUE(s);
  Request base;
  base.id = "c1";
  base.schema = "main";
  sqlbase::testing::RunEngineCases(*s, "sqlite", base);
}

// Integers of magnitude 2^53 or more come out as JSON strings, while 2^53 - 1 stays a number.
// Bytes come out as hex under "$tessaryBytes". SQL text here reports a total of -1 and no further
// page.
TEST_F(SessionTest, SqlText) {
  struct Case {
    const char* name;
    Request req;
    std::string rows;
    int64_t total;
    bool has_more;
  } cases[] = {
      {"large integers and bytes",
       Sql("SELECT 9007199254740992, 9007199254740991, -9007199254740992, x'6869'"),
       "[[\"9007199254740992\",9007199254740991,\"-9007199254740992\",{\"$tessaryBytes\":\"6869\"}]"
       "]",
       -1, false},
  };
  // Rows are compared as written JSON text, so both the value types and the formatting are checked
  // exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s->Query(Context::Background(), c.req);
    ASSERT_TRUE(r) << r.error().Message();
    OrderedJson rows = OrderedJson::array();
    for (const auto& row : r->rows) rows.push_back(driver::RowToJson(row));
    EXPECT_EQ(WriteJson(rows), c.rows);
    EXPECT_EQ(r->total, c.total);
    EXPECT_EQ(r->has_more, c.has_more);
  }
}

// When the text holds several statements, the failing one is named by its 1-based position. A lone
// statement's error carries no prefix.
TEST_F(SessionTest, SqlTextFailures) {
  auto r = s->Query(Context::Background(), Sql("SELECT 1; SELECT nope FROM people; SELECT 3"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "statement 2: no such column: nope");

  r = s->Query(Context::Background(), Sql("SELECT nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no such column: nope");

  // An error met after some rows fails the read instead of giving a short result.
  const char* overflow =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
      "SELECT CASE WHEN i < 5 THEN i ELSE abs(-9223372036854775807 - 1) END FROM n";
  // Rows 1 to 4 succeed, and row 5 evaluates abs of the smallest 64-bit integer, which overflows.
  // Both Query and Stream must report the error rather than the four rows already read, even
  // though the stream callback accepts every row.
  r = s->Query(Context::Background(), Sql(overflow));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "integer overflow");
  auto st = s->Stream(Context::Background(), Sql(overflow),
                      [](const auto&, const Row&) { return Status(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "integer overflow");
}

// The first DELETE commits and removes id 1. The INSERT fails on name's NOT NULL, and the final
// unfiltered DELETE never runs. So 24 rows remain with min id 2, showing that earlier statements
// are not undone.
TEST_F(SessionTest, ExecutingStatements) {
  auto r = s->Query(Context::Background(),
                    Sql("DELETE FROM people WHERE id = 1; INSERT INTO people(id) VALUES (2); "
                        "DELETE FROM people",
                        true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "statement 2 failed (1 earlier statements completed): NOT NULL constraint failed: "
            "people.name");
  EXPECT_EQ(Rows(*s, "SELECT count(*), min(id) FROM people"), "[[24,2]]");

  // A transaction that executed SQL leaves open is rolled back, says so, and is not handed to the
  // next request.
  auto open = s->Query(Context::Background(), Sql("BEGIN; DELETE FROM people", true));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(),
            "the SQL left a transaction open and it was rolled back; end it with COMMIT to keep "
            "its changes");
  EXPECT_EQ(Rows(*s, "SELECT count(*) FROM people"), "[[24]]");
  Exec(*s, "DELETE FROM people WHERE id = 2");
  EXPECT_EQ(Rows(*s, "SELECT count(*) FROM people"), "[[23]]");
}

// The callback is first called once with a null row, which carries the columns. Every row follows
// in id order, 1 to 25, even though Browse asks for one row at offset 0. Rows are held past their
// callback, so each must stay intact afterwards.
TEST_F(SessionTest, StreamEmitsEveryRowUnchanged) {
  std::vector<driver::Column> columns;
  std::vector<Row> kept;
  int headers = 0;
  Request req = Browse("people", 0, 1);  // no paging when streaming
  auto st = s->Stream(Context::Background(), req, [&](const auto& cols, const Row& row) {
    if (!row) {
      ++headers;
      columns = cols;
      EXPECT_TRUE(kept.empty());
    } else {
      kept.push_back(row);  // rows kept by the callee must not change afterwards
    }
    return Status();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(headers, 1);
  ASSERT_EQ(columns.size(), 4u);
  ASSERT_EQ(kept.size(), 25u);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ((*kept[i])[0].AsInt(), static_cast<int64_t>(i + 1));
  }
  // Values come as the client gives them: bytes stay bytes.
  kept.clear();
  // A blob with an embedded NUL comes back as Value::Bytes of both bytes, not as text.
  st = s->Stream(Context::Background(), Sql("SELECT x'00ff'"), [&](const auto&, const Row& row) {
    if (row) kept.push_back(row);
    return Status();
  });
  ASSERT_TRUE(st);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ((*kept[0])[0], Value::Bytes(std::string("\x00\xff", 2)));
}

// The filter drops ids 5, 10, 15, 20 and 25, leaving a total of 20. Page 1 of size 9 skips 1, 2,
// 3, 4, 6, 7, 8, 9 and 11, then emits 12 to 22. Row 23 is read only to set has_more and is neither
// emitted nor returned.
TEST_F(SessionTest, StreamPageStopsAtTheLookAheadRow) {
  Request req = Browse("people", 1, 9);
  req.filters = {{"city", "is not null", ""}};
  std::vector<int64_t> emitted;
  auto* pager = driver::As<driver::PageStreamer>(s.get());
  ASSERT_NE(pager, nullptr);
  auto r = pager->StreamPage(Context::Background(), req, [&](const auto&, const Row& row) {
    if (row) emitted.push_back((*row)[0].AsInt());
    return Status();
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(emitted, (std::vector<int64_t>{12, 13, 14, 16, 17, 18, 19, 21, 22}));
  EXPECT_EQ(Ids(*r), emitted);
  EXPECT_EQ(r->total, 20);
  EXPECT_TRUE(r->has_more);

  int calls = 0;
  // A callback error on the third row ends the page with that error, and no fourth call follows.
  r = pager->StreamPage(Context::Background(), Browse("people"), [&](const auto&, const Row& row) {
    if (row && ++calls == 3) return Status(Fail("page closed"));
    return Status();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "page closed");
  EXPECT_EQ(calls, 3);
}

// The recursive query has no end, so only cancellation can stop it. After 1000 rows the cancel
// must take effect well before 100000 rows, and the session must still answer a later query.
TEST_F(SessionTest, CancelDuringStream) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int rows = 0;
  auto st = s->Stream(ctx,
                      Sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                          "SELECT i, randomblob(64) FROM n"),
                      [&](const auto&, const Row& row) {
                        if (row && ++rows == 1000) cancel();
                        return Status();
                      });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCanceled(st.error())) << st.error().Message();
  EXPECT_LT(rows, 100000);
  // The session serves the next request.
  EXPECT_EQ(Rows(*s, "SELECT count(*) FROM people"), "[[25]]");
}

// Builds one change against the main schema. original holds the row or object as last seen, and
// values holds the new data.
Change Edit(std::string key, std::string kind, OrderedJson original, OrderedJson values,
            std::string table = "people") {
  Change c;
  c.key = std::move(key);
  c.kind = std::move(kind);
  c.schema = "main";
  c.table = std::move(table);
  c.original = std::move(original);
  c.values = std::move(values);
  return c;
}

// Mirrors SetUp's formulas, so it matches rows whose names SetUp leaves alone. For example,
// Person(2) is {2, "p2", 22, "c2"} and Person(5) has a null city. ids 3, 4, 6 and 7 would not
// match.
OrderedJson Person(int64_t id) {
  return {{"id", MakeNumberText(std::to_string(id))},
          {"name", "p" + std::to_string(id)},
          {"age", 20 + id % 3},
          {"city", id % 5 == 0 ? OrderedJson(nullptr) : OrderedJson("c" + std::to_string(id % 4))}};
}

// Every batch uses connection id "c1".
ChangeRequest Batch(std::vector<Change> changes) {
  ChangeRequest req;
  req.id = "c1";
  req.changes = std::move(changes);
  return req;
}

TEST_F(SessionTest, PrepareChangesRefusals) {
  std::vector<Change> many;
  for (int i = 0; i < 1001; ++i) {
    many.push_back(Edit("k" + std::to_string(i), "insert", {}, {{"name", "n"}}));
  }
  // Exactly 1000 changes are accepted and yield one prepared statement each. The 1001st change
  // makes the batch a refusal below.
  std::vector<Change> thousand(many.begin(), many.begin() + 1000);
  auto ok = s->PrepareChanges(Context::Background(), Batch(thousand));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 1000u);

  Change no_table = Edit("a", "insert", {}, {});
  no_table.table = "";
  // Each case must be refused before anything runs. Note "blank name", where whitespace only
  // counts as no name, and "stale type", where the declared REAL differs from the table's INTEGER.
  struct Case {
    const char* name;
    std::vector<Change> changes;
    const char* want;
  } cases[] = {
      {"empty", {}, "a batch must contain 1–1000 changes"},
      {"too many", many, "a batch must contain 1–1000 changes"},
      {"empty key", {Edit("", "insert", {}, {})}, "each change must have a unique key"},
      {"same key",
       {Edit("a", "insert", {}, {}), Edit("a", "insert", {}, {})},
       "each change must have a unique key"},
      {"no table", {no_table}, "schema and table are required"},
      {"index beside structure",
       {Edit("a", "create_index", {}, {{"name", "ix"}}),
        Edit("b", "rename_column", {{"name", "age"}}, {{"name", "years"}})},
       "commit index changes separately from table or column changes"},
      {"one index twice",
       {Edit("a", "drop_index", {{"name", "ix"}}, {}),
        Edit("b", "materialize_index", {{"name", "ix"}}, {})},
       "commit one change per index at a time"},
      {"unknown column",
       {Edit("a", "insert", {}, {{"nope", 1}})},
       "people: unknown column \"nope\""},
      {"type change",
       {Edit("a", "column_type", {{"name", "age"}}, {{"name", "TEXT"}})},
       "SQLite type changes require rebuilding the table; use a reviewed migration in the SQL "
       "editor"},
      {"stale type",
       {Edit("a", "column_type", {{"name", "age"}, {"type", "REAL"}}, {{"name", "TEXT"}})},
       "column type changed; refresh the structure before committing"},
      {"gone column",
       {Edit("a", "rename_column", {{"name", "gone"}}, {{"name", "x"}})},
       "column no longer exists"},
      {"blank name",
       {Edit("a", "rename_table", {}, {{"name", "  "}})},
       "new name or type is required"},
  };
  for (const auto& c : cases) {
    auto r = s->PrepareChanges(Context::Background(), Batch(c.changes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

// Row changes come first, then column renames, then the table rename, whatever the submission
// order, and each prepared entry keeps its change's key. The delete matches on the primary key
// only.
TEST_F(SessionTest, PrepareChangesOrdersStructureLast) {
  auto r = s->PrepareChanges(
      Context::Background(),
      Batch(
          {Edit("t", "rename_table", {}, {{"name", "folk"}}),
           Edit("c", "rename_column", {{"name", "age"}, {"type", "INTEGER"}}, {{"name", "years"}}),
           Edit("r", "delete", Person(1), {})}));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].preview, "DELETE FROM \"main\".\"people\" WHERE \"id\" = 1;");
  EXPECT_EQ((*r)[1].preview, "ALTER TABLE \"main\".\"people\" RENAME COLUMN \"age\" TO \"years\";");
  EXPECT_EQ((*r)[2].preview, "ALTER TABLE \"main\".\"people\" RENAME TO \"folk\";");
  EXPECT_EQ((*r)[2].key, "t");

  // Applying in that order deletes id 1 before any rename. The ages of ids 2 to 25 sum to 525 - 21
  // = 504 under the new names.
  auto applied =
      s->ApplyChanges(Context::Background(),
                      Batch({Edit("t", "rename_table", {}, {{"name", "folk"}}),
                             Edit("c", "rename_column", {{"name", "age"}}, {{"name", "years"}}),
                             Edit("r", "delete", Person(1), {})}));
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_EQ(*applied, 3);
  EXPECT_EQ(Rows(*s, "SELECT count(*), sum(years) FROM folk"), "[[24,504]]");
}

// The insert leaves age and city NULL. Person(5)'s null city still matches the delete, and 3 is
// the number of changes applied.
TEST_F(SessionTest, ApplyChangesInOneTransaction) {
  OrderedJson changed = Person(2);
  auto r = s->ApplyChanges(
      Context::Background(),
      Batch({Edit("i", "insert", {}, {{"id", MakeNumberText("30")}, {"name", "new"}}),
             Edit("u", "update", Person(2), {{"city", "x"}, {"age", MakeNumberText("40")}}),
             Edit("d", "delete", Person(5), {})}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(Rows(*s, "SELECT id, name, age, city FROM people WHERE id IN (2, 5, 30) ORDER BY id"),
            "[[2,\"p2\",40,\"x\"],[30,\"new\",null,null]]");

  // Each failure leaves nothing of its batch behind.
  Exec(*s, "CREATE TABLE twins(a INTEGER, b TEXT); INSERT INTO twins VALUES (1, 'x'), (1, 'x')");
  struct Case {
    const char* name;
    std::vector<Change> changes;
    std::string want;
  } cases[] = {
      {"row changed meanwhile",
       {Edit("i", "insert", {}, {{"name", "kept?"}}),
        Edit("u", "update", Person(1), {{"name", "x"}}),
        Edit("u2", "update", Person(2), {{"name", "y"}})},
       "people: expected one row, matched 0; the row changed or is not unique. No changes were "
       "committed"},
      {"row not unique",
       {Edit("i", "insert", {}, {{"name", "kept?"}}),
        Edit("d", "delete", {{"a", 1}, {"b", "x"}}, {}, "twins")},
       "twins: expected one row, matched 2; the row changed or is not unique. No changes were "
       "committed"},
      {"engine failure",
       {Edit("i", "insert", {}, {{"name", "kept?"}}),
        Edit("dup", "insert", {}, {{"id", MakeNumberText("1")}, {"name", "again"}})},
       "people: UNIQUE constraint failed: people.id"},
      {"foreign key enforced",
       {Edit("i", "insert", {}, {{"name", "kept?"}}),
        Edit("o", "insert", {}, {{"person", MakeNumberText("999")}}, "orders")},
       "orders: FOREIGN KEY constraint failed"},
  };
  // The table is created after the case list is built but before any case runs. The rename of id 1
  // makes Person(1) stale for the first case.
  Exec(*s, "CREATE TABLE orders(id INTEGER PRIMARY KEY, person INTEGER REFERENCES people(id))");
  Exec(*s, "UPDATE people SET name = 'changed' WHERE id = 1");
  const std::string before = Rows(*s, "SELECT * FROM people ORDER BY id");
  for (const auto& c : cases) {
    auto r = s->ApplyChanges(Context::Background(), Batch(c.changes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
    EXPECT_EQ(Rows(*s, "SELECT * FROM people ORDER BY id"), before) << c.name;
    EXPECT_EQ(Rows(*s, "SELECT count(*) FROM twins"), "[[2]]") << c.name;
  }
}

// non_transactional_ddl makes the engine treat structure changes as unable to roll back. k1
// commits, k2 fails on the existing years column, and k3 never runs. The error then carries the
// committed key k1 and one affected change.
TEST_F(SessionTest, PartialCommitReportsTheCommittedKeys) {
  auto* engine = dynamic_cast<sqlbase::EngineSession*>(s.get());
  ASSERT_NE(engine, nullptr);
  engine->SQL().non_transactional_ddl = true;
  Exec(*s, "ALTER TABLE people ADD COLUMN zip TEXT; ALTER TABLE people ADD COLUMN years INT");

  // The second rename meets an existing column only when it runs.
  auto r =
      s->ApplyChanges(Context::Background(),
                      Batch({Edit("k1", "rename_column", {{"name", "zip"}}, {{"name", "postcode"}}),
                             Edit("k2", "rename_column", {{"name", "age"}}, {{"name", "years"}}),
                             Edit("k3", "rename_column", {{"name", "city"}}, {{"name", "town"}})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "error in table people after rename: duplicate column name: years");
  auto partial = driver::AsPartialCommit(r.error());
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->completed_keys, std::vector<std::string>{"k1"});
  EXPECT_EQ(partial->affected, 1);
  EXPECT_EQ(Rows(*s, "SELECT name FROM pragma_table_info('people') ORDER BY cid"),
            "[[\"id\"],[\"name\"],[\"age\"],[\"city\"],[\"postcode\"],[\"years\"]]");

  // The row now has the two added columns, so widened lists them as null. Mixing a structure
  // change with a row change is refused before anything runs, which is not a partial commit, and
  // all 25 rows remain.
  OrderedJson widened = Person(1);
  widened["postcode"] = nullptr;
  widened["years"] = nullptr;
  r = s->ApplyChanges(Context::Background(),
                      Batch({Edit("k1", "rename_column", {{"name", "city"}}, {{"name", "town"}}),
                             Edit("k2", "delete", widened, {})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "commit MySQL structure changes separately from row changes; DDL cannot roll back");
  EXPECT_EQ(driver::AsPartialCommit(r.error()), nullptr);
  EXPECT_EQ(Rows(*s, "SELECT count(*) FROM people"), "[[25]]");
}

// The callback runs inside the transaction with the row as it was before the change and the new
// values. Only the update is captured, not the insert, and a refusal or a missing row fails the
// whole batch.
TEST_F(SessionTest, StashCaptureInsideTheTransaction) {
  std::vector<driver::StashCapture> seen;
  bool refuse = false;
  Context ctx = driver::WithStash(Context::Background(), [&](const driver::StashCapture& c) {
    seen.push_back(c);
    return refuse ? Status(Fail("stash is full")) : Status();
  });

  auto r = s->ApplyChanges(ctx, Batch({Edit("i", "insert", {}, {{"name", "n"}}),
                                       Edit("u", "update", Person(2), {{"name", "two"}})}));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, "update");
  EXPECT_EQ(seen[0].table, "people");
  EXPECT_EQ(seen[0].columns.size(), 4u);
  ASSERT_EQ(seen[0].rows.size(), 1u);
  EXPECT_EQ(WriteJson(driver::RowToJson(seen[0].rows[0])), "[2,\"p2\",22,\"c2\"]");
  EXPECT_EQ(WriteJson(seen[0].changes), "{\"name\":\"two\"}");

  const std::string before = Rows(*s, "SELECT * FROM people ORDER BY id");
  refuse = true;
  r = s->ApplyChanges(ctx, Batch({Edit("d", "delete", Person(3), {})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stash is full");
  refuse = false;
  r = s->ApplyChanges(ctx, Batch({Edit("i", "insert", {}, {{"name", "n"}}),
                                  Edit("d", "delete", Person(1000), {})}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stash: expected one row to capture, found 0");
  EXPECT_EQ(Rows(*s, "SELECT * FROM people ORDER BY id"), before);

  // Executed SQL is never run uncaptured.
  auto q = s->Query(ctx, Sql("DELETE FROM people", true));
  ASSERT_FALSE(q);
  EXPECT_EQ(Rows(*s, "SELECT count(*) FROM people"), "[[26]]");
}

// The file is written and closed by a writable session before being reopened read-only. The
// session refuses writes with its own message, while the raw pool shows SQLite refusing as well.
TEST(ReadOnly, RefusesChanges) {
  TempDir dir;
  const std::string file = dir.File("ro.db");
  {
    auto rw = OpenFile(file);
    Exec(*rw, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a')");
    ASSERT_TRUE(rw->Close(Context::Background()));
  }
  auto s = OpenFile(file, true);
  EXPECT_EQ(Rows(*s, "SELECT v FROM t"), "[[\"a\"]]");

  auto q = s->Query(Context::Background(), Sql("DELETE FROM t", true));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Message(), "connection is read-only");
  Change del = Edit("d", "delete", {{"id", 1}, {"v", "a"}}, {}, "t");
  auto p = s->PrepareChanges(Context::Background(), Batch({del}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "connection is read-only");
  auto a = s->ApplyChanges(Context::Background(), Batch({del}));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "connection is read-only");
  // A write that slips past the session meets SQLite's own refusal.
  auto* pool = driver::As<driver::SQLDBProvider>(s.get())->SQLDB();
  auto raw = pool->Exec(Context::Background(), "DELETE FROM t");
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().Message(), "attempt to write a readonly database");
  EXPECT_EQ(Rows(*s, "SELECT count(*) FROM t"), "[[1]]");
}

}  // namespace
}  // namespace tessary::drivers::sqlite
